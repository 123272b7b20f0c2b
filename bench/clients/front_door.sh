#!/usr/bin/env bash
# Benchmarks of the front door against a real core server on loopback:
#   1. GET /info over 50 keep-alive connections with wrk, side by side with
#      nginx serving the same 12 bytes as a static file; the two servers take
#      turns, ROUNDS times each, in one run.
#   2. Round-trip time of a unary gRPC-Web call (unary_rtt.js).
# Prints a Markdown report on standard output.
#   bench/clients/front_door.sh [CORE_BINARY]      (default: build/core)
# Environment: ROUNDS (5), DURATION (10s), CONNECTIONS (50), THREADS (2), CALLS (10000).
set -euo pipefail
# The clients, their packages and helpers are those of tests/clients.
bench=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$bench/../.." && pwd)
here=$root/tests/clients
core=$(realpath "${1:-$root/build/core}")
rounds=${ROUNDS:-5} duration=${DURATION:-10s} connections=${CONNECTIONS:-50}
threads=${THREADS:-2} calls=${CALLS:-10000}
cd "$here"
source lib/prepare.sh

prepare_clients >&2

work=$(mktemp -d)
core_pid= nginx_pid=
trap 'stop_pid "$core_pid"; stop_pid "$nginx_pid"; rm -rf "$work"' EXIT

# core, its access log going to a file as nginx's does.
start_core "$core" "$work" || { echo "cannot start $core" >&2; exit 1; }

# nginx in the foreground, as our child, with a configuration of our own.
ngx=$work/nginx
mkdir -p "$ngx/www" "$ngx/tmp"
chmod 755 "$work" "$ngx" "$ngx/www"  # the workers run as another user when we are root
printf '{"ack":true}' >"$ngx/www/info"
nginx_port=$(free_port)
cat >"$ngx/nginx.conf" <<CONF
worker_processes auto;
error_log $ngx/error.log;
pid $ngx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log $ngx/access.log;
  client_body_temp_path $ngx/tmp/body;
  proxy_temp_path $ngx/tmp/proxy;
  fastcgi_temp_path $ngx/tmp/fastcgi;
  uwsgi_temp_path $ngx/tmp/uwsgi;
  scgi_temp_path $ngx/tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $ngx/www;
    location = /info { default_type "application/json; charset=utf-8"; }
  }
}
CONF
nginx -p "$ngx" -c "$ngx/nginx.conf" -g 'daemon off;' 2>"$ngx/stderr.log" &
nginx_pid=$!
wait_http "http://127.0.0.1:$nginx_port/info" "$nginx_pid" || { cat "$ngx/stderr.log" "$ngx/error.log" >&2; exit 1; }

for url in "http://127.0.0.1:$core_port/info" "http://127.0.0.1:$nginx_port/info"; do
  body=$(curl -sf "$url")
  [[ "$body" == '{"ack":true}' ]] || { echo "unexpected answer from $url: $body" >&2; exit 1; }
done

# CPU time (clock ticks) of a process and its children (nginx's workers).
cpu_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# run_wrk NAME PORT PID: one wrk run; prints "req/s requests cpu_us_per_request p50 p99 errors".
run_wrk() {
  local out=$work/wrk.$1.txt before after
  before=$(cpu_ticks "$3")
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$2/info" >"$out"
  after=$(cpu_ticks "$3")
  awk -v cpu=$((after - before)) -v hz="$hz" '
    /requests in/ { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = $2 }
    /^ +99%/ { p99 = $2 }
    /Non-2xx|Socket errors/ { err = err $0 ";" }
    END { printf "%.0f %d %.1f %s %s %s\n", rps, n, cpu / hz * 1e6 / n, p50, p99, (err == "" ? "none" : err) }' "$out"
}

echo "## Front door: GET /info against nginx, and unary gRPC-Web round trip"
echo
echo "Machine: $(nproc) cores, load average at start $(cut -d' ' -f1-3 /proc/loadavg);" \
  "$(wrk --version 2>&1 | head -1 | cut -d' ' -f1-2), $(nginx -v 2>&1 | cut -d' ' -f3), node $(node --version)."
echo "wrk -t$threads -c$connections -d$duration --latency, $rounds rounds, the servers taking turns."
echo
echo "| round | server | requests/s | CPU per request | latency p50 | latency p99 | errors |"
echo "|---|---|---|---|---|---|---|"
core_rps=() nginx_rps=() core_cpu=() nginx_cpu=()
for ((r = 1; r <= rounds; r++)); do
  read -r rps n cpu p50 p99 err < <(run_wrk core "$core_port" "$core_pid")
  core_rps+=("$rps") core_cpu+=("$cpu")
  echo "| $r | core | $rps | ${cpu} us | $p50 | $p99 | $err |"
  read -r rps n cpu p50 p99 err < <(run_wrk nginx "$nginx_port" "$nginx_pid")
  nginx_rps+=("$rps") nginx_cpu+=("$cpu")
  echo "| $r | nginx | $rps | ${cpu} us | $p50 | $p99 | $err |"
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
core_median=$(median "${core_rps[@]}")
nginx_median=$(median "${nginx_rps[@]}")
echo
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "Median requests/s: core $core_median, nginx $nginx_median; ratio core/nginx $(ratio "$core_median" "$nginx_median")."
core_cpu_median=$(median "${core_cpu[@]}")
nginx_cpu_median=$(median "${nginx_cpu[@]}")
echo "Median CPU per request: core $core_cpu_median us, nginx $nginx_cpu_median us;" \
  "requests per CPU second, core/nginx $(ratio "$nginx_cpu_median" "$core_cpu_median")."
echo
echo "Unary round trip, \`Restore\` with an empty id list, $calls sequential calls on one keep-alive connection:"
echo
echo '```'
CORE_PID=$core_pid node "$bench"/unary_rtt.js "http://127.0.0.1:$core_port" "$calls"
echo '```'
echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
