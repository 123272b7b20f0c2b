#!/usr/bin/env python3
"""Checks the layers of src/: every `#include "folder/..."` line of a file in
src/<folder> names its own folder or a folder of a lower layer, and no folder
below src/web includes generated protobuf code (*.pb.h). The table below is the
layer table of the README; change both together.

    scripts/check_layers.py [ROOT]    (ROOT: the repository, default: this script's)

Prints one line per offending include (file:line: reason) and exits 1 if there
is any, 0 otherwise.
"""
import pathlib
import re
import sys

LAYERS = {
    "base": 0,
    "pixel": 1,
    "tiff": 1,
    "exif": 2,
    "epeg": 2,
    "img": 3,
    "journal": 3,
    "task": 4,
    "web": 5,
    "entry": 6,
    "cli": 6,
}
# Folders outside the layers that any test of src/ may include.
TEST_HELPERS = {"testing"}
# The lowest layer that may include generated protobuf code.
PROTOBUF_LAYER = LAYERS["web"]

SOURCE_SUFFIXES = {".h", ".cc", ".c", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def check_file(path, folder, rel):
    problems = []
    layer = LAYERS[folder]
    text = path.read_text(encoding="utf-8", errors="replace")
    for number, line in enumerate(text.splitlines(), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        target = m.group(1)
        where = f"{rel}:{number}: #include \"{target}\""
        if target.endswith(".pb.h") and layer < PROTOBUF_LAYER:
            problems.append(f"{where}: generated protobuf code below src/web")
            continue
        if "/" not in target:
            problems.append(f"{where}: name the folder (\"{folder}/{target}\")")
            continue
        other = target.split("/", 1)[0]
        if other == folder or other in TEST_HELPERS:
            continue
        if other not in LAYERS:
            problems.append(f"{where}: {other} is not a folder of src/ with a layer")
        elif LAYERS[other] >= layer:
            problems.append(
                f"{where}: {folder} (layer {layer}) may not include {other} (layer {LAYERS[other]})")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    src = root / "src"
    problems = []
    for path in sorted(src.rglob("*")):
        if not path.is_file() or path.suffix not in SOURCE_SUFFIXES:
            continue
        rel = path.relative_to(root)
        folder = path.relative_to(src).parts[0]
        if folder not in LAYERS:
            problems.append(f"{rel}: src/{folder} has no layer (add it to the table)")
            continue
        problems.extend(check_file(path, folder, rel))
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} include(s) across the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
