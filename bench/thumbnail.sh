#!/usr/bin/env bash
# Whole-command benchmarks of thumbnails and the scaled JPEG re-encoder, side by
# side with the reference tools, in one run:
#   bench/thumbnail.sh [BUILD_DIR] [RUNS]
# Needs thumbnail-cli built in BUILD_DIR (default: build), hyperfine, vipsthumbnail
# (libvips-tools), djpeg/cjpeg/jpegtran (libjpeg-turbo-progs) and, for the camera
# photos, forensics-samples-files. Pictures are generated into a temporary folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-15}
cli="$build/bench/thumbnail-cli"
[[ -x $cli ]] || { echo "build thumbnail-cli first: cmake --build $build --target thumbnail-cli" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
samples=/usr/share/forensics-samples/original-files

echo "== pictures"
"$cli" synth 4000 3000 p12.ppm 2
cjpeg -quality 90 -outfile base12.jpg p12.ppm
"$cli" synth 4700 3128 p15.ppm 3
cjpeg -quality 90 -progressive -outfile prog15.jpg p15.ppm
"$cli" synth 6000 4000 p24.ppm 1
cjpeg -quality 92 -outfile base24.jpg p24.ppm
rm -f p12.ppm p15.ppm p24.ppm
if [[ -d $samples ]]; then
  # Phone photos with the EXIF segment (and its preview) removed.
  jpegtran -copy none -outfile phone12-noexif.jpg "$samples/pic2/IMG_20200124_231153.jpg"
  jpegtran -copy none -outfile phone12p-noexif.jpg "$samples/pic2/IMG_20200608_111614.jpg"
  cp "$samples/pic1/IMG_20200827_231612.jpg" camera12.jpg
fi
ls -l ./*.jpg

bench() {  # name, commands...
  local name=$1
  shift
  echo
  echo "== $name"
  hyperfine -N -w 2 -r "$runs" --export-json "$name.json" "$@" | grep -E 'Benchmark|Time|±|faster' || true
  python3 - "$name.json" <<'EOF'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print("median %8.1f ms  user %6.1f ms  sys %6.1f ms  %s" % (r["median"] * 1e3, r["user"] * 1e3, r["system"] * 1e3, r["command"]))
EOF
}

base=("$cli thumb base12.jpg t.png" "vipsthumbnail base12.jpg -s 120 -o tv.png")
prog=("$cli thumb prog15.jpg t.png" "vipsthumbnail prog15.jpg -s 120 -o tv.png")
if [[ -f phone12-noexif.jpg ]]; then
  base+=("$cli thumb phone12-noexif.jpg t.png" "vipsthumbnail phone12-noexif.jpg -s 120 -o tv.png")
  prog+=("$cli thumb phone12p-noexif.jpg t.png" "vipsthumbnail phone12p-noexif.jpg -s 120 -o tv.png")
fi
bench baseline-noexif "${base[@]}" "djpeg -scale 1/8 -outfile d.ppm base12.jpg"
bench progressive "${prog[@]}" "djpeg -scale 1/8 -outfile d.ppm prog15.jpg"

if [[ -f camera12.jpg ]]; then
  bench camera-preview "$cli thumb camera12.jpg t.png" "vipsthumbnail camera12.jpg -s 120 -o tv.png"
fi

bench resize24-half-q100 \
  "$cli resize base24.jpg r.jpg 3000 2000" \
  "sh -c 'djpeg base24.jpg | cjpeg -quality 100 > r2.jpg'" \
  "sh -c 'djpeg -scale 1/2 base24.jpg | cjpeg -quality 100 > r3.jpg'"

echo
echo "== peak memory (maximum resident set size)"
peak() {
  local kb
  kb=$( { /usr/bin/time -v "$@" >/dev/null; } 2>&1 | awk -F': ' '/Maximum resident/ {print $2}')
  printf '%8d KiB  %s\n' "$kb" "$*"
}
peak "$cli" resize base24.jpg r.jpg 3000 2000
peak sh -c 'djpeg base24.jpg | cjpeg -quality 100 > r2.jpg'
peak djpeg -outfile full.ppm base24.jpg
echo "   (full-size decode pixel buffer of base24.jpg: $((6000 * 4000 * 3 / 1024)) KiB; a quarter: $((6000 * 4000 * 3 / 4096)) KiB)"
"$cli" synth 5120 5120 limit.ppm 4
cjpeg -quality 90 -outfile limit.jpg limit.ppm
cjpeg -quality 90 -progressive -outfile limitp.jpg limit.ppm
"$cli" pngsynth 5120 5120 limit.png 4
rm -f limit.ppm full.ppm
peak "$cli" thumb limit.jpg t.png
peak "$cli" thumb limitp.jpg t.png
peak "$cli" thumb limit.png t.png
