#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the project's own .cc files
# in src/ and tools/, with the compile commands of a clang build in build-tidy
# (configured once; of it only the generated message headers are built).
# Test files are left out to keep the run within a few minutes; the headers
# they share with the code are checked through the code's files.
# Exits non-zero on any finding.
#   scripts/tidy.sh [REGEX]   (default: every non-test .cc file)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [[ ! -f build-tidy/build.ninja ]]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-tidy -G Ninja -DFUZZ=ON -DBENCHMARKS=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# The generated headers that the sources include.
mapfile -t generated < <(ninja -C build-tidy -t targets all | sed -n 's/^\(src\/[^:]*\.pb\.h\): .*/\1/p' | sort -u)
((${#generated[@]})) && ninja -C build-tidy "${generated[@]}" >/dev/null

files=${1:-"^$root/(src|tools)/(?!.*_test\.cc\$).*\.cc\$"}
out=build-tidy/tidy.log
status=0
run-clang-tidy-14 -clang-tidy-binary clang-tidy-14 -p build-tidy -j "$(nproc)" -quiet "$files" >"$out" 2>&1 ||
  status=$?
# Only the findings, not the commands and counters around them.
grep -v -e '^clang-tidy-14 ' -e '^[0-9]* warnings\? generated\.$' -e '^Suppressed [0-9]* warnings' \
  -e '^Use -header-filter=' -e '^$' "$out" || true
((status == 0)) || echo "tidy: findings above"
exit "$status"
