#!/usr/bin/env bash
# Configures (once) and builds one build tree incrementally.
#   scripts/build.sh [DIR] [extra cmake -D options...]
# DIR defaults to build; e.g. scripts/build.sh build-asan -DSANITIZE=address
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
shift || true
cd "$root"
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" -G Ninja "$@"
fi
cmake --build "$dir"
