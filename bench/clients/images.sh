#!/usr/bin/env bash
# Benchmarks of the image endpoint and of progress events against a real core
# server on loopback:
#   1. first thumbnail requests for 24-megapixel JPEGs, then the latency of a
#      cached one (one wrk connection) and CONNECTIONS concurrent keep-alive
#      clients fetching it (wrk);
#   3. batches of IMAGES small images with and without a progress subscriber.
# Prints a Markdown report on standard output.
#   bench/clients/images.sh [CORE_BINARY]      (default: build/core)
# Environment: COPIES (5), CONNECTIONS (200), THREADS (2),
# DURATION (10s), IMAGES (1000), ROUNDS (4).
set -euo pipefail
# The clients, their packages and helpers are those of tests/clients.
bench=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$bench/../.." && pwd)
here=$root/tests/clients
core=$(realpath "${1:-$root/build/core}")
copies=${COPIES:-5} connections=${CONNECTIONS:-200}
threads=${THREADS:-2} duration=${DURATION:-10s} images=${IMAGES:-1000} rounds=${ROUNDS:-4}
cd "$here"
source lib/prepare.sh

prepare_clients >&2

work=$(mktemp -d)
core_pid=
trap 'stop_pid "$core_pid"; rm -rf "$work"' EXIT
start_core "$core" "$work" || { echo "cannot start $core" >&2; exit 1; }
url="http://127.0.0.1:$core_port"
export CORE_URL=$url CORE_PID=$core_pid CORE_WORK_DIR=$work

echo "## Image endpoint and progress events"
echo
echo "Machine: $(nproc) cores, load average at start $(cut -d' ' -f1-3 /proc/loadavg); node $(node --version)."
echo
echo "### Thumbnails"
echo
node "$bench"/thumbnails.js "$url" "$work" "$copies" >"$work/thumbnails.txt"
head -n -1 "$work/thumbnails.txt"
thumbnail=$(tail -n 1 "$work/thumbnails.txt")
echo
echo "Cached thumbnail (a file response), \`wrk -t$threads -d$duration --latency\`:"
echo
echo "| connections | requests/s | requests | data | latency p50 | latency p99 | errors |"
echo "|---|---|---|---|---|---|---|"
for c in 1 "$connections"; do
  wrk -t"$((c < threads ? c : threads))" -c"$c" -d"$duration" --latency "$thumbnail" >"$work/wrk.txt"
  awk -v c="$c" '
    /requests in/ { n = $1; bytes = $5 }
    /^Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = $2 }
    /^ +99%/ { p99 = $2 }
    /Non-2xx|Socket errors/ { err = err $0 ";" }
    END { printf "| %d | %.0f | %d | %s | %s | %s | %s |\n", c, rps, n, bytes, p50, p99, (err == "" ? "none" : err) }' "$work/wrk.txt"
done
echo
echo "### Progress events"
echo
node "$bench"/progress.js "$url" "$work" "$images" "$rounds"
echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
