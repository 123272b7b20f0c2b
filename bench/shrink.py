#!/usr/bin/env python3
"""A batch of small JPEG and PNG files through `shrink -o` and through the server.

    bench/shrink.py [BUILD_DIR] [--files N] [--jobs J] [--rounds R] [--overhead-only]

Makes N files (half JPEG 256x192 at quality 92 through cjpeg, half PNG 160x120
written here), then measures, each on a fresh output folder:
  1. build/shrink -o OUT -j J IN           (wall, CPU of the process and its tools)
  2. build/core: Include IN, Compress into OUT, wait for the last progress
     event (wall from the Include request to the last event; CPU of core and its
     tools from /proc, over the same span)
  3. build/shrink --dry-run -o OUT IN      (shrink's own cost: walk, plan, detection)
  4. build/shrink -o OUT with a tool directory whose encoders copy their input
     (the command's and the engine's cost per file without any encoding)
Only 127.0.0.1 is contacted.
"""
import argparse
import os
import random
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib


def ppm(w, h, seed):
    rnd = random.Random(seed)
    cx, cy = rnd.randrange(w), rnd.randrange(h)
    rows = bytearray()
    for y in range(h):
        for x in range(w):
            d = ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5
            n = rnd.randrange(24)
            rows += bytes(((x * 255 // w + n) & 255, (y * 255 // h + n) & 255, (int(d * 3) + n) & 255))
    return b"P6 %d %d 255\n" % (w, h) + bytes(rows), bytes(rows)


def png(w, h, rgb):
    raw = b"".join(b"\0" + rgb[y * w * 3:(y + 1) * w * 3] for y in range(h))

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def make_batch(root, n):
    for i in range(n):
        sub = os.path.join(root, "d%02d" % (i % 20))
        os.makedirs(sub, exist_ok=True)
        if i % 2 == 0:
            data, _ = ppm(256, 192, i)
            out = subprocess.run(["cjpeg", "-quality", "92"], input=data, capture_output=True, check=True)
            open(os.path.join(sub, "p%04d.jpg" % i), "wb").write(out.stdout)
        else:
            _, rgb = ppm(160, 120, i)
            open(os.path.join(sub, "p%04d.png" % i), "wb").write(png(160, 120, rgb))


# --- a minimal gRPC-Web client -------------------------------------------------

def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field_bytes(num, data):
    return varint(num << 3 | 2) + varint(len(data)) + data


def fields(msg):
    """(number, value) pairs of a protobuf message; value is int or bytes."""
    i = 0
    while i < len(msg):
        key, i = read_varint(msg, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            v, i = read_varint(msg, i)
        elif wt == 2:
            ln, i = read_varint(msg, i)
            v, i = msg[i:i + ln], i + ln
        else:
            raise ValueError("wire type %d" % wt)
        yield num, v


def read_varint(b, i):
    v = s = 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << s
        s += 7
        if c < 0x80:
            return v, i


def call(port, method, body):
    """Opens a gRPC-Web call and returns a generator of its messages."""
    s = socket.create_connection(("127.0.0.1", port))
    frame = b"\0" + struct.pack(">I", len(body)) + body
    s.sendall(("POST /Service/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/grpc-web+proto\r\n"
               "Content-Length: %d\r\n\r\n" % (method, len(frame))).encode() + frame)
    f = s.makefile("rb")
    headers = {}
    f.readline()
    while True:
        line = f.readline().strip()
        if not line:
            break
        k, _, v = line.decode().partition(":")
        headers[k.lower()] = v.strip()
    chunked = headers.get("transfer-encoding") == "chunked"

    def body_bytes():
        if not chunked:
            yield f.read(int(headers.get("content-length", "0")))
            return
        while True:
            n = int(f.readline().strip(), 16)
            if n == 0:
                return
            yield f.read(n)
            f.readline()

    buf = b""
    for piece in body_bytes():
        buf += piece
        while len(buf) >= 5 and len(buf) >= 5 + struct.unpack(">I", buf[1:5])[0]:
            flag, ln = buf[0], struct.unpack(">I", buf[1:5])[0]
            msg, buf = buf[5:5 + ln], buf[5 + ln:]
            if flag & 0x80:
                s.close()
                return
            yield msg
    s.close()


def cpu_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        parts = f.read().rsplit(")", 1)[1].split()
    # utime stime cutime cstime: fields 14-17 (1-based), here from field 3 on
    return sum(int(x) for x in parts[11:15]) / os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def through_server(build, src, out, cache):
    port = free_port()
    core = subprocess.Popen([os.path.join(build, "core"), "-port", str(port), "-cacheDir", cache],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.01)
        progress = call(port, "CompressProgress", b"")
        cpu0, t0 = cpu_of(core.pid), time.monotonic()
        ids = []
        for msg in call(port, "Include", field_bytes(1, src.encode())):
            for num, v in fields(msg):
                if num == 4:
                    ids += [val for n, val in fields(v) if n == 1]
        req = field_bytes(1, b"".join(varint(i) for i in ids)) + field_bytes(2, field_bytes(1, out.encode()))
        list(call(port, "Compress", req))
        done = failed = 0
        for msg in progress:
            st = dict(fields(msg)).get(2, 0)
            if st in (1, 2):
                done += 1
                failed += st == 2
                if done == len(ids):
                    break
        wall, cpu = time.monotonic() - t0, cpu_of(core.pid) - cpu0
        return wall, cpu, len(ids), failed
    finally:
        core.terminate()
        core.wait()


def timed(argv):
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.monotonic() - t0
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    return wall, cpu, p.returncode, p.stderr.decode()


def copying_tools(build, dir):
    """A tool directory whose encoders write their input unchanged as their result."""
    os.makedirs(dir)
    for name in os.listdir(os.path.join(build, "tools")):
        os.symlink(os.path.realpath(os.path.join(build, "tools", name)), os.path.join(dir, name))
    # cjpeg-mod writes its result to standard output; pngquant-mod to --output=;
    # advpng and advdef recompress in place.
    for name, body in (("cjpeg-mod", 'for a; do last=$a; done; exec cat "$last"'),
                       ("pngquant-mod", 'for a; do case $a in --output=*) o=${a#--output=};; esac; done; exec cp "$1" "$o"'),
                       ("advpng", "exit 0"), ("advdef", "exit 0")):
        os.remove(os.path.join(dir, name))
        with open(os.path.join(dir, name), "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(os.path.join(dir, name), 0o755)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--jobs", type=int, default=0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--overhead-only", action="store_true", help="skip the real encoders (steps 1 and 2)")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="bench-shrink-")
    try:
        src = os.path.join(work, "in")
        make_batch(src, a.files)
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(src) for f in fs)
        print("batch: %d files, %d bytes" % (a.files, size))
        jobs = ["-j", str(a.jobs)] if a.jobs else []
        for r in range(0 if a.overhead_only else a.rounds):
            out = os.path.join(work, "out-shrink-%d" % r)
            wall, cpu, rc, err = timed([os.path.join(build, "shrink"), "-q", "-o", out] + jobs + [src])
            print("shrink -o        round %d: wall %.2f s  cpu %.2f s  exit %d" % (r, wall, cpu, rc))
            cache = os.path.join(work, "cache-%d" % r)
            out = os.path.join(work, "out-server-%d" % r)
            wall, cpu, n, failed = through_server(build, src, out, cache)
            print("server           round %d: wall %.2f s  cpu %.2f s  (%d images, %d failed)" % (r, wall, cpu, n, failed))
        for r in range(a.rounds):
            wall, cpu, rc, _ = timed([os.path.join(build, "shrink"), "-q", "-n", "-o", os.path.join(work, "dry"), src])
            print("shrink --dry-run round %d: wall %.3f s  cpu %.3f s  per file %.0f us cpu" % (r, wall, cpu, cpu / a.files * 1e6))
        tools = os.path.join(work, "copying-tools")
        copying_tools(build, tools)
        for r in range(a.rounds):
            out = os.path.join(work, "out-noop-%d" % r)
            wall, cpu, rc, err = timed([os.path.join(build, "shrink"), "-q", "--tool-dir", tools, "-o", out] + jobs + [src])
            print("shrink, copying tools round %d: wall %.2f s  cpu %.2f s  exit %d  per file %.2f ms cpu" % (r, wall, cpu, rc, cpu / a.files * 1e3))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
