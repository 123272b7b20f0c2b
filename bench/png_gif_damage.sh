#!/usr/bin/env bash
# How visibly the lossy PNG and GIF routes change each picture, and whether the
# tools' perceptual guard gave the lossy result up, file by file.
#
#   bench/png_gif_damage.sh fetch DIR            copy the corpus below into DIR
#   bench/png_gif_damage.sh DIR [TOOLS] [BUILD]  run on every *.png and *.gif in DIR
#
# TOOLS is a tool directory (default BUILD/tools; e.g. a copy of an older build's
# for the figures before a change). Each file runs the route as the adapters run
# it, on a copy (the inputs are never changed):
#   PNG  pngquant-mod IN --output=OUT --quality=10-98 -f; exit status 99: OUT = a
#        copy of IN; then advdef -z -3 OUT when IN has an sRGB, gAMA or iCCP
#        chunk, else advpng -z -3 OUT
#   GIF  gifsicle -O5 --lossy=30 -o OUT IN
# Prints per file: bytes before and after, after / before, the butteraugli
# distance of the result from the input (BUILD/bench/perceptual-distance: every
# pixel of every frame as shown, alpha over black and over white; "exact") and
# the guard's own estimate within its one-megapixel budget ("est."), the CPU
# seconds (user + system) of pngquant-mod or gifsicle alone, and what the tool
# said when it gave the lossy result up; then per format the totals, the median
# and largest distance, and the files above the bound (2.0).
#
# The corpus: the 26 PNGs of bench/png_ratio.sh's header (fetched the same way)
# and the 13 GIFs of bench/batch_compare.sh's header.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

source "$here/corpus.sh"
gifs=("${GIFS[@]}")

if [[ ${1:-} == fetch ]]; then
  dir=${2:?usage: png_gif_damage.sh fetch DIR}
  mkdir -p "$dir"
  "$here/png_ratio.sh" fetch "$dir" > /dev/null
  for f in "${gifs[@]}"; do
    [[ -r $f ]] || { echo "missing: $f (see the packages in bench/batch_compare.sh)" >&2; exit 1; }
    cp "$f" "$dir/"
  done
  echo "$(find "$dir" -maxdepth 1 -type f | wc -l) files in $dir"
  exit 0
fi

dir=${1:?usage: png_gif_damage.sh DIR [TOOLS] [BUILD]}
build=$(cd "${3:-$root/build}" && pwd)
tools=$(cd "${2:-$build/tools}" && pwd)
measure=$build/bench/perceptual-distance
[[ -x $measure ]] || { echo "$measure is missing: scripts/build.sh build -- perceptual-distance" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The colour-chunk probe of the adapter: any sRGB, gAMA or iCCP chunk.
has_colour_profile() { "$root/bench/png_has_colour_chunk.py" "$1"; }

# cpu CMD...: runs CMD with standard error to $work/err; "user+system status" on stdout.
cpu() {
  local status=0
  /usr/bin/time -o "$work/time" -f '%U %S' "$@" 2> "$work/err" || status=$?
  echo "$(tail -1 "$work/time" | awk '{printf "%.2f", $1 + $2}') $status"
}

echo "| file | bytes before | bytes after | after / before | butteraugli exact | est. | CPU s | guard |"
echo "|---|---:|---:|---:|---:|---:|---:|---|"
rows=$work/rows
: > "$rows"
shopt -s nullglob
for in in "$dir"/*.png "$dir"/*.gif; do
  name=$(basename "$in")
  cp "$in" "$work/in"
  out=$work/out
  rm -f "$out"
  note=-
  if [[ $name == *.png ]]; then
    read -r secs status < <(cpu "$tools/pngquant-mod" "$work/in" "--output=$out" --quality=10-98 -f)
    if ((status == 99)); then
      grep -q 'visibly differs\|cannot compare' "$work/err" && note="fell back: $(sed -n 's/.*not quantised: //p' "$work/err" | head -n 1)"
      cp "$work/in" "$out"
    elif ((status != 0)); then
      echo "| $name | failed: $(head -c 200 "$work/err") |"; continue
    fi
    if has_colour_profile "$work/in"; then finisher=advdef; else finisher=advpng; fi
    "$tools/$finisher" -z -3 "$out" > /dev/null
  else
    read -r secs status < <(cpu "$tools/gifsicle" -O5 --lossy=30 -o "$out" "$work/in")
    ((status == 0)) || { echo "| $name | failed: $(head -c 200 "$work/err") |"; continue; }
    grep -q 'lossy result not kept' "$work/err" && note="fell back: $(sed -n 's/.*lossy result not kept: //p' "$work/err" | head -n 1)"
  fi
  before=$(stat -c %s "$in")
  after=$(stat -c %s "$out")
  read -r exact estimate < <("$measure" "$in" "$out" 2>/dev/null || echo "- -")
  echo "| $name | $before | $after | $(awk -v a="$after" -v b="$before" 'BEGIN{printf "%.3f", a / b}') | $exact | $estimate | $secs | $note |"
  echo "${name##*.} $before $after $exact $secs ${note%%:*}" >> "$rows"
done

python3 - "$rows" <<'PY'
import statistics, sys
BOUND = 2.0
rows = [l.split() for l in open(sys.argv[1])]
print()
print("| format | files | bytes before | bytes after | after / before | median butteraugli | largest | above 2.0 | fell back | CPU s |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for fmt in ("png", "gif"):
    r = [x for x in rows if x[0] == fmt]
    if not r: continue
    b = sum(int(x[1]) for x in r); a = sum(int(x[2]) for x in r)
    d = [float(x[3]) for x in r if x[3] != "-"]
    fell = sum(1 for x in r if len(x) > 5 and x[5] == "fell")
    cpu = sum(float(x[4]) for x in r)
    print(f"| {fmt.upper()} | {len(r)} | {b} | {a} | {a / b:.3f} | {statistics.median(d):.2f} | {max(d):.2f} | "
          f"{sum(1 for v in d if v > BOUND)} | {fell} | {cpu:.1f} |")
PY
