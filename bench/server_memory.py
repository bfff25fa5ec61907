#!/usr/bin/env python3
"""Memory of the server before, at the peak of and after two loads, per allocator.

Starts build/vuderizide headless over a generated tree, then
  1. a header flood: 2,000 connections each send 60 KB of a header block that never ends, then
     all close;
  2. unread searches: 5,000 limit=500 searches sent over 500 connections whose replies are never
     read, then all close.
  3. large bodies, cross-site: 30 connections at once each send a 16 MiB JSON body to
     /api/debug-log with "Sec-Fetch-Site: cross-site", answered 403; two rounds;
  4. large bodies, same-site: the same without that field, so the route reads each body.
RSS is read from /proc before each load, at its peak and once the program has closed every
connection and is idle again. Run for the system allocator and, where installed, jemalloc and
mimalloc (LD_PRELOAD).

Usage: bench/server_memory.py [program]   (default build/vuderizide)
  VZ_BENCH_LOADS=bodies   only the body loads (flood, searches, bodies; default all)
  VZ_BENCH_ALLOCATORS=glibc   only these allocators (default all)
"""
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import vz_program

PROGRAM = sys.argv[1] if len(sys.argv) > 1 else "build/vuderizide"
ALLOCATORS = [
    ("glibc", None),
    ("jemalloc", "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"),
    ("mimalloc", "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2"),
]


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def sockets(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


def request(port, target):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
    out = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
    s.close()
    return out


def idle(pid, baseline_sockets, limit=60, settle=3):
    """Waits until the program holds no more sockets than at the start, then settle seconds more."""
    end = time.time() + limit
    while time.time() < end and sockets(pid) > baseline_sockets:
        time.sleep(0.1)
    time.sleep(settle)
    return rss_kb(pid)


def header_flood(port, pid, n=2000, size=60000):
    conns = []
    piece = b"X-Fill: " + b"a" * (size - 10) + b"\r\n"
    peak = 0
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode() + piece)
        conns.append(s)
        if i % 200 == 199:
            peak = max(peak, rss_kb(pid))
    time.sleep(1)
    peak = max(peak, rss_kb(pid))
    for s in conns:
        s.close()
    return peak


def unread_searches(port, pid, n=5000, per_conn=10):
    conns = []
    req = f"GET /api/search?q=file&limit=500 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    peak = 0
    for i in range(n // per_conn):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        try:
            s.send(req * per_conn)
        except BlockingIOError:
            pass
        conns.append(s)
        if i % 50 == 49:
            peak = max(peak, rss_kb(pid))
    for _ in range(20):
        peak = max(peak, rss_kb(pid))
        time.sleep(0.1)
    for s in conns:
        s.close()
    return peak


def body_round(port, pid, cross_site, n=30, size=16 << 20):
    """n connections at once, each sending one body of size bytes; returns the peak RSS seen and
    the replies' status lines."""
    import threading
    pad = b"a" * (size - 64)
    body = b'{"enabled":false,"pad":"' + pad + b'"}'
    extra = "Sec-Fetch-Site: cross-site\r\n" if cross_site else ""
    head = (f"POST /api/debug-log HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{extra}Content-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    statuses = []
    lock = threading.Lock()

    def one():
        s = socket.create_connection(("127.0.0.1", port))
        out = b""
        try:
            s.sendall(head)
            s.sendall(body)
        except OSError:
            pass  # refused before the body: the reply is there to read
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                out += b
        except OSError:
            pass
        s.close()
        with lock:
            statuses.append(out.split(b"\r\n", 1)[0].decode(errors="replace"))

    threads = [threading.Thread(target=one) for _ in range(n)]
    for t in threads:
        t.start()
    peak = 0
    while any(t.is_alive() for t in threads):
        peak = max(peak, rss_kb(pid))
        time.sleep(0.01)
    for t in threads:
        t.join()
    return max(peak, rss_kb(pid)), statuses


def bodies(port, pid, cross_site):
    peak = 0
    for _ in range(2):
        p, statuses = body_round(port, pid, cross_site)
        peak = max(peak, p)
        want = "HTTP/1.1 403" if cross_site else "HTTP/1.1 200"
        bad = [s for s in statuses if not s.startswith(want)]
        if bad:
            print(f"  unexpected replies: {bad[:3]}", flush=True)
    return peak


def run(name, preload, tree):
    home = tempfile.mkdtemp(prefix="vz-mem-home-")
    p, port = vz_program.start(PROGRAM, tree, home, preload)
    # The scan has read the tree.
    while b'"is_scanning":false' not in request(port, "/api/status"):
        time.sleep(0.1)
    # Warm-up: searches on every compute thread, read to their end, so that "before" is a server
    # that has served searches (per-thread scratch memory included).
    import threading
    warm = [threading.Thread(target=lambda: [request(port, "/api/search?q=file&limit=500") for _ in range(10)])
            for _ in range(32)]
    for t in warm:
        t.start()
    for t in warm:
        t.join()
    base_sockets = sockets(p.pid)
    mb = lambda kb: f"{kb / 1024:7.1f}"
    loads = [
        ("header flood", "flood", lambda: header_flood(port, p.pid), 3),
        ("unread searches", "searches", lambda: unread_searches(port, p.pid), 3),
        ("bodies cross-site", "bodies", lambda: bodies(port, p.pid, True), 6),
        ("bodies same-site", "bodies", lambda: bodies(port, p.pid, False), 6),
    ]
    wanted = os.environ.get("VZ_BENCH_LOADS", "flood,searches,bodies").split(",")
    parts = []
    for label, key, load, settle in loads:
        if key not in wanted:
            continue
        before = idle(p.pid, base_sockets)
        peak = load()
        after = idle(p.pid, base_sockets, settle=settle)
        parts.append(f"{label}: before {mb(before)}, peak {mb(peak)}, after {mb(after)} MB ({after / before:4.2f}x)")
    p.terminate()
    p.wait(timeout=15)
    shutil.rmtree(home, ignore_errors=True)
    print(f"{name:9} " + " | ".join(parts), flush=True)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tree = tempfile.mkdtemp(prefix="vz-mem-tree-")
    for d in range(200):
        os.makedirs(f"{tree}/d{d}")
        for f in range(100):
            open(f"{tree}/d{d}/file{f:03}.txt", "w").close()
    try:
        only = os.environ.get("VZ_BENCH_ALLOCATORS")
        for name, preload in ALLOCATORS:
            if only and name not in only.split(","):
                continue
            if preload and not os.path.exists(preload):
                print(f"{name:9} not installed")
                continue
            run(name, preload, tree)
    finally:
        shutil.rmtree(tree, ignore_errors=True)


if __name__ == "__main__":
    main()
