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

work=$(mktemp -d)
core_pid=
trap 'stop_pid "$core_pid"; rm -rf "$work"' EXIT
start_core "$core" "$work" || { echo "run.sh: cannot start $core" >&2; exit 1; }

status=0
CORE_URL="http://127.0.0.1:$core_port" CORE_PID="$core_pid" CORE_CACHE_DIR="$work/cache" \
  BROWSER_ARTIFACT_DIR="$artifacts" \
  node --test --test-concurrency=1 browser/scenario.test.js || status=$?
# A sanitizer build reports faults on its output and carries on serving.
if grep -qE '^(==[0-9]+==ERROR: |WARNING: ThreadSanitizer)|runtime error: ' "$work/core.log"; then
  echo "run.sh: the server reported a sanitizer fault" >&2
  status=1
fi
if ((status != 0)); then
  echo "--- core output (last 50 lines)" >&2
  tail -n 50 "$work/core.log" >&2
fi
exit "$status"
