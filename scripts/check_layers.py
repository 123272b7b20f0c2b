#!/usr/bin/env python3
"""Checks the layers of src/: every `#include "folder/..."` line of a file in
src/<folder> names its own folder or a folder of a lower layer, and no folder
below src/web includes generated protobuf code (*.pb.h). The table below is the
layer table of the README; change both together.

Test helpers (testing/) follow the same rule: a helper in testing/<folder>/
uses only that folder's layer and the ones below, and a file of src/ includes a
helper only when everything the helper uses, directly or through other helpers,
is of its own layer or below. The helpers of the tool tests (testing/tools/)
are for tools/ only.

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
    "desktop": 6,
}
# The folder of test helpers, and its sub-folder that only tools/ may use.
TEST_HELPERS = "testing"
TOOL_HELPERS = "tools"
# The lowest layer that may include generated protobuf code.
PROTOBUF_LAYER = LAYERS["web"]

SOURCE_SUFFIXES = {".h", ".cc", ".c", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def includes(path):
    """(line number, included name) of every quoted include of path."""
    text = path.read_text(encoding="utf-8", errors="replace")
    for number, line in enumerate(text.splitlines(), 1):
        m = INCLUDE.match(line)
        if m:
            yield number, m.group(1)


class Helpers:
    """The layer that each test helper needs: the highest layer it includes,
    directly or through other helpers (-1 for none)."""

    def __init__(self, root):
        self.root = root
        self.dir = root / TEST_HELPERS
        self.memo = {}

    def resolve(self, including, target):
        """The helper file that `#include "target"` in `including` names, or None."""
        if target.startswith(TEST_HELPERS + "/"):
            path = self.root / target
        elif "/" not in target:
            path = including.parent / target
        else:
            return None
        return path if path.is_file() and self.dir in path.parents else None

    def layer(self, path):
        if path in self.memo:
            return self.memo[path]
        self.memo[path] = -1  # include cycles end here
        need = -1
        for _, target in includes(path):
            if target.endswith(".pb.h"):
                need = max(need, PROTOBUF_LAYER)
                continue
            helper = self.resolve(path, target)
            if helper is not None:
                need = max(need, self.layer(helper))
                continue
            other = target.split("/", 1)[0]
            if other in LAYERS:
                need = max(need, LAYERS[other])
        self.memo[path] = need
        return need

    def check(self):
        """Every helper in testing/<folder>/ of a layered folder stays within that layer."""
        problems = []
        for path in sorted(self.dir.rglob("*")):
            if not path.is_file() or path.suffix not in SOURCE_SUFFIXES:
                continue
            parts = path.relative_to(self.dir).parts
            if len(parts) < 2:
                continue
            folder = parts[0]
            if folder == TOOL_HELPERS:
                continue
            rel = path.relative_to(self.root)
            if folder not in LAYERS:
                problems.append(f"{rel}: testing/{folder} is not named for a folder of src/ with a layer")
                continue
            for number, target in includes(path):
                need = self.layer_of_include(path, target)
                if need > LAYERS[folder]:
                    problems.append(f"{rel}:{number}: #include \"{target}\": a helper of {folder} "
                                    f"(layer {LAYERS[folder]}) may not use layer {need}")
        return problems

    def layer_of_include(self, including, target):
        if target.endswith(".pb.h"):
            return PROTOBUF_LAYER
        helper = self.resolve(including, target)
        if helper is not None:
            return self.layer(helper)
        other = target.split("/", 1)[0]
        return LAYERS.get(other, -1)


def check_file(path, folder, rel, helpers):
    problems = []
    layer = LAYERS[folder]
    for number, target in includes(path):
        where = f"{rel}:{number}: #include \"{target}\""
        if target.endswith(".pb.h") and layer < PROTOBUF_LAYER:
            problems.append(f"{where}: generated protobuf code below src/web")
            continue
        if "/" not in target:
            problems.append(f"{where}: name the folder (\"{folder}/{target}\")")
            continue
        other = target.split("/", 1)[0]
        if other == TEST_HELPERS:
            if target.startswith(f"{TEST_HELPERS}/{TOOL_HELPERS}/"):
                problems.append(f"{where}: the helpers of the tool tests are for tools/ only")
                continue
            helper = helpers.resolve(path, target)
            if helper is None:
                problems.append(f"{where}: no such test helper")
            elif helpers.layer(helper) > layer:
                problems.append(f"{where}: {folder} (layer {layer}) may not include a test helper "
                                f"that uses layer {helpers.layer(helper)}")
            continue
        if other == folder:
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
    helpers = Helpers(root)
    problems = helpers.check()
    for path in sorted(src.rglob("*")):
        if not path.is_file() or path.suffix not in SOURCE_SUFFIXES:
            continue
        rel = path.relative_to(root)
        folder = path.relative_to(src).parts[0]
        if folder not in LAYERS:
            problems.append(f"{rel}: src/{folder} has no layer (add it to the table)")
            continue
        problems.extend(check_file(path, folder, rel, helpers))
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} include(s) across the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
