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
# A file's guard against a hang; sanitizer builds run several times slower.
run_with_core "$core" node --test --test-concurrency=1 --test-timeout="${CLIENT_TEST_TIMEOUT_MS:-60000}" ./*.test.js
