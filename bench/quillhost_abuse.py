#!/usr/bin/env python3
"""quillhost under abuse: memory and latency while hostile clients flood it.

Starts the headless program on ephemeral loopback ports in a temporary home and measures:

  - peak resident memory (VmHWM) after each flood:
      slow     300 connections that trickle a header line every 2 s for 10 s
      heads    200 connections that send 64 KB of header lines
      json     4 clients sending 16 MiB of "[" as a Sign body at once
      wide     4 clients sending a Sign body of 16 MiB whose field is an array of 8 million zeros
      chunked  16 clients sending 16 MiB chunked bodies at once
  - the latency of GetVersion (a new connection per request, 400 requests) with and without
    300 slow connections open: median, p99 and worst.

usage: bench/quillhost_abuse.py [path of quillhost]   (default build/quillhost/quillhost)
Prints a Markdown table; docs/bench-quillhost.md keeps the figures.
"""

import os
import socket
import statistics
import sys
import tempfile
import threading
import time

from quillhost_process import memory_kib, service_env, start

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    return s


def slow_clients(port, count, seconds):
    sockets = []
    for _ in range(count):
        s = connect(port)
        s.sendall(b"GET /?act=GetVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        sockets.append(s)
    stop = threading.Event()

    def trickle():
        while not stop.wait(2):
            for s in sockets:
                try:
                    s.send(b"X-Slow: 1\r\n", socket.MSG_DONTWAIT)
                except OSError:
                    pass

    thread = threading.Thread(target=trickle)
    thread.start()
    return sockets, stop, thread, seconds


def end_slow(state):
    sockets, stop, thread, _ = state
    stop.set()
    thread.join()
    for s in sockets:
        s.close()


def parallel(count, work):
    threads = [threading.Thread(target=work) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def flood_heads(port):
    def one():
        try:
            s = connect(port)
            s.sendall(b"GET / HTTP/1.1\r\n" + b"X-Junk: " + b"a" * 4000 + b"\r\n")
            for _ in range(16):
                s.sendall(b"X-Junk: " + b"a" * 4000 + b"\r\n")
            s.recv(1024)
            s.close()
        except OSError:
            pass
    parallel(200, one)


def flood_chunked(port):
    chunk = b"100000\r\n" + b" " * 0x100000 + b"\r\n"

    def one():
        try:
            s = connect(port)
            s.sendall(b"POST /?act=Sign HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n" % port)
            for _ in range(16):
                s.sendall(chunk)
            s.sendall(b"0\r\n\r\n")
            s.recv(1024)
            s.close()
        except OSError:
            pass
    parallel(16, one)


def flood_json(port, body):
    def one():
        try:
            s = connect(port)
            s.sendall(b"POST /?act=Sign HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      b"Content-Length: %d\r\n\r\n" % (port, len(body)))
            s.sendall(body)
            s.recv(1024)
            s.close()
        except OSError:
            pass
    parallel(4, one)


def get_version_latencies(port, count):
    request = b"GET /?act=GetVersion HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
    times = []
    for _ in range(count):
        begin = time.perf_counter()
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(request)
        answer = b""
        while True:
            part = s.recv(4096)
            if not part:
                break
            answer += part
        s.close()
        if not answer.startswith(b"HTTP/1.1 200"):
            raise SystemExit("GetVersion failed: %r" % answer[:100])
        times.append((time.perf_counter() - begin) * 1000)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1], times[-1]


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/quillhost/quillhost")
    with tempfile.TemporaryDirectory(prefix="velm-qh-abuse-") as home:
        process, ports = start(program, home, service_env(home))
        port = ports["http"]
        try:
            rows = [("idle", memory_kib(process.pid, "VmHWM"))]
            median, p99, worst = get_version_latencies(port, 400)
            state = slow_clients(port, 300, 10)
            time.sleep(1)
            slow_median, slow_p99, slow_worst = get_version_latencies(port, 400)
            time.sleep(max(0, 10 - 1))
            end_slow(state)
            rows.append(("300 slow connections", memory_kib(process.pid, "VmHWM")))
            flood_heads(port)
            rows.append(("200 heads of 64 KB", memory_kib(process.pid, "VmHWM")))
            flood_json(port, b"[" * (16 << 20))
            rows.append(("4 bodies of 16 MiB \"[\"", memory_kib(process.pid, "VmHWM")))
            flood_json(port, b'{"Params":[' + b"0," * (8 << 20) + b'0]}')
            rows.append(("4 bodies of 16 MiB \"[0,0,...\"", memory_kib(process.pid, "VmHWM")))
            flood_chunked(port)
            rows.append(("16 chunked bodies of 16 MiB", memory_kib(process.pid, "VmHWM")))
            print("| after | peak RSS (MiB) |\n|---|---|")
            for name, kib in rows:
                print("| %s | %.1f |" % (name, kib / 1024))
            print("\n| GetVersion latency (ms) | median | p99 | worst |\n|---|---|---|---|")
            print("| no other clients | %.2f | %.2f | %.2f |" % (median, p99, worst))
            print("| 300 slow connections open | %.2f | %.2f | %.2f |"
                  % (slow_median, slow_p99, slow_worst))
            if slow_p99 > 2000:
                raise SystemExit("p99 of GetVersion above 2 s with slow clients open")
        finally:
            process.terminate()
            process.wait(timeout=30)


if __name__ == "__main__":
    main()
