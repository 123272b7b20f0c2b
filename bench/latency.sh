#!/usr/bin/env bash
# Latency of /info, a thumbnail and the unary Images RPC (p50, p99) while the
# server's workers encode large noisy PNGs in place and a client restores and
# removes images; then the server's threads and resident memory with 2,000 idle
# connections. One command, Markdown tables on standard output.
#
#   bench/latency.sh [BUILD_DIR] [latency-bench options...]
#   e.g. bench/latency.sh build --seconds 60 --large 4
#
# BUILD_DIR (default build) is configured if needed and the server, the PNG
# tools and the benchmark are built in it. Run it on a quiet machine, or note
# the load average it prints beside the figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=build
if [[ $# -gt 0 && $1 != --* ]]; then
  build=$1
  shift
fi
cd "$root"
nice scripts/build.sh "$build" -- core pngquant-mod advpng advdef latency-bench >&2
CORE_SOURCE_DIR="$root" CORE_BINARY_DIR="$root/$build" "$build/bench/latency-bench" "$@"
