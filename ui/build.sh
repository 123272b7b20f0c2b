#!/usr/bin/env bash
# Builds the page that core serves:  ui/build.sh OUT_DIR
# Installs the npm packages pinned in package-lock.json when node_modules is
# missing or stale, generates the message code from src/web/rpc.proto into
# gen/ when the proto or the packages changed, type-checks, and bundles with
# esbuild into OUT_DIR/index.html and OUT_DIR/assets/<name>-<hash>.{js,css}.
# Several build trees may run this at once: installing and generating happen
# under an exclusive lock on package-lock.json, the rest under a shared one.
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: ui/build.sh OUT_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath -m "$1")
proto_dir=$(cd "$here/../src/web" && pwd)
cd "$here"

source lib/install.sh
install_packages
# The message code is generated under the exclusive lock again.
flock 9
gen_stamp=$(cat "$proto_dir/rpc.proto" node_modules/.install-stamp | sha256sum | cut -d' ' -f1)
if [[ "$(cat gen/.stamp 2>/dev/null)" != "$gen_stamp" ]]; then
  rm -rf gen.tmp
  mkdir gen.tmp
  protoc --plugin=protoc-gen-es=node_modules/.bin/protoc-gen-es --es_out=gen.tmp --es_opt=target=ts \
    -I "$proto_dir" rpc.proto
  echo "$gen_stamp" >gen.tmp/.stamp
  rm -rf gen
  mv gen.tmp gen
fi
flock -s 9

node_modules/.bin/tsc --noEmit -p tsconfig.json
node bundle.mjs "$out"
