#!/usr/bin/env python3
"""Lists the long files and the long function bodies of the C++ sources, for
reviews of how the code is cut.

    scripts/size_report.py [--root DIR] [--file-lines 500] [--function-lines 80] [FOLDER...]

FOLDERs are relative to the root (default: src tools). Tests, fuzz targets and
benchmarks (*_test.cc, *_fuzz.cc, *_bench.cc) are left out. Prints

    file  FILE  LINES                        for each file over --file-lines
    function  FILE:LINE  NAME  LINES         for each function over --function-lines

longest first, then a count of each. A function is measured from the line that
names it to the line of its closing brace. The measure is textual (comments and
literals are blanked, braces matched): a body is a brace that follows a closing
parenthesis (and qualifiers such as const, override, noexcept or a trailing
return type) outside any other function body; lambdas inside a function count
towards that function.
"""
import argparse
import pathlib
import re
import sys

SUFFIXES = {".cc", ".h", ".cpp", ".c"}
SKIP = re.compile(r"_(test|fuzz|bench)\.(cc|cpp|c)$")
QUALIFIERS = re.compile(
    r"(?:\s|const\b|override\b|final\b|noexcept\b(?:\([^()]*\))?|mutable\b|volatile\b|&&?|"
    r"->\s*[\w:<>,\s*&]+?|REQUIRES\([^()]*\)|EXCLUDES\([^()]*\)|NO_THREAD_SAFETY_ANALYSIS)*$")
NAME = re.compile(r"(operator\s*(?:\(\)|[^\s(]+)|~?[A-Za-z_][\w:~]*(?:<[^;{}()]*>)?)\s*\(")
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "catch", "decltype", "alignas",
            "static_assert", "requires", "noexcept", "__attribute__", "template"}


def blank(text):
    """text with comments, string and character literals replaced by spaces
    (newlines kept, so that offsets and line numbers stay)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\\s]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append('""' + "".join(ch if ch == "\n" else " " for ch in text[i + 2:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(text):
    """(line, name, lines) of every function body of the text."""
    code = blank(text)
    # Preprocessor lines take no part in the brace structure.
    code = re.sub(r"(?m)^[ \t]*#(?:[^\n\\]|\\\n|\\.)*", lambda m: re.sub(r"[^\n]", " ", m.group(0)), code)
    found = []
    stack = []  # for each open brace: None, or (start offset, name) of a function body
    depth_in_function = 0
    segment_start = 0  # where the current declaration began (after ; { or })
    for i, c in enumerate(code):
        if c == "{":
            if depth_in_function == 0:
                head = code[segment_start:i]
                body = None
                before = head.rstrip()
                k = before.rfind(")")
                if k >= 0 and QUALIFIERS.match(before[k + 1:]) is not None:
                    for m in NAME.finditer(head):
                        word = m.group(1).split("<")[0].split("::")[-1]
                        if word in KEYWORDS:
                            continue
                        body = (segment_start + m.start(1), m.group(1).split("<")[0])
                        break
                stack.append(body)
                if body is not None:
                    depth_in_function = 1
            else:
                stack.append(None)
                depth_in_function += 1
            segment_start = i + 1
        elif c == "}":
            if stack:
                top = stack.pop()
                if depth_in_function > 0:
                    depth_in_function -= 1
                    if depth_in_function == 0 and top is not None:
                        start, name = top
                        first = code.count("\n", 0, start) + 1
                        last = code.count("\n", 0, i) + 1
                        found.append((first, name, last - first + 1))
            segment_start = i + 1
        elif c == ";" and depth_in_function == 0:
            segment_start = i + 1
        elif c == ":" and depth_in_function == 0 and re.search(r"\b(public|private|protected)\s*$",
                                                              code[segment_start:i]):
            segment_start = i + 1
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", default=str(pathlib.Path(__file__).resolve().parent.parent))
    ap.add_argument("--file-lines", type=int, default=500)
    ap.add_argument("--function-lines", type=int, default=80)
    ap.add_argument("folders", nargs="*", default=["src", "tools"])
    a = ap.parse_args()
    root = pathlib.Path(a.root)
    long_files, long_functions = [], []
    for folder in a.folders:
        for path in sorted((root / folder).rglob("*")):
            if not path.is_file() or path.suffix not in SUFFIXES or SKIP.search(path.name):
                continue
            if "node_modules" in path.parts:
                continue
            rel = path.relative_to(root)
            text = path.read_text(encoding="utf-8", errors="replace")
            lines = text.count("\n") + (0 if text.endswith("\n") or not text else 1)
            if lines > a.file_lines:
                long_files.append((lines, str(rel)))
            for line, name, length in functions(text):
                if length > a.function_lines:
                    long_functions.append((length, f"{rel}:{line}", name))
    for lines, rel in sorted(long_files, reverse=True):
        print(f"file  {rel}  {lines}")
    for length, where, name in sorted(long_functions, key=lambda f: (-f[0], f[1])):
        print(f"function  {where}  {name}  {length}")
    print(f"{len(long_files)} file(s) over {a.file_lines} lines, "
          f"{len(long_functions)} function(s) over {a.function_lines} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
