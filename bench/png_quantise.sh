#!/usr/bin/env bash
# pngquant-mod against sharp's palette output (libvips + libimagequant), file by
# file: bytes and CPU time.
#
#   (cd bench && npm ci) && bench/png_quantise.sh DIR [BUILD] [RUNS]
#
# For every *.png in DIR, RUNS times (default 3), the median CPU seconds (user +
# system, /usr/bin/time) of:
#   ours:  pngquant-mod IN --output=OUT --quality=10-98 -f (status 99: OUT = IN),
#          then the route's finisher, advdef -z -3 when IN has an sRGB, gAMA or
#          iCCP chunk, else advpng -z -3 (the PNG route as the adapter runs it);
#   sharp: png({ palette: true, compressionLevel: 9, effort: 10 }) in one node
#          process (bench/sharp_png.js), the encode alone, start-up not counted.
# Prints per file: input bytes; sharp's bytes and CPU; our result's bytes, the
# CPU of pngquant-mod, of the finisher and of both; ours/sharp for bytes and
# for the route's CPU; then totals and medians. CPU time, not wall time: the
# figures hold on a shared machine. The corpus: bench/png_ratio.sh fetch DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: png_quantise.sh DIR [BUILD] [RUNS]}
build=${2:-$root/build}
runs=${3:-3}
tools=$build/tools
for t in "$tools/pngquant-mod" "$tools/advpng" "$tools/advdef"; do
  [[ -x "$t" ]] || { echo "missing $t" >&2; exit 1; }
done
[[ -d "$root/bench/node_modules/sharp" ]] || { echo "run (cd bench && npm ci) first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The colour-chunk probe of the adapter: any sRGB, gAMA or iCCP chunk.
has_colour_profile() { "$root/bench/png_has_colour_chunk.py" "$1"; }

# cpu CMD...: runs CMD, prints its user + system seconds; its status in $work/status.
cpu() {
  local status=0
  /usr/bin/time -f '%U %S' -o "$work/time" "$@" >/dev/null 2>&1 || status=$?
  echo "$status" >"$work/status"
  awk '{ printf "%.3f\n", $1 + $2 }' "$work/time"
}

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }'; }

files=("$dir"/*.png)
(cd "$root/bench" && node sharp_png.js "$work/sharp" "$runs" "${files[@]}") >"$work/sharp.txt"

printf '%-44s %10s %10s %7s %10s %7s %7s %7s %7s %7s\n' file input sharp sharp-s ours quant-s \
  finish-s ours-s bytes cpu
rows=$work/rows
: >"$rows"
for f in "${files[@]}"; do
  name=$(basename "$f")
  in=$(stat -c %s "$f")
  finisher=$tools/advpng
  if has_colour_profile "$f"; then finisher=$tools/advdef; fi
  : >"$work/q" && : >"$work/a"
  for ((r = 0; r < runs; r++)); do
    cpu "$tools/pngquant-mod" "$f" "--output=$work/out.png" --quality=10-98 -f >>"$work/q"
    status=$(cat "$work/status")
    if ((status == 99)); then cp "$f" "$work/out.png"; elif ((status != 0)); then
      echo "$name: pngquant-mod exit status $status" >&2; continue 2
    fi
    cpu "$finisher" -z -3 "$work/out.png" >>"$work/a"
  done
  q=$(median <"$work/q")
  a=$(median <"$work/a")
  ours=$(stat -c %s "$work/out.png")
  read -r _ sb sc < <(grep -F "$name " "$work/sharp.txt")
  echo "$name $in $sb $sc $ours $q $a" >>"$rows"
  printf '%-44s %10d %10d %7.2f %10d %7.2f %7.2f %7.2f %7.3f %7.2f\n' "$name" "$in" "$sb" "$sc" \
    "$ours" "$q" "$a" "$(echo "$q + $a" | bc -l)" "$(echo "$ours / $sb" | bc -l)" \
    "$(echo "($q + $a) / $sc" | bc -l)"
done

awk '
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { n++; tin += $2; ts += $3; sc += $4; to += $5; qc += $6; ac += $7
    b[n] = $5 / $3; c[n] = ($4 > 0 ? ($6 + $7) / $4 : 0)
    if ($2 >= 1000000) { ln++; lsc += $4; loc += $6 + $7; lqc += $6; ls += $3; lo += $5 } }
  END {
    printf "\nfiles %d; total bytes: input %d, sharp %d, ours %d (ours/sharp %.4f)\n", n, tin, ts, to, to / ts
    printf "total CPU: sharp %.2f s; ours %.2f s (pngquant-mod %.2f + finisher %.2f), ours/sharp %.2fx\n", sc, qc + ac, qc, ac, (qc + ac) / sc
    printf "median per file: bytes ours/sharp %.4f, CPU ours/sharp %.2fx\n", median(b, n), median(c, n)
    if (ln) printf "inputs of 1 MB or more (%d): bytes ours/sharp %.4f; CPU pngquant-mod/sharp %.2fx, route/sharp %.2fx\n", ln, lo / ls, lqc / lsc, loc / lsc
  }' "$rows"
