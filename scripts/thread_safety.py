#!/usr/bin/env python3
"""Checks the lock annotations (base/thread_annotations.h) with clang.

Re-runs the compile commands of the library sources of the given folders from a configured
build tree (default: build, whose generated headers must exist) through
clang++ with -Wthread-safety -Werror, syntax only, so a broken lock rule fails.

  scripts/thread_safety.py [BUILD_DIR] [--clang clang++-14] [--folders src/base src/task src/web]
"""
import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir", nargs="?", default="build")
    ap.add_argument("--clang", default="clang++-14")
    ap.add_argument("--folders", nargs="+", default=["src/base", "src/task", "src/web"], help="folders or single files")
    args = ap.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(args.build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    folders = [os.path.join(root, d) for d in args.folders]
    jobs = []
    for e in entries:
        src = os.path.abspath(os.path.join(e["directory"], e["file"]))
        inside = any(src == d or src.startswith(d + os.sep) for d in folders)
        # Libraries only: the lock rules live there, and clang-14 cannot compile
        # some constant initialisers of the tests against this libstdc++.
        if not inside or not src.endswith(".cc") or src.endswith(("_test.cc", "_fuzz.cc", "_bench.cc")):
            continue
        argv = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
        while argv and os.path.basename(argv[0]) in ("ccache", "sccache"):
            argv = argv[1:]
        out, skip = [args.clang], False
        for a in argv[1:]:
            if skip:
                skip = False
                continue
            if a in ("-o", "-MF", "-MT", "-MQ"):
                skip = True
                continue
            if a in ("-c", "-MD", "-MMD"):
                continue
            out.append(a)
        out += ["-fsyntax-only", "-Wthread-safety", "-Werror"]
        jobs.append((src, e["directory"], out))
    if not jobs:
        print("thread_safety: no sources found; is", args.build_dir, "configured?", file=sys.stderr)
        return 1
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        runs = [(src, pool.submit(subprocess.run, cmd, cwd=d, capture_output=True, text=True)) for src, d, cmd in jobs]
        for src, fut in runs:
            r = fut.result()
            if r.returncode != 0:
                failed += 1
                sys.stderr.write(r.stdout + r.stderr)
    print(f"thread_safety: {len(jobs)} files, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
