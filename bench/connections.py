#!/usr/bin/env python3
"""Threads and memory of core with many idle connections, and /info latency.

Starts BUILD/core on a free port, measures /info (a fresh connection per
request) with no other connections, then opens IDLE connections that send
nothing and measures again while LOAD client threads hammer /info too.
Prints threads and resident memory of core at each stage, and p50/p99.

  bench/connections.py [--build build] [--idle 2000] [--requests 2000] [--load 4]
"""
import argparse
import os
import resource
import socket
import statistics
import subprocess
import threading
import time


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return int(out["Threads"]), out["VmRSS"]


def info(port):
    t0 = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    assert b'{"ack":true}' in data, data
    return (time.perf_counter() - t0) * 1000


def measure(port, n):
    lat = sorted(info(port) for _ in range(n))
    return lat[len(lat) // 2], lat[min(len(lat) - 1, int(len(lat) * 0.99))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--idle", type=int, default=2000)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--load", type=int, default=4)
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    core = subprocess.Popen([os.path.join(a.build, "core"), "-port", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(1000):
            try:
                info(port)
                break
            except OSError:
                time.sleep(0.01)
        print("idle start:        threads=%d rss=%s" % status(core.pid))
        print("/info alone:       p50=%.2f ms p99=%.2f ms" % measure(port, a.requests))
        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(a.idle)]
        time.sleep(0.5)  # let the server start their threads before reading /proc
        print("%d idle:         threads=%d rss=%s" % ((a.idle,) + status(core.pid)))
        print("/info, %d idle:  p50=%.2f ms p99=%.2f ms" % ((a.idle,) + measure(port, a.requests)))
        stop = threading.Event()

        def hammer():
            while not stop.is_set():
                info(port)

        load = [threading.Thread(target=hammer) for _ in range(a.load)]
        for t in load:
            t.start()
        print("/info, %d idle + %d clients: p50=%.2f ms p99=%.2f ms"
              % ((a.idle, a.load) + measure(port, a.requests)))
        stop.set()
        for t in load:
            t.join()
        for s in idle:
            s.close()
    finally:
        core.kill()
        core.wait()


if __name__ == "__main__":
    main()
