#!/usr/bin/env python3
"""The owner's latency while another user floods the server with connections.

Starts build/vuderizide headless over a generated tree and measures, on one keep-alive
connection of the owner, the p50/p99 of /api/status and of /api/search?q=file&limit=100: first
with no other load, then while user 65534 keeps 10,000 connections to the server open (each one
reopened as soon as the server has closed it). Needs root (to act as the other user).

Usage: bench/server_foreign_load.py [program]   (default build/vuderizide)
"""
import os
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import vz_program

PROGRAM = sys.argv[1] if len(sys.argv) > 1 else "build/vuderizide"
FOREIGN = 10000


def read_reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        body += s.recv(65536)
    return head, body


def latencies(port, target, n):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    req = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        s.sendall(req)
        read_reply(s)
        out.append((time.perf_counter() - t0) * 1000)
    s.close()
    out.sort()
    return out[len(out) // 2], out[int(len(out) * 0.99)]


def foreign_flood(port, stop_path):
    """As user 65534: keeps FOREIGN connections open, reopening each one the server closes."""
    os.setgid(65534)
    os.setuid(65534)
    poller = select.epoll()
    conns = {}
    opened = 0

    def open_one():
        nonlocal opened
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        conns[s.fileno()] = s
        poller.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)
        opened += 1

    while len(conns) < FOREIGN:
        open_one()
    deadline = time.time() + 120
    while not os.path.exists(stop_path) and time.time() < deadline:
        for fd, _ in poller.poll(0.05):
            s = conns.pop(fd)
            poller.unregister(fd)
            s.close()
            open_one()
    print(f"  (the other user opened {opened} connections)", flush=True)
    os._exit(0)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tree = tempfile.mkdtemp(prefix="vz-foreign-tree-")
    home = tempfile.mkdtemp(prefix="vz-foreign-home-")
    os.chmod(home, 0o755)
    for d in range(100):
        os.makedirs(f"{tree}/d{d}")
        for f in range(100):
            open(f"{tree}/d{d}/file{f:03}.txt", "w").close()
    p, port = vz_program.start(PROGRAM, tree, home)
    while b'"is_scanning":false' not in latencies_body(port):
        time.sleep(0.1)
    try:
        latencies(port, "/api/search?q=file&limit=100", 200)  # warm-up
        s0 = latencies(port, "/api/status", 3000)
        q0 = latencies(port, "/api/search?q=file&limit=100", 1000)
        stop = os.path.join(home, "stop")
        child = os.fork()
        if child == 0:
            foreign_flood(port, stop)
        time.sleep(3)  # the flood is at its full size
        s1 = latencies(port, "/api/status", 3000)
        q1 = latencies(port, "/api/search?q=file&limit=100", 1000)
        open(stop, "w").close()
        os.waitpid(child, 0)
        print(f"status  p50/p99 ms: no load {s0[0]:.3f}/{s0[1]:.3f}   another user's {FOREIGN} connections "
              f"{s1[0]:.3f}/{s1[1]:.3f}   (p99 {s1[1] / s0[1]:.2f}x)")
        print(f"search  p50/p99 ms: no load {q0[0]:.3f}/{q0[1]:.3f}   another user's {FOREIGN} connections "
              f"{q1[0]:.3f}/{q1[1]:.3f}   (p99 {q1[1] / q0[1]:.2f}x)")
        print(f"program RSS after: {open(f'/proc/{p.pid}/status').read().split('VmRSS:')[1].split()[0]} kB")
    finally:
        p.terminate()
        p.wait(timeout=15)
        shutil.rmtree(tree, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)


def latencies_body(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    head, body = read_reply(s)
    s.close()
    return body


if __name__ == "__main__":
    main()
