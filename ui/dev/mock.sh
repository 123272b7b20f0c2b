#!/usr/bin/env bash
# Builds the page into OUT_DIR and serves it from a stand-in for core (mock.ts).
#   ui/dev/mock.sh OUT_DIR [PORT]
set -euo pipefail
ui=$(cd "$(dirname "$0")/.." && pwd)
"$ui/build.sh" "$1"
out=$(realpath "$1")
cd "$ui"
node_modules/.bin/esbuild dev/mock.ts --bundle --platform=node --format=esm --packages=external \
  --outfile=node_modules/.cache/mock.mjs --log-level=warning
exec node node_modules/.cache/mock.mjs "$out" "${2:-8090}"
