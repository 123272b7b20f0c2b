# Sourced by run.sh and bench/front_door.sh, with the working directory at
# tests/clients and $root at the top of the repository.
#
# prepare_clients: installs the npm packages pinned in package-lock.json only
# when node_modules is missing or stale, and regenerates the message code in
# gen/ only when a .proto file or the packages changed, so a second run is
# quick and needs no network. Several build trees may run the tests at once:
# this works under an exclusive lock on package-lock.json (fd 9) and leaves a
# shared one held while the caller reads gen/.
prepare_clients() {
  exec 9<package-lock.json
  flock 9

  local install_stamp
  install_stamp=$(cat package.json package-lock.json | sha256sum | cut -d' ' -f1)
  if [[ "$(cat node_modules/.install-stamp 2>/dev/null)" != "$install_stamp" ]]; then
    # --ignore-scripts: no package may fetch a binary from outside the registry.
    npm ci --ignore-scripts --no-audit --no-fund
    echo "$install_stamp" >node_modules/.install-stamp
  fi

  local protos=("$root/src/web/rpc.proto" proto/*.proto) gen_stamp
  gen_stamp=$(cat "${protos[@]}" node_modules/.install-stamp | sha256sum | cut -d' ' -f1)
  if [[ "$(cat gen/.stamp 2>/dev/null)" != "$gen_stamp" ]]; then
    rm -rf gen.tmp
    mkdir gen.tmp
    local es=(--plugin=protoc-gen-es=node_modules/.bin/protoc-gen-es --es_out=gen.tmp
              --es_opt=target=js,import_extension=js)
    # One protoc run per file: proto/absent.proto declares its own `Service`.
    protoc "${es[@]}" -I "$root/src/web" rpc.proto
    local proto
    for proto in proto/*.proto; do
      protoc "${es[@]}" -I proto "$(basename "$proto")"
    done
    echo "$gen_stamp" >gen.tmp/.stamp
    rm -rf gen
    mv gen.tmp gen
  fi
  flock -s 9
}

# start_core BINARY WORKDIR: starts core on a free loopback port with its cache
# and its output in WORKDIR; sets core_pid and core_port. Another process may
# take the free port before core binds it, so it tries a few ports.
start_core() {
  local binary=$1 work=$2 attempt
  mkdir -p "$work/cache"
  for attempt in 1 2 3 4 5; do
    core_port=$(free_port)
    "$binary" -port "$core_port" -cacheDir "$work/cache" >"$work/core.log" 2>&1 &
    core_pid=$!
    if wait_http "http://127.0.0.1:$core_port/info" "$core_pid"; then return 0; fi
    echo "core did not come up on port $core_port (attempt $attempt):" >&2
    tail -n 20 "$work/core.log" >&2
    stop_pid "$core_pid"
    core_pid=
  done
  return 1
}

# stop_pid PID: stops one process that this script started, and reaps it.
stop_pid() {
  [[ -n "${1:-}" ]] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

free_port() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}

# wait_http URL PID: waits up to 10 s for URL to answer 2xx while PID lives.
wait_http() {
  local _
  for _ in $(seq 100); do
    curl -sf -o /dev/null "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# run_with_core BINARY COMMAND...: starts core in a fresh work directory and
# runs COMMAND with CORE_URL, CORE_PID, CORE_WORK_DIR and CORE_CACHE_DIR set.
# Fails when COMMAND fails or when the server reported a sanitizer fault (a
# sanitizer build reports some faults on its output and carries on serving);
# then prints the end of the server's output.
run_with_core() {
  local binary=$1 status=0
  shift
  work=$(mktemp -d)
  core_pid=
  trap 'stop_pid "$core_pid"; rm -rf "$work"' EXIT
  start_core "$binary" "$work" || { echo "cannot start $binary" >&2; return 1; }
  CORE_URL="http://127.0.0.1:$core_port" CORE_PID="$core_pid" CORE_WORK_DIR="$work" \
    CORE_CACHE_DIR="$work/cache" "$@" || status=$?
  if grep -qE '^(==[0-9]+==ERROR: |WARNING: ThreadSanitizer)|runtime error: ' "$work/core.log"; then
    echo "the server reported a sanitizer fault" >&2
    status=1
  fi
  if ((status != 0)); then
    echo "--- core output (last 50 lines)" >&2
    tail -n 50 "$work/core.log" >&2
  fi
  return "$status"
}
