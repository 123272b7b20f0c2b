#!/usr/bin/env bash
# What a JPEG quality means to the eye: the butteraugli distance of our JPEG
# tool's result at a list of qualities, per photograph and as the median, and
# the qualities whose median distance is nearest 1.0 and 2.0 (the quality
# presets of the page and of shrink are taken from these figures).
#
#   bench/jpeg_distance.sh BUILD_DIR [JPEG...]
#
# Each photograph is first cropped losslessly (jpegtran -crop, metadata
# removed with -copy none) to at most 1600x1200 around its centre (1200x1600
# when it stands upright), so that butteraugli, about 2 s of CPU per megapixel
# and call, stays affordable; the crop is the input of every encode and the
# reference of every distance. build/tools/cjpeg-mod encodes it with the JPEG
# adapter's arguments (-optimize -quant-baseline -quality Q -sample 1x1
# -quant-table 3). The distance is Debian's butteraugli (/usr/bin/butteraugli,
# the picture's largest distance) between the crop and the result.
#
# Environment:
#   QUALITIES  the qualities, blank-separated (default "50 60 67 75 80 85 88 90 92 94 96")
#   JOBS       photographs in parallel (default 1)
#   CJPEG_MOD_ARGS  options added to cjpeg-mod's command line
#
# Output (Markdown on standard output): one row per photograph with its
# distance at each quality and its bytes at each quality as a share of the
# crop's bytes; then the median per quality, and the qualities with the median
# nearest 1.0 and 2.0 (each also interpolated linearly between the two
# neighbouring qualities of the list).
#
# The default corpus is that of bench/jpeg_compare.sh (Debian packages
# forensics-samples-files, lomiri-wallpapers-20.04, lomiri-wallpapers-16.04,
# ukui-wallpapers; scripts/packages.txt lists them). Needs libjpeg-turbo-progs
# (jpegtran) and butteraugli.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
qualities=${QUALITIES:-50 60 67 75 80 85 88 90 92 94 96}

if [[ ${1:-} == --one ]]; then
  # Worker: one photograph; prints one tab-separated row:
  # name, crop bytes, then "distance bytes" per quality.
  build=$2 f=$3 work=$4
  name=$(basename "$f")
  w=$work/$name.d
  mkdir -p "$w"
  jpegtran -copy none "$f" > "$w/full.jpg"
  read -r pw ph < <(djpeg -ppm "$w/full.jpg" | head -c 64 | tr -s ' \n' ' ' | cut -d' ' -f2,3)
  if ((ph > pw)); then cw=1200 ch=1600; else cw=1600 ch=1200; fi
  ((cw > pw)) && cw=$pw
  ((ch > ph)) && ch=$ph
  jpegtran -copy none -crop "${cw}x${ch}+$(((pw - cw) / 2))+$(((ph - ch) / 2))" "$w/full.jpg" > "$w/in.jpg"
  read -r -a extra_args <<< "${CJPEG_MOD_ARGS:-}"
  row="$name"$'\t'"$(stat -c %s "$w/in.jpg")"
  for q in $qualities; do
    "$build/tools/cjpeg-mod" -optimize -quant-baseline -quality "$q" -sample 1x1 -quant-table 3 \
      "${extra_args[@]}" "$w/in.jpg" > "$w/q.jpg"
    d=$(butteraugli "$w/in.jpg" "$w/q.jpg")
    row+=$'\t'"$d $(stat -c %s "$w/q.jpg")"
  done
  printf '%s\n' "$row"
  rm -rf "$w"
  exit 0
fi

build=${1:?usage: jpeg_distance.sh BUILD_DIR [JPEG...]}
shift
build=$(cd "$build" && pwd)
[[ -x $build/tools/cjpeg-mod ]] || { echo "missing $build/tools/cjpeg-mod (scripts/build.sh build -- cjpeg-mod)" >&2; exit 1; }
command -v butteraugli > /dev/null || { echo "butteraugli is not installed (apt-get install butteraugli)" >&2; exit 1; }
if [[ $# -eq 0 ]]; then
  source "$here/corpus.sh"
  set -- "${PHOTOS[@]}"
fi
for f in "$@"; do [[ -r $f ]] || { echo "missing: $f" >&2; exit 1; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QUALITIES="$qualities"
# Rows also go to standard error as they finish, so that a long run shows progress.
printf '%s\0' "$@" | xargs -0 -P "${JOBS:-1}" -I{} "$0" --one "$build" {} "$work" | tee "$work/rows" >&2

# Keep the order of the arguments.
for f in "$@"; do grep -P "^\Q$(basename "$f")\E\t" "$work/rows"; done > "$work/sorted"
awk -F'\t' -v qualities="$qualities" '
function median(a, n,   i, j, t) {
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
# nearest(target): the quality of the list whose median is nearest target, and
# the quality interpolated where the medians cross it ("-" when they do not).
function nearest(target,   k, best, cross, t) {
  best = 1
  for (k = 1; k <= nq; k++) if (abs(M[k] - target) < abs(M[best] - target)) best = k
  cross = "-"
  for (k = 1; k < nq; k++) {
    if ((M[k] - target) * (M[k + 1] - target) <= 0 && M[k] != M[k + 1]) {
      t = (target - M[k]) / (M[k + 1] - M[k])
      cross = sprintf("%.1f", Q[k] + t * (Q[k + 1] - Q[k]))
      break
    }
  }
  return sprintf("quality %d (median %.3f); interpolated %s", Q[best], M[best], cross)
}
function abs(x) { return x < 0 ? -x : x }
BEGIN {
  nq = split(qualities, Q, " ")
  head = "| photo (crop) |"; rule = "|---|"
  for (k = 1; k <= nq; k++) { head = head " q" Q[k] " |"; rule = rule "---|" }
  print "Butteraugli distance (bytes as a share of the crop):"
  print ""
  print head; print rule
}
{
  n++
  line = "| " $1 " |"
  for (k = 1; k <= nq; k++) {
    split($(k + 2), v, " ")
    D[k, n] = v[1]
    line = line sprintf(" %.2f (%.2f) |", v[1], v[2] / $2)
  }
  print line
}
END {
  line = "| **median** |"
  for (k = 1; k <= nq; k++) {
    for (i = 1; i <= n; i++) col[i] = D[k, i]
    M[k] = median(col, n)
    line = line sprintf(" **%.2f** |", M[k])
  }
  print line
  printf "\n%d photographs. Median distance nearest 1.0: %s. Nearest 2.0: %s.\n", n, nearest(1.0), nearest(2.0)
}' "$work/sorted"
