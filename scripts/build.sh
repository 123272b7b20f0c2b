#!/usr/bin/env bash
# Configures (once) and builds one build tree incrementally.
#   scripts/build.sh [DIR] [cmake -D options...] [-- target...]
# DIR defaults to build; e.g. scripts/build.sh build-asan -DSANITIZE=address
# Without targets everything is built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
shift || true
options=()
targets=()
while (($#)); do
  if [[ "$1" == "--" ]]; then
    shift
    targets=("$@")
    break
  fi
  options+=("$1")
  shift
done
cd "$root"
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" -G Ninja "${options[@]}"
fi
if ((${#targets[@]})); then
  cmake --build "$dir" --target "${targets[@]}"
else
  cmake --build "$dir"
fi
