#!/usr/bin/env bash
# Where a batch's CPU goes, one route at a time.
#
#   bench/route_profile.sh DIR [BUILD]
#
# Splits the .jpg, .png and .gif files of DIR by format (symbolic links in a
# temporary folder) and runs `BUILD/shrink -o OUT -j JOBS` on each format under
# `perf record` (children included). Prints per route: the whole command's CPU
# (user + system, /usr/bin/time), then the share of the samples per process,
# per process and library, and the heaviest functions. JOBS defaults to 2;
# TOP (default 12) is the number of rows of the last two tables.
# Needs: perf (linux-perf), time. The inputs are never changed; the outputs go
# to a temporary folder, removed at the end (KEEP=1 keeps it).
# A build with symbols (RelWithDebInfo, the default of scripts/build.sh) names
# our own functions; the system libraries show as addresses.
set -euo pipefail
dir=${1:?usage: route_profile.sh DIR [BUILD]}
build=$(cd "${2:-build}" && pwd)
jobs=${JOBS:-2}
top=${TOP:-12}
dir=$(cd "$dir" && pwd)

work=$(mktemp -d /tmp/route-profile.XXXXXX)
[[ ${KEEP:-} == 1 ]] || trap 'rm -rf "$work"' EXIT

shares() {  # perf data, sort keys, rows
  perf report -i "$1" --no-children --sort "$2" --stdio -g none 2> /dev/null |
    grep -v -e '^#' -e '^$' | sed -n "1,$3p" | sed 's/^ *//; s/ *$//; s/  \+/ | /g; s/^/| /; s/$/ |/'
}

for ext in jpg png gif; do
  mkdir -p "$work/$ext"
  shopt -s nullglob nocaseglob
  files=("$dir"/*."$ext")
  shopt -u nullglob nocaseglob
  ((${#files[@]})) || continue
  ln -s "${files[@]}" "$work/$ext/"
  /usr/bin/time -f '%U %S %e' -o "$work/$ext.time" \
    perf record -q -F 499 -g -o "$work/$ext.data" -- \
    "$build/shrink" -o "$work/out-$ext" -j "$jobs" "$work/$ext" > /dev/null 2>&1 || true
  read -r user sys wall < "$work/$ext.time"
  echo "### $ext: ${#files[@]} files, CPU $(awk "BEGIN { printf \"%.2f\", $user + $sys }") s (user $user, system $sys), wall $wall s"
  echo
  echo "| share | process |"
  echo "|---|---|"
  shares "$work/$ext.data" comm 6
  echo
  echo "| share | process | library |"
  echo "|---|---|---|"
  shares "$work/$ext.data" comm,dso "$top"
  echo
  echo "| share | process | library | function |"
  echo "|---|---|---|---|"
  shares "$work/$ext.data" comm,dso,sym "$top"
  echo
done
