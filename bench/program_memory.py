#!/usr/bin/env python3
"""Resident memory per record of the real program, after a first scan and after a restore.

Starts build/vuderizide headless over a tree with a fresh home (so a fresh cache path), waits
until the scan has ended (/api/status), reads VmRSS and VmHWM from /proc and divides them by the
record count; stops it. Then writes a cache file of the same tree (the program writes one only
for a whole-volume root) and starts the program without a path, so that it restores that file,
and reads the same figures once every record is in. Prints bytes per record and the peak over
the steady state, per allocator (glibc, and jemalloc and mimalloc through LD_PRELOAD where
installed).

Usage: bench/program_memory.py [tree ...]   (default: /var/tmp/vzb/1000000/t and
                                             /var/tmp/vzb/2000000/t, as made by
                                             build/bench/search_bench)
       VZ_PROGRAM=path to use another binary (default build/vuderizide)
       VZ_ALLOCATORS=glibc,jemalloc to run only those allocators
"""
import json
import os
import shutil
import signal
import stat
import sys
import tempfile
import time
import urllib.request

import vz_program

PROGRAM = os.environ.get("VZ_PROGRAM", "build/vuderizide")
ALLOCATORS = [
    ("glibc", None),
    ("jemalloc", "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"),
    ("mimalloc", "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2"),
]
DEFAULT_TREES = ["/var/tmp/vzb/1000000/t", "/var/tmp/vzb/2000000/t"]


def proc_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def status(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/status", timeout=30) as r:
        return json.loads(r.read())


def search(port, q):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/search?q={q}&limit=100", timeout=60) as r:
        return json.loads(r.read())


def settled_rss(pid, limit=15):
    """VmRSS once it has stopped moving for a second (background work after the scan's end:
    the watcher's set-up, the views let go)."""
    last = proc_kb(pid, "VmRSS")
    end = time.time() + limit
    while time.time() < end:
        time.sleep(1)
        now = proc_kb(pid, "VmRSS")
        if abs(now - last) < 256:
            return now
        last = now
    return last


# ---- the cache file: the program's stream format ----

def uvarint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def zigzag(v):
    return uvarint(((v << 1) ^ (v >> 63)) & 0xFFFFFFFFFFFFFFFF)


def string(s):
    return uvarint(len(s)) + s


FIELDS = [(b"Path", 1), (b"Name", 4), (b"Ext", 4), (b"Size", 2), (b"CreatedAt", 2), (b"ModifiedAt", 2),
          (b"IsDir", 3)]


def walk(tree):
    """Every entry below tree (the tree itself too, as a scan stores it) with its stat."""
    out = [(os.fsencode(tree), os.lstat(tree))]
    pending = [tree]
    while pending:
        d = pending.pop()
        with os.scandir(d) as it:
            for e in it:
                st = e.stat(follow_symlinks=False)
                out.append((os.fsencode(e.path), st))
                if stat.S_ISDIR(st.st_mode):
                    pending.append(e.path)
    return out


def write_cache(path, tree):
    entries = walk(tree)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        head = string(b"diskFileRecord") + uvarint(len(FIELDS))
        for name, code in FIELDS:
            head += string(name) + uvarint(code)
        f.write(head + uvarint(len(entries)))
        buf = []
        for p, st in entries:
            is_dir = stat.S_ISDIR(st.st_mode)
            size = 0 if is_dir else st.st_size
            buf.append(bytes([1 if is_dir else 0]) + string(p) + zigzag(size) + zigzag(int(st.st_ctime)) +
                       zigzag(int(st.st_mtime)))
            if len(buf) >= 65536:
                f.write(b"".join(buf))
                buf = []
        f.write(b"".join(buf))
    return len(entries)


# ---- runs ----

def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=60)
    except Exception:
        p.kill()
        p.wait()


def measure(p, port, wait_until, settle=True):
    while True:
        s = status(port)
        if wait_until(s):
            break
        time.sleep(0.05)
    # A search, as the first user would make, so that the figures include a served view.
    search(port, "report")
    rss = settled_rss(p.pid) if settle else proc_kb(p.pid, "VmRSS")
    hwm = proc_kb(p.pid, "VmHWM")
    return s["indexed_count"], rss, hwm


def row(what, count, rss, hwm, base):
    """Figures over the whole process and over the program holding no records (base kB)."""
    per = lambda kb: kb * 1024 / count
    return (f"{what:8} {count:>9} records  VmRSS {rss / 1024:6.1f} MB  VmHWM {hwm / 1024:6.1f} MB  "
            f"| B/record: VmRSS {per(rss):5.1f}, VmHWM {per(hwm):5.1f}; over the empty program "
            f"({base / 1024:.1f} MB): VmRSS {per(rss - base):5.1f}, VmHWM {per(hwm - base):5.1f}  "
            f"| peak/steady {hwm / rss:4.2f}, over the empty program {(hwm - base) / max(1, rss - base):4.2f}")


def empty_program(preload):
    """VmRSS of the program once it has scanned an empty folder."""
    home = tempfile.mkdtemp(prefix="vz-progmem-")
    tree = tempfile.mkdtemp(prefix="vz-progmem-empty-")
    try:
        p, port = vz_program.start(PROGRAM, tree, home, preload)
        try:
            return measure(p, port, lambda s: not s["is_scanning"] and s["indexed_count"] > 0)[1]
        finally:
            stop(p)
    finally:
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(tree, ignore_errors=True)


def run(name, preload, tree):
    base = empty_program(preload)
    home = tempfile.mkdtemp(prefix="vz-progmem-")
    try:
        p, port = vz_program.start(PROGRAM, tree, home, preload)
        try:
            scanned = measure(p, port, lambda s: not s["is_scanning"] and s["indexed_count"] > 0)
        finally:
            stop(p)
        cache = home + "/cache/vuderizide/index.bin"
        n = write_cache(cache, tree)
        p, port = vz_program.start(PROGRAM, "/", home, preload)
        try:
            # Read at once: watching "/", the program may take in other changes of the machine
            # after the restore.
            restored = measure(p, port, lambda s: s["indexed_count"] >= n, settle=False)
        finally:
            stop(p)
        print(f"{name} {tree}", flush=True)
        print("  " + row("scan", *scanned, base), flush=True)
        print("  " + row("restore", *restored, base), flush=True)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    trees = sys.argv[1:] or DEFAULT_TREES
    for tree in trees:
        if not os.path.isdir(tree):
            print(f"{tree}: no such tree (build/bench/search_bench makes it)")
            continue
        wanted = os.environ.get("VZ_ALLOCATORS")
        for name, preload in ALLOCATORS:
            if wanted and name not in wanted.split(","):
                continue
            if preload and not os.path.exists(preload):
                print(f"{name}: not installed")
                continue
            run(name, preload, tree)


if __name__ == "__main__":
    main()
