#!/usr/bin/env bash
# Runs the third-party gRPC-Web clients (connect-node, grpc-web + xhr2)
# against a real core server on a free loopback port, with Node's test runner.
#   tests/clients/run.sh [CORE_BINARY]      (default: build/core)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
core=$(realpath "${1:-$root/build/core}")
cd "$here"
source lib/prepare.sh

prepare_clients

work=$(mktemp -d)
core_pid=
trap 'stop_pid "$core_pid"; rm -rf "$work"' EXIT
start_core "$core" "$work" || { echo "run.sh: cannot start $core" >&2; exit 1; }

status=0
CORE_URL="http://127.0.0.1:$core_port" CORE_PID="$core_pid" CORE_WORK_DIR="$work" CORE_CACHE_DIR="$work/cache" \
  node --test --test-concurrency=1 --test-timeout=60000 ./*.test.js || status=$?
if ((status != 0)); then
  echo "--- core output (last 50 lines)" >&2
  tail -n 50 "$work/core.log" >&2
fi
exit "$status"
