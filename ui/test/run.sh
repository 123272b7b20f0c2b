#!/usr/bin/env bash
# Runs the page's browser tests (page.test.js): Debian's headless Chromium,
# driven through playwright-core, against the page that a real core serves.
#   ui/test/run.sh [CORE_BINARY [ARTIFACT_DIR]]
# (defaults: build/core, and test-artifacts beside the binary). Screenshots of
# the main screens are left in ARTIFACT_DIR as page-*.png and compare-*.png.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
core=$(realpath "${1:-$root/build/core}")
artifacts=$(realpath -m "${2:-$(dirname "$core")/test-artifacts}")
cd "$here/.."
source lib/install.sh

[[ -x /usr/bin/chromium ]] || { echo "run.sh: /usr/bin/chromium is missing (scripts/setup.sh installs it)" >&2; exit 1; }
install_packages
CORE_BINARY="$core" PAGE_ARTIFACT_DIR="$artifacts" node --test --test-concurrency=1 test/page.test.js test/compare.test.js
