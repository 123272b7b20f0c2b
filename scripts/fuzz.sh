#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Every target is named *_fuzz and keeps its seed corpus in the repository at
# src/<subsystem>/fuzz_corpus/<target>/ (tools/<tool>/fuzz_corpus/<target>/ for the tool
# programs). New inputs found during a run go to a
# scratch copy, never into the repository. Exits non-zero on any finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
cd "$root"
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [[ ! -f build-fuzz/build.ninja ]]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DFUZZ=ON -DBENCHMARKS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
fi
# Only the fuzz targets (and what they link), not the whole tree.
mapfile -t all_fuzz < <(ninja -C build-fuzz -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): phony$/\1/p' | sort -u)
if ((${#all_fuzz[@]})) && ! cmake --build build-fuzz --target "${all_fuzz[@]}" >build-fuzz/build.log 2>&1; then
  grep -E -A12 '^FAILED|error:' build-fuzz/build.log | head -n 60
  echo "fuzz: the fuzz targets do not build (build-fuzz/build.log)"
  exit 1
fi

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(find build-fuzz -maxdepth 3 -type f -name '*_fuzz' -perm -u+x -printf '%f\n' | sort)
fi
((${#targets[@]})) || { echo "fuzz: no targets built"; exit 0; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# One target per core at a time; each writes its own log and status file.
fuzz_one() {
  local t=$1 bin seeds
  bin=$(find build-fuzz -maxdepth 3 -type f -name "$t" | head -n 1)
  seeds=$(find src tools -type d -path "*/fuzz_corpus/$t" | head -n 1)
  mkdir -p "$scratch/$t" "$scratch/$t-artifacts"
  [[ -n "$seeds" ]] && cp -r "$seeds"/. "$scratch/$t"/
  if "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="$scratch/$t-artifacts/" -print_final_stats=1 "$scratch/$t" \
      >"$scratch/$t.log" 2>&1; then
    echo ok >"$scratch/$t.status"
  else
    echo failed >"$scratch/$t.status"
  fi
}
jobs_max=$(nproc)
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs_max)); do wait -n || true; done
  echo "fuzz: $t for ${seconds}s"
  fuzz_one "$t" &
done
wait
status=0
for t in "${targets[@]}"; do
  if [[ "$(cat "$scratch/$t.status" 2>/dev/null)" != ok ]]; then
    echo "fuzz: $t FAILED"; tail -n 40 "$scratch/$t.log"; status=1
    mkdir -p build-fuzz/findings && cp -r "$scratch/$t-artifacts" "build-fuzz/findings/$t"
  else
    grep -E '^stat::number_of_executed_runs|^Done' "$scratch/$t.log" | sed "s/^/fuzz: $t: /" || true
  fi
done
exit $status
