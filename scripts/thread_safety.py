#!/usr/bin/env python3
"""Checks the lock annotations (base/thread_annotations.h and base/mutex.h).

Two checks over the given folders (default: every folder of src/ and of testing/,
the test-only code beside it):

1. Members a lock guards. In every header and source (tests, fuzz targets and
   benchmarks too), a class or struct with a Mutex member is a class whose state
   that lock guards: each of its other data members must be GUARDED_BY or
   PT_GUARDED_BY a lock, or say who owns it instead with a comment that starts
   with "unguarded:" on its line or the lines just above it. Constant members,
   references, atomics, locks, condition variables and once flags need nothing.
   Outside tests, fuzz targets and benchmarks, a plain std::mutex,
   std::condition_variable, lock_guard, unique_lock or scoped_lock is refused:
   the compiler cannot check what it guards.

2. Reads and writes. The compile commands of the library sources of the folders,
   from a configured build tree (default: build, whose generated headers must
   exist), run again through clang++ with -Wthread-safety -Werror, syntax only,
   in parallel, so that a guarded member touched without its lock fails.

  scripts/thread_safety.py [BUILD_DIR] [--clang clang++-14] [--folders src/base src/task]
                           [--root DIR] [--jobs N]
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

SKIP_SUFFIXES = ("_test.cc", "_fuzz.cc", "_bench.cc")
MUTEX_HEADER = "src/base/mutex.h"  # the annotated Mutex itself, built on std::mutex

PLAIN_LOCKS = re.compile(
    r"\bstd::(mutex|recursive_mutex|shared_mutex|timed_mutex|condition_variable|"
    r"condition_variable_any|lock_guard|unique_lock|scoped_lock|shared_lock)\b")
ANNOTATED = re.compile(r"\b(PT_)?GUARDED_BY\s*\(")
OWNER_TAG = "unguarded:"
# Member types that carry their own synchronisation or cannot change.
SELF_SYNCHRONISED = re.compile(
    r"(^|[\s:])(Mutex|CondVar|std::atomic\b|std::atomic_flag|std::once_flag|std::counting_semaphore|"
    r"std::binary_semaphore|std::latch|std::barrier|std::stop_source|std::jthread|std::thread)")
CLASS_HEAD = re.compile(r"\b(class|struct)\s+(?:CAPABILITY\s*\([^)]*\)\s*|SCOPED_CAPABILITY\s+|"
                        r"\[\[[^\]]*\]\]\s*)*(\w+)[^;{()]*\{")
KEYWORDS_NOT_DATA = ("using ", "typedef ", "friend ", "static ", "static_assert", "template",
                     "enum ", "enum class", "constexpr ", "inline static", "public:", "private:",
                     "protected:", "explicit ", "virtual ", "operator", "~")


def mask(text):
    """The text with comments and literals blanked (same length, newlines kept),
    and, per line, the comments found on it."""
    out = []
    comments = {}
    i, n, line = 0, len(text), 1
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            comments.setdefault(line, []).append(text[i + 2:j].strip())
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            chunk = text[i:j]
            comments.setdefault(line, []).append(chunk[2:-2].strip())
            out.append(re.sub(r"[^\n]", " ", chunk))
            line += chunk.count("\n")
            i = j
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isdigit()):  # not 30'000
            if c == '"' and i > 0 and text[i - 1] == "R":  # raw string R"x(...)x"
                k = text.find("(", i)
                delim = ")" + text[i + 1:k] + '"'
                j = text.find(delim, k)
                j = n if j < 0 else j + len(delim)
            else:
                j = i + 1
                while j < n and text[j] != c:
                    j += 2 if text[j] == "\\" else 1
                j = min(j + 1, n)
            chunk = text[i:j]
            out.append(c + re.sub(r"[^\n]", " ", chunk[1:-1]) + (c if len(chunk) > 1 else ""))
            line += chunk.count("\n")
            i = j
        else:
            if c == "\n":
                line += 1
            out.append(c)
            i += 1
    return "".join(out), comments


def match_brace(code, i):
    """Index just past the brace that closes the one at code[i]."""
    depth = 0
    for j in range(i, len(code)):
        if code[j] == "{":
            depth += 1
        elif code[j] == "}":
            depth -= 1
            if depth == 0:
                return j + 1
    return len(code)


def strip_templates(s):
    """s without the arguments of template brackets (so std::function<void(int)> loses its parentheses)."""
    prev = None
    while prev != s:
        prev = s
        s = re.sub(r"<[^<>]*>", "", s)
    return s


def members(code, start, end):
    """(statement, first line offset) of each statement at the top level of a class
    body code[start:end], skipping function bodies and nested types (returned apart)."""
    stmts, nested = [], []
    i, begin = start, start
    while i < end:
        c = code[i]
        if c == "{":
            head = code[begin:i]
            close = match_brace(code, i)
            if re.search(r"\b(class|struct|union|enum)\b[^()]*$", head) and not re.search(r"=\s*$", head):
                if re.search(r"\b(class|struct|union)\b", head):
                    nested.append((begin, i, close))
                i = close
                # A nested type's declarator (struct {...} x;) is rare here: the rest up to ';' goes.
                semi = code.find(";", i)
                i = begin = (semi + 1) if semi >= 0 and code[i:semi].strip() == "" else i
                continue
            if re.search(r"(^|[^=!<>])=([^=]|$)", strip_templates(head)) and "operator" not in head:
                i = close  # an initialiser (a lambda, a braced list) of a member
                continue
            if re.search(r"[)\]]\s*(const|override|final|noexcept|mutable|->[^{;]*|\s|\w+\s*\([^)]*\))*$", head) \
                    and "(" in strip_templates(re.sub(r"\b(PT_)?GUARDED_BY\s*\([^)]*\)", "", head)):
                # A function body: the statement ends here.
                i = begin = close
                continue
            i = close  # a brace initialiser
            continue
        if c == ";":
            stmts.append((code[begin:i], begin))
            begin = i + 1
        elif c == ":" and re.fullmatch(r"\s*(public|private|protected)\s*", code[begin:i]):
            begin = i + 1
        i += 1
    return stmts, nested


def data_member(stmt):
    """The declaration without initialiser if stmt declares a data member, else None."""
    s = " ".join(stmt.split())
    if not s or s.startswith(KEYWORDS_NOT_DATA) or s.startswith("#"):
        return None
    bare = re.sub(r"\b(PT_)?GUARDED_BY\s*\([^)]*\)", "", s)
    bare = re.split(r"\s=\s|=\s*\{|\{", bare)[0]
    if "(" in strip_templates(bare):
        return None  # a function (or a macro call)
    return bare.strip()


def type_words(decl):
    """The words of a member's type (its name, the last word, left out)."""
    return re.findall(r"\w+", strip_templates(decl))[:-1]


def needs_owner(decl, locking_types):
    t = strip_templates(decl)
    if re.match(r"^(mutable\s+)?const\b", t) or re.search(r"\*\s*const\s+\w+(\[[^\]]*\])?$", t):
        return False
    if re.search(r"&\s*\w+$", t):
        return False  # a reference: bound once
    if SELF_SYNCHRONISED.search(" " + re.sub(r"^mutable\s+", "", decl)):
        return False
    # A value of a class that has a Mutex of its own (checked where it is declared).
    words = type_words(decl)
    if words and words[-1] in locking_types and "*" not in t:
        return False
    return True


def is_lock(decl):
    return re.search(r"(^|\s)(mutable\s+)?(core::)?Mutex\s+\w+$", strip_templates(decl)) is not None


class Scan:
    """One file: its plain-lock problems and its classes with their data members."""

    def __init__(self, path, rel):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        self.code, self.comments = mask(text)
        self.lines = self.code.splitlines()
        self.rel = rel
        self.problems = []
        self.classes = []  # (qualified name, [(decl, stmt, first line, last line)])
        plain_allowed = path.endswith(SKIP_SUFFIXES) or rel.replace(os.sep, "/").endswith(MUTEX_HEADER)
        for m in PLAIN_LOCKS.finditer("" if plain_allowed else self.code):
            self.problems.append(f"{rel}:{self.line_of(m.start())}: {m.group(0)}: use base/mutex.h's "
                                 "Mutex, MutexLock and CondVar, which the compiler checks")
        pos = 0
        while True:
            m = CLASS_HEAD.search(self.code, pos)
            if not m:
                break
            brace = m.end() - 1
            close = match_brace(self.code, brace)
            self.add_class(m.group(2), brace + 1, close - 1)
            pos = close

    def line_of(self, offset):
        return self.code.count("\n", 0, offset) + 1

    def add_class(self, name, body_start, body_end):
        stmts, nested = members(self.code, body_start, body_end)
        decls = []
        for stmt, at in stmts:
            decl = data_member(stmt)
            if decl is not None:
                first = self.line_of(at + len(stmt) - len(stmt.lstrip()))
                decls.append((decl, stmt, first, self.line_of(at + len(stmt))))
        self.classes.append((name, decls))
        for begin, brace, close in nested:
            m = re.search(r"\b(class|struct|union)\s+(\w+)", self.code[begin:brace])
            self.add_class(f"{name}::{m.group(2) if m else '?'}", brace + 1, close - 1)

    def tagged(self, first, last):
        lines = list(range(first, last + 1))
        k = first - 1
        while k > 0 and k in self.comments and self.lines[k - 1].strip() == "":
            lines.append(k)  # comment lines just above
            k -= 1
        return any(OWNER_TAG in c for ln in lines for c in self.comments.get(ln, []))

    def locking_classes(self):
        return {name.split("::")[-1] for name, decls in self.classes if any(is_lock(d[0]) for d in decls)}

    def check(self, locking_types):
        problems = list(self.problems)
        for name, decls in self.classes:
            if not any(is_lock(d[0]) for d in decls):
                continue
            for decl, stmt, first, last in decls:
                if is_lock(decl) or ANNOTATED.search(stmt) or not needs_owner(decl, locking_types):
                    continue
                if self.tagged(first, last):
                    continue
                member = re.findall(r"\w+", decl)[-1]
                problems.append(f"{self.rel}:{first}: {name}::{member} is beside a Mutex but neither "
                                f"GUARDED_BY a lock nor tagged '// {OWNER_TAG} <who owns it>'")
        return problems


def check_members(root, rel_folders):
    """Problems of the member check over every file of the folders; and the file count."""
    scans = [Scan(p, os.path.relpath(p, root)) for p in source_files(root, rel_folders)]
    locking = set()
    for sc in scans:
        locking |= sc.locking_classes()
    problems = []
    for sc in scans:
        problems += sc.check(locking)
    return problems, len(scans)


def source_files(root, folders):
    for folder in folders:
        base = os.path.join(root, folder)
        if os.path.isfile(base):
            yield base
            continue
        for d, _, files in os.walk(base):
            for f in sorted(files):
                if f.endswith((".h", ".cc", ".inc")) and not f.endswith(".pb.h"):
                    yield os.path.join(d, f)


def clang_jobs(args, root, folders):
    with open(os.path.join(args.build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    jobs = []
    for e in entries:
        src = os.path.abspath(os.path.join(e["directory"], e["file"]))
        inside = any(src == d or src.startswith(d + os.sep) for d in folders)
        # Libraries only: the lock rules live there, and clang-14 cannot compile
        # some constant initialisers of the tests against this libstdc++.
        if not inside or not src.endswith(".cc") or src.endswith(SKIP_SUFFIXES):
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
    return jobs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir", nargs="?", default="build")
    ap.add_argument("--clang", default="clang++-14")
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    help="the source tree the folders are in")
    ap.add_argument("--folders", nargs="+",
                    help="folders or single files (default: every folder of src and testing)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    rel_folders = args.folders or sorted(
        os.path.join("src", d) for d in os.listdir(os.path.join(root, "src"))
        if os.path.isdir(os.path.join(root, "src", d))) + (
            ["testing"] if os.path.isdir(os.path.join(root, "testing")) else [])
    folders = [os.path.join(root, d) for d in rel_folders]

    problems, scanned = check_members(root, rel_folders)
    for p in problems:
        print(p, file=sys.stderr)
    print(f"thread_safety: members of {scanned} files, {len(problems)} problems")

    jobs = clang_jobs(args, root, folders)
    if not jobs:
        print("thread_safety: no sources found; is", args.build_dir, "configured?", file=sys.stderr)
        return 1
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        runs = [(src, pool.submit(subprocess.run, cmd, cwd=d, capture_output=True, text=True))
                for src, d, cmd in jobs]
        for src, fut in runs:
            r = fut.result()
            if r.returncode != 0:
                failed += 1
                sys.stderr.write(r.stdout + r.stderr)
    print(f"thread_safety: clang over {len(jobs)} files, {failed} failed")
    return 1 if failed or problems else 0


if __name__ == "__main__":
    sys.exit(main())
