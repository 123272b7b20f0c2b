#!/usr/bin/env bash
# Figures for the page with 10,000 and 100,000 images (perf.js), against the
# real core; takes a few minutes, so it is not part of the test run.
#   ui/test/perf.sh [CORE_BINARY]    (PERF_COUNTS=10000,100000 by default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
core=$(realpath "${1:-$root/build/core}")
cd "$here/.."
source lib/install.sh
install_packages
CORE_BINARY="$core" node test/perf.js
