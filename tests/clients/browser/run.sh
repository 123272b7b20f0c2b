#!/usr/bin/env bash
# Runs the browser scenario (scenario.test.js): headless Chromium from Debian,
# driven through playwright-core, against a real core server on a free
# loopback port.
#   tests/clients/browser/run.sh [CORE_BINARY [ARTIFACT_DIR]]
# (defaults: build/core, and test-artifacts beside the binary). The page's
# screenshot is left in ARTIFACT_DIR as browser-scenario.png.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
core=$(realpath "${1:-$root/build/core}")
artifacts=$(realpath -m "${2:-$(dirname "$core")/test-artifacts}")
cd "$here/.."
source lib/prepare.sh

[[ -x /usr/bin/chromium ]] || { echo "run.sh: /usr/bin/chromium is missing (scripts/setup.sh installs it)" >&2; exit 1; }
prepare_clients
BROWSER_ARTIFACT_DIR="$artifacts" run_with_core "$core" node --test --test-concurrency=1 browser/scenario.test.js
