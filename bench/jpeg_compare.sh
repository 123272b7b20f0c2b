#!/usr/bin/env bash
# Bytes at equal quality: cjpeg-mod at the JPEG adapter's settings against two
# reference encoders, and its time against the plain route.
#
#   bench/jpeg_compare.sh BUILD_DIR [JPEG...]
#
# References (each encodes the decoded original, djpeg -ppm):
#   sharp  sharp from npm with mozjpeg: true (trellis quantisation, table 3,
#          progressive, 4:2:0), through bench/sharp_jpeg.js; needs
#          `npm ci` (or `npm install`) in bench first. SHARP_MODE=444 or
#          444-notrellis forces 4:4:4 sampling (and no trellis) for the
#          decomposition.
#   turbo  plain libjpeg-turbo: cjpeg -optimize -quality Q (standard tables,
#          optimised Huffman, 4:2:0).
# For every photograph (metadata removed losslessly with jpegtran -copy none,
# so that only picture data is compared) cjpeg-mod encodes it at quality 67;
# the script walks each reference's integer quality until its SSIM (mean over
# R, G and B, picture-ssim) brackets ours and interpolates the reference's
# bytes linearly in SSIM between the two neighbouring qualities. ratio = our
# bytes / those bytes. The same with the butteraugli distance (Debian
# butteraugli, largest distance of the picture) on the files of up to
# BA_MAX_MP megapixels (default 6.5; "0" turns it off, a large value takes every
# file: butteraugli needs about 2 s of CPU per megapixel and call).
# Time: CPU time (user + system), median of TIME_RUNS (default 3) runs, of
# cjpeg-mod on the JPEG against djpeg + cjpeg -optimize -quality 67.
#
# Environment: JOBS (files in parallel, default 2), CJPEG_MOD_ARGS (options
# added to cjpeg-mod's command line), QUALITY (default 67), CACHE (a folder
# that keeps the references' measurements between runs; they only depend on
# the input file and the reference's quality).
#
# The default corpus: 25 photographs from Debian packages (install them with
# apt-get install forensics-samples-files lomiri-wallpapers-20.04
# lomiri-wallpapers-16.04 ukui-wallpapers; scripts/packages.txt lists them):
#   forensics-samples-files (phone and camera photographs):
#     original-files/pic1/IMG-20191006-WA0002.jpg, pic1/IMG_1054.JPG,
#     pic1/IMG_20200827_231612.jpg, pic2/IMG_20191224_234846.jpg,
#     pic2/IMG_20200124_231153.jpg, pic2/IMG_20200608_111614.jpg
#   lomiri-wallpapers-20.04: Fossa_by_Jasper_Roks.jpg
#   lomiri-wallpapers-16.04: Bridge_by_Sander_Klootwijk.jpg, Dragonfly_by_Bolly.jpg,
#     Picture_0B_by_freespace.jpg, Picture_1A_by_freespace.jpg, Wine_by_Jakkub_Mede.jpg,
#     aitzgorri_by_Aitzol_Berasategi.jpg, analogpattern_by_Peter_Nerlich.jpg,
#     free_by_Peter_Nerlich.jpg, friends_by_Aitzol_Berasategi.jpg,
#     greentock_by_Peter_Nerlich.jpg, life_by_Aitzol_Berasategi.jpg,
#     picosdeeuropa_by_Aitzol_Berasategi.jpg, seeding_by_Clements_Engelhardt.jpg,
#     sunset_by_Aitzol_Berasategi.jpg, umang_by_Abhishek_Mudgal.jpg
#   ukui-wallpapers: the-mouse.jpg, string.jpg, Kleiber_by_Lukas_Baubkus.jpg
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${1:-} == --one ]]; then
  # Worker: one file; prints one tab-separated row.
  build=$2 f=$3 work=$4
  tool=$build/tools/cjpeg-mod
  ssim=$build/bench/picture-ssim
  quality=${QUALITY:-67}
  name=$(basename "$f")
  cache=${CACHE:-$work/cache}
  mkdir -p "$cache"
  w=$work/$name.d
  mkdir -p "$w"
  jpegtran -copy none "$f" > "$w/in.jpg"
  djpeg -ppm "$w/in.jpg" > "$w/src.ppm"
  read -r pw ph < <(head -c 64 "$w/src.ppm" | tr -s ' \n' ' ' | cut -d' ' -f2,3)
  mp=$(awk "BEGIN{print $pw * $ph / 1e6}")
  read -r -a extra_args <<< "${CJPEG_MOD_ARGS:-}"
  "$tool" -optimize -quant-baseline -quality "$quality" -sample 1x1 -quant-table 3 "${extra_args[@]}" "$w/in.jpg" > "$w/ours.jpg"
  ob=$(stat -c %s "$w/ours.jpg")
  os=$("$ssim" "$w/src.ppm" "$w/ours.jpg" | cut -d' ' -f1)

  # encode REF Q OUT
  encode() {
    case $1 in
      sharp) node "$here/sharp_jpeg.js" "$w/src.ppm" "$3" "$2" "${SHARP_MODE:-}" ;;
      turbo) cjpeg -optimize -quality "$2" "$w/src.ppm" > "$3" ;;
    esac
  }
  # measure REF Q METRIC: prints "bytes value" (cached).
  measure() {
    local key="$cache/$name.$1${SHARP_MODE:+-$SHARP_MODE}.$2.$3"
    if [[ ! -s $key ]]; then
      encode "$1" "$2" "$w/ref.jpg"
      local v
      if [[ $3 == ssim ]]; then v=$("$ssim" "$w/src.ppm" "$w/ref.jpg" | cut -d' ' -f1)
      else v=$(butteraugli "$w/in.jpg" "$w/ref.jpg"); fi
      echo "$(stat -c %s "$w/ref.jpg") $v" > "$key.$$"
      mv "$key.$$" "$key"
    fi
    cat "$key"
  }
  # match REF METRIC TARGET START: walks the quality from START until the
  # metric brackets TARGET; prints "quality bytes" interpolated at TARGET.
  # SSIM grows with quality, the distance falls.
  match() {
    local ref=$1 metric=$2 target=$3 q=$4 sign=1
    [[ $metric == ba ]] && sign=-1
    local b v b2 v2 q2 step
    read -r b v < <(measure "$ref" "$q" "$metric")
    if awk "BEGIN{exit !($sign * ($v - $target) < 0)}"; then step=1; else step=-1; fi
    while :; do
      q2=$((q + step))
      if ((q2 < 1 || q2 > 100)); then echo "$q $b"; return; fi
      read -r b2 v2 < <(measure "$ref" "$q2" "$metric")
      if awk "BEGIN{exit !(($v - $target) * ($v2 - $target) <= 0)}"; then break; fi
      q=$q2 b=$b2 v=$v2
    done
    awk "BEGIN{ d = $v2 - $v; t = (d == 0) ? 0 : ($target - $v) / d; printf \"%.2f %.0f\\n\", $q + t * ($q2 - $q), $b + t * ($b2 - $b) }"
  }
  read -r sq sb < <(match sharp ssim "$os" "${SHARP_START:-72}")
  read -r tq tb < <(match turbo ssim "$os" "${TURBO_START:-62}")
  ba="- - - - -"
  if awk "BEGIN{exit !($mp <= ${BA_MAX_MP:-6.5})}"; then
    ob_d=$(butteraugli "$w/in.jpg" "$w/ours.jpg")
    read -r bq bb < <(match sharp ba "$ob_d" "$(printf '%.0f' "$sq")")
    read -r btq btb < <(match turbo ba "$ob_d" "$(printf '%.0f' "$tq")")
    ba="$ob_d $bq $bb $btq $btb"
  fi
  # cpu_ms CMD: median CPU time (user + system) in ms over TIME_RUNS runs.
  cpu_ms() {
    local runs=${TIME_RUNS:-3} i
    for ((i = 0; i < runs; i++)); do
      /usr/bin/time -o "$w/time" -f '%U %S' bash -c "$1" > /dev/null 2>&1
      awk '{printf "%.0f\n", ($1 + $2) * 1000}' "$w/time"
    done | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'
  }
  if ((${TIME_RUNS:-3} > 0)); then
    t_ours=$(cpu_ms "'$tool' -optimize -quant-baseline -quality $quality -sample 1x1 -quant-table 3 ${CJPEG_MOD_ARGS:-} '$w/in.jpg'")
    t_route=$(cpu_ms "djpeg -ppm '$w/in.jpg' | cjpeg -optimize -quality $quality")
  else
    t_ours=0 t_route=1
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$mp" "$ob" "$os" "$sq $sb" "$tq $tb" "$ba" "$t_ours" "$t_route" ""
  rm -rf "$w"
  exit 0
fi

build=${1:?usage: jpeg_compare.sh BUILD_DIR [JPEG...]}
shift
build=$(cd "$build" && pwd)
if [[ $# -eq 0 ]]; then
  source "$here/corpus.sh"
  set -- "${PHOTOS[@]}"
fi
for f in "$@"; do [[ -r $f ]] || { echo "missing: $f" >&2; exit 1; }; done
if [[ ! -d $here/node_modules/sharp ]]; then
  echo "sharp is not installed: run (cd bench && npm ci)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export CACHE=${CACHE:-$work/cache}
# Rows also go to standard error as they finish, so that a long run shows progress.
printf '%s\0' "$@" | xargs -0 -P "${JOBS:-2}" -I{} "$0" --one "$build" {} "$work" | tee "$work/rows" >&2

# Keep the order of the arguments.
for f in "$@"; do grep -P "^\Q$(basename "$f")\E\t" "$work/rows"; done > "$work/sorted"
awk -F'\t' '
function median(a, n,   i, j, t) {
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return n == 0 ? "-" : (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2)
}
BEGIN {
  print "| file | MP | ours bytes | SSIM | sharp Q | sharp bytes | ours/sharp | turbo Q | turbo bytes | ours/turbo | butteraugli | sharp Q | ours/sharp | turbo Q | ours/turbo | ours ms | djpeg+cjpeg ms | time ratio |"
  print "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
}
{
  split($5, s, " "); split($6, t, " "); split($7, b, " ")
  rs = $3 / s[2]; rt = $3 / t[2]; tr = $8 / $9
  ARS[++ns] = rs; ART[ns] = rt; ATR[ns] = tr
  if (b[1] != "-") { bs = $3 / b[3]; bt = $3 / b[5]; ABS[++nb] = bs; ABT[nb] = bt; bcol = sprintf("%.3f | %.1f | %.3f | %.1f | %.3f", b[1], b[2], bs, b[4], bt) }
  else bcol = "- | - | - | - | -"
  printf "| %s | %.1f | %d | %.5f | %.1f | %d | %.3f | %.1f | %d | %.3f | %s | %d | %d | %.2f |\n", $1, $2, $3, $4, s[1], s[2], rs, t[1], t[2], rt, bcol, $8, $9, tr
}
END {
  printf "\nmedians over %d files: ours/sharp at equal SSIM %.3f, ours/turbo at equal SSIM %.3f, time ratio %.2f\n", ns, median(ARS, ns), median(ART, ns), median(ATR, ns)
  printf "at equal butteraugli (%d files): ours/sharp %s, ours/turbo %s\n", nb, (nb ? sprintf("%.3f", median(ABS, nb)) : "-"), (nb ? sprintf("%.3f", median(ABT, nb)) : "-")
}' "$work/sorted"
