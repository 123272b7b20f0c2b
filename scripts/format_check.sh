#!/usr/bin/env bash
# Checks that every C and C++ file under version control is formatted as
# .clang-format says (no rewrite). To format a file: clang-format-14 -i FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h' '*.c' '*.cpp')
if ! clang-format-14 --dry-run -Werror "${files[@]}"; then
  echo "format: the files above differ from .clang-format (clang-format-14 -i FILE fixes them)"
  exit 1
fi
