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
# A compiler cache, when installed, keyed on paths relative to the checkout so
# that another clone of the project reuses what this one compiled.
launcher=()
if command -v ccache >/dev/null && [[ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]]; then
  export CCACHE_BASEDIR="$root"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "${options[@]}"
fi
if ((${#targets[@]})); then
  cmake --build "$dir" --target "${targets[@]}"
else
  cmake --build "$dir"
fi
