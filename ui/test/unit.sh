#!/usr/bin/env bash
# Runs the page's state-logic tests (test/*.test.mjs) with node's test runner:
# no browser and no server. Installs the pinned npm packages first if needed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."
source lib/install.sh
install_packages
node --test test/*.test.mjs
