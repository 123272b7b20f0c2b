#!/usr/bin/env bash
# The whole PNG route, as the PNG adapter runs it, on every *.png in DIR with two
# tool directories side by side (e.g. before and after a change):
#   pngquant-mod IN --output=OUT --quality=10-98 -f
#   exit status 99: OUT = a copy of IN
#   then advdef -z -3 OUT when IN has an sRGB, gAMA or iCCP chunk, else advpng -z -3 OUT
#
#   bench/png_route.sh DIR BEFORE_TOOLS AFTER_TOOLS [BUILD]
#
# Prints per file the input bytes, the result's bytes and CPU seconds (user +
# system of both tools, /usr/bin/time) with each tool directory, and why
# pngquant-mod declined to quantise (its standard error
# on exit status 99); then totals, the results not smaller than their input, and
# how many files each rule applied to (palette inputs are quantised without
# dithering; 8-bit RGB(A) inputs of at most 256 colours are too, but are not
# counted here). The corpus: bench/png_ratio.sh fetch DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: png_route.sh DIR BEFORE_TOOLS AFTER_TOOLS [BUILD]}
before=${2:?}
after=${3:?}
build=${4:-$root/build}
same=$build/bench/png-pixels-equal

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The colour-chunk probe of the adapter: any sRGB, gAMA or iCCP chunk.
has_colour_profile() { "$root/bench/png_has_colour_chunk.py" "$1"; }

# route TOOLS IN OUT: runs the route; prints "cpu-seconds status note".
route() {
  local tools=$1 in=$2 out=$3 status=0 note=- cpu
  /usr/bin/time -f '%U %S' -o "$work/t1" "$tools/pngquant-mod" "$in" "--output=$out" \
    --quality=10-98 -f 2>"$work/err" || status=$?
  # /usr/bin/time appends its own line on a non-zero status; the times are last.
  cpu=$(tail -n 1 "$work/t1" | awk '{ print $1 + $2 }')
  if ((status == 99)); then
    cp "$in" "$out"
    note=$(sed -n 's/.*not quantised: //p' "$work/err" | head -n 1)
    [[ -n "$note" ]] || note="quality range not met"
  elif ((status != 0)); then
    echo "0 $status pngquant-mod failed"
    return
  fi
  local finisher=$tools/advpng
  if has_colour_profile "$in"; then finisher=$tools/advdef; fi
  /usr/bin/time -f '%U %S' -o "$work/t2" "$finisher" -z -3 "$out" >/dev/null
  cpu=$(awk -v a="$cpu" '{ print a + $1 + $2 }' "$work/t2")
  echo "$cpu $status ${note// /_}"
}

printf '%-44s %10s %10s %7s %10s %7s %6s  %s\n' file input before before-cpu after after-cpu pixels \
  "after: why not quantised"
rows=$work/rows
: >"$rows"
for f in "$dir"/*.png; do
  name=$(basename "$f")
  in=$(stat -c %s "$f")
  read -r bw bs bnote < <(route "$before" "$f" "$work/before.png")
  read -r aw as anote < <(route "$after" "$f" "$work/after.png")
  bb=$(stat -c %s "$work/before.png")
  ab=$(stat -c %s "$work/after.png")
  # Without quantising the pixels must be the input's; with it they differ by design.
  pixels=-
  if ((as == 99)); then
    if "$same" "$f" "$work/after.png"; then pixels=same; else pixels=DIFFERENT; fi
  fi
  # Palette inputs are the ones quantised without dithering (colour type, byte 25).
  palette=$(( $(od -An -tu1 -j25 -N1 "$f") == 3 ))
  echo "$name $in $bb $bw $ab $aw $bnote $anote $palette" >>"$rows"
  printf '%-44s %10d %10d %7.2f %10d %7.2f %6s  %s\n' "$name" "$in" "$bb" "$bw" "$ab" "$aw" "$pixels" \
    "${anote//_/ }"
done

awk '
  { n++; tin += $2; tb += $3; bw += $4; ta += $5; aw += $6
    if ($3 >= $2) bgrow++
    if ($5 >= $2) agrow++
    if ($9 == 1) few++
    if ($8 ~ /_against_/) lossless++
    else if ($8 != "-") range++ }
  END {
    printf "\nfiles %d; total bytes: input %d, before %d, after %d (after/before %.4f)\n", n, tin, tb, ta, ta / tb
    printf "total CPU time: before %.1f s, after %.1f s (before/after %.2fx)\n", bw, aw, bw / aw
    printf "results not smaller than the input: before %d, after %d\n", bgrow, agrow
    printf "after: palette inputs quantised without dithering %d; lossless result kept (not larger than the quantised one) %d; quality range not met %d\n", few, lossless, range
  }' "$rows"
