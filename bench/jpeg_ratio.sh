#!/usr/bin/env bash
# Bytes at equal quality: cjpeg-mod at the JPEG adapter's settings against the
# plain libjpeg-turbo encoder with the same table 3 and nothing else.
#
#   bench/jpeg_ratio.sh BUILD_DIR [JPEG...]
#
# For each photograph (metadata removed losslessly first, so only image data is
# compared): encode it with cjpeg-mod at quality 67; find the quality Q at which
#   djpeg -ppm | cjpeg -optimize -baseline -sample 1x1 -qtables T3 -quality Q
# reaches the same SSIM against the decoded original (SSIM over R, G and B, see
# picture_ssim.cc), interpolating size linearly in SSIM between the two
# neighbouring integer qualities; report cjpeg-mod's size / that size. Times are
# CPU times (user + system of five runs in a row, divided by five; the steadier
# figure when other work shares the machine), in milliseconds per megapixel:
# cjpeg-mod on the JPEG, and the plain route djpeg + cjpeg (cjpeg alone in brackets).
# CJPEG_MOD_ARGS adds options to cjpeg-mod's command line (e.g. "-no-rdo").
# BUTTERAUGLI=1 adds the butteraugli distance of both files at the matched point
# (slow on large pictures).
set -euo pipefail
build=${1:?usage: jpeg_ratio.sh BUILD_DIR [JPEG...]}
shift
tool=$build/tools/cjpeg-mod
ssim=$build/bench/picture-ssim
quality=${QUALITY:-67}
if [[ $# -eq 0 ]]; then
  # Phone and camera photographs (forensics-samples-files) and wallpaper
  # photographs (lomiri-wallpapers-20.04, ukui-wallpapers).
  set -- /usr/share/forensics-samples/original-files/pic1/IMG-20191006-WA0002.jpg \
         /usr/share/forensics-samples/original-files/pic1/IMG_1054.JPG \
         /usr/share/forensics-samples/original-files/pic1/IMG_20200827_231612.jpg \
         /usr/share/forensics-samples/original-files/pic2/IMG_20200124_231153.jpg \
         /usr/share/backgrounds/Fossa_by_Jasper_Roks.jpg \
         /usr/share/backgrounds/the-mouse.jpg
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
t3="16 16 16 18 25 37 56 85
16 17 20 27 34 40 53 75
16 20 24 31 43 62 91 135
18 27 31 40 53 74 106 156
25 34 43 53 69 94 131 189
37 40 62 74 94 124 169 238
56 53 91 106 131 169 226 311
85 75 135 156 189 238 311 418"
printf '%s\n%s\n' "$t3" "$t3" > "$work/t3.txt"  # one table for luminance, one for chrominance

# cpu_ms CMD...: CPU time (user + system) of one run, in ms, averaged over five runs.
cpu_ms() {
  /usr/bin/time -o "$work/time" -f '%U %S' bash -c 'for i in 1 2 3 4 5; do "$@" > /dev/null 2> /dev/null; done' cpu_ms "$@"
  awk '{printf "%.0f", ($1 + $2) * 1000 / 5}' "$work/time"
}
plain() { cjpeg -optimize -baseline -sample 1x1 -qtables "$work/t3.txt" -quality "$1" "$work/src.ppm"; }
read -r -a extra_args <<< "${CJPEG_MOD_ARGS:-}"
ours() { "$tool" -optimize -quant-baseline -quality "$quality" -sample 1x1 -quant-table 3 "${extra_args[@]}" "$work/in.jpg"; }

printf '| file | MP | cjpeg-mod bytes | SSIM | plain Q | plain bytes at that SSIM | ratio | cjpeg-mod ms/MP | plain ms/MP (cjpeg alone) |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
ratios=()
tratios=()
for f in "$@"; do
  jpegtran -copy none "$f" > "$work/in.jpg"
  djpeg -ppm "$work/in.jpg" > "$work/src.ppm"
  read -r w h < <(head -c 64 "$work/src.ppm" | tr -s ' \n' ' ' | cut -d' ' -f2,3)
  mp=$(echo "$w * $h / 1000000" | bc -l)
  ours > "$work/ours.jpg"
  ob=$(stat -c %s "$work/ours.jpg")
  os=$("$ssim" "$work/src.ppm" "$work/ours.jpg" | cut -d' ' -f1)
  # Walk down (or up) from the same quality until the SSIM brackets ours.
  q=$quality
  plain "$q" > "$work/p.jpg"
  pb=$(stat -c %s "$work/p.jpg"); ps=$("$ssim" "$work/src.ppm" "$work/p.jpg" | cut -d' ' -f1)
  step=-1
  if awk "BEGIN{exit !($ps < $os)}"; then step=1; fi
  while :; do
    q2=$((q + step))
    if (( q2 < 1 || q2 > 100 )); then break; fi
    plain "$q2" > "$work/p2.jpg"
    pb2=$(stat -c %s "$work/p2.jpg"); ps2=$("$ssim" "$work/src.ppm" "$work/p2.jpg" | cut -d' ' -f1)
    if awk "BEGIN{exit !(($ps - $os) * ($ps2 - $os) <= 0)}"; then break; fi
    q=$q2; pb=$pb2; ps=$ps2
  done
  # Interpolate the plain size at SSIM = ours between (ps, pb) and (ps2, pb2).
  match=$(awk "BEGIN{ d = $ps2 - $ps; t = (d == 0) ? 0 : ($os - $ps) / d; printf \"%.0f %.2f\", $pb + t * ($pb2 - $pb), $q + t * ($q2 - $q) }")
  mb=${match% *}; mq=${match#* }
  ratio=$(echo "$ob / $mb" | bc -l)
  tours=$(cpu_ms "$tool" -optimize -quant-baseline -quality "$quality" -sample 1x1 -quant-table 3 "${extra_args[@]}" "$work/in.jpg")
  tplain=$(cpu_ms cjpeg -optimize -baseline -sample 1x1 -qtables "$work/t3.txt" -quality "$quality" "$work/src.ppm")
  troute=$(( $(cpu_ms djpeg -ppm "$work/in.jpg") + tplain ))
  ratios+=("$ratio")
  tratios+=("$(echo "$tours / $troute" | bc -l)")
  extra=""
  if [[ ${BUTTERAUGLI:-0} == 1 ]]; then
    plain "$(printf '%.0f' "$mq")" > "$work/pm.jpg"
    bo=$(butteraugli "$work/src.ppm" "$work/ours.jpg" 2>/dev/null || echo "?")
    bp=$(butteraugli "$work/src.ppm" "$work/pm.jpg" 2>/dev/null || echo "?")
    extra=" butteraugli ours $bo, plain(Q$(printf '%.0f' "$mq")) $bp"
  fi
  printf '| %s | %.1f | %d | %.5f | %s | %d | %.4f | %.0f | %.0f (%.0f) |%s\n' "$(basename "$f")" "$mp" "$ob" "$os" "$mq" "$mb" \
    "$ratio" "$(echo "$tours / $mp" | bc -l)" "$(echo "$troute / $mp" | bc -l)" "$(echo "$tplain / $mp" | bc -l)" "$extra"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END{ if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2] + a[NR/2+1]) / 2 }'; }
printf '\nmedian size ratio: %.4f   median time ratio (cjpeg-mod / djpeg+cjpeg): %.2f\n' "$(median "${ratios[@]}")" "$(median "${tratios[@]}")"
