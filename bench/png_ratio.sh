#!/usr/bin/env bash
# PNG recompression side by side: Debian's advpng -z -3 (/usr/bin/advpng, the
# reference) against ours (build/tools/advpng -z -3), file by file.
#
#   bench/png_ratio.sh fetch DIR     copy the corpus below into DIR
#   bench/png_ratio.sh DIR [BUILD]   run on every *.png in DIR
#
# Prints per file: input bytes, bytes and times of both (wall seconds and CPU
# seconds, user + system), and whether our result decodes to the same pixels
# (png-pixels-equal, libspng); then totals and medians. Every file is copied
# first, the inputs are never changed. Run it on a quiet machine: the times are
# whole-command times from /usr/bin/time.
#
# The corpus: 26 PNGs from Debian 12 packages (apt-get install the package,
# the file is at the path given):
#   ukui-wallpapers      /usr/share/backgrounds/goldfish.png (3640x2400 RGBA photo)
#                        /usr/share/backgrounds/desert.png (3640x2400 RGBA, flat)
#   nodejs               /usr/share/doc/nodejs/contributing/doc_img/{scatter-plot,
#                        compare-boxplot,youtube-stream-analytics,youtube-stream-share,
#                        youtube-stream-status}.png, /usr/share/doc/nodejs/osx_installer_logo.png
#   valgrind             /usr/share/doc/valgrind/html/images/dh-tree.png
#   gnupg                /usr/share/info/gnupg-module-overview.png (16-bit RGBA),
#                        /usr/share/info/gnupg-card-architecture.png (4-bit palette)
#   python3-pip          /usr/share/doc/python3-pip/html/topics/deps.png
#   forensics-samples-files /usr/share/forensics-samples/original-files/pic2/d-debian.png,
#                        /usr/share/forensics-samples/original-files/pic1/debian_logo.png
#   libpng-dev           /usr/share/doc/libpng-dev/examples/pngtest.png (interlaced)
#   cmake-data           /usr/share/cmake-3.25/Templates/Windows/{SplashScreen,Logo}.png
#   adwaita-icon-theme   /usr/share/icons/Adwaita/512x512/mimetypes/x-office-spreadsheet.png,
#                        .../512x512/places/network-server.png,
#                        .../512x512/mimetypes/application-x-executable.png,
#                        .../256x256/status/user-trash-full.png,
#                        .../48x48/legacy/{edit-find-replace,zoom-in,preferences-system-privacy}.png
#   chromium             /usr/share/icons/hicolor/128x128/apps/chromium.png
#   vim-common           /usr/share/icons/hicolor/48x48/apps/gvim.png
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

corpus=(
  /usr/share/backgrounds/goldfish.png
  /usr/share/backgrounds/desert.png
  /usr/share/doc/nodejs/contributing/doc_img/scatter-plot.png
  /usr/share/doc/nodejs/contributing/doc_img/compare-boxplot.png
  /usr/share/doc/nodejs/contributing/doc_img/youtube-stream-analytics.png
  /usr/share/doc/nodejs/contributing/doc_img/youtube-stream-share.png
  /usr/share/doc/nodejs/contributing/doc_img/youtube-stream-status.png
  /usr/share/doc/nodejs/osx_installer_logo.png
  /usr/share/doc/valgrind/html/images/dh-tree.png
  /usr/share/info/gnupg-module-overview.png
  /usr/share/info/gnupg-card-architecture.png
  /usr/share/doc/python3-pip/html/topics/deps.png
  /usr/share/forensics-samples/original-files/pic2/d-debian.png
  /usr/share/forensics-samples/original-files/pic1/debian_logo.png
  /usr/share/doc/libpng-dev/examples/pngtest.png
  /usr/share/cmake-3.25/Templates/Windows/SplashScreen.png
  /usr/share/cmake-3.25/Templates/Windows/Logo.png
  /usr/share/icons/Adwaita/512x512/mimetypes/x-office-spreadsheet.png
  /usr/share/icons/Adwaita/512x512/places/network-server.png
  /usr/share/icons/Adwaita/512x512/mimetypes/application-x-executable.png
  /usr/share/icons/Adwaita/256x256/status/user-trash-full.png
  /usr/share/icons/Adwaita/48x48/legacy/edit-find-replace.png
  /usr/share/icons/Adwaita/48x48/legacy/zoom-in.png
  /usr/share/icons/Adwaita/48x48/legacy/preferences-system-privacy.png
  /usr/share/icons/hicolor/128x128/apps/chromium.png
  /usr/share/icons/hicolor/48x48/apps/gvim.png
)

if [[ "${1:-}" == fetch ]]; then
  dir=${2:?usage: png_ratio.sh fetch DIR}
  mkdir -p "$dir"
  for f in "${corpus[@]}"; do
    # Names stay unique: the package folder's last part goes in front.
    cp "$f" "$dir/$(basename "$(dirname "$f")")-$(basename "$f")"
  done
  echo "${#corpus[@]} files in $dir"
  exit 0
fi

dir=${1:?usage: png_ratio.sh DIR [BUILD]}
build=${2:-$root/build}
ours=$build/tools/advpng
ref=/usr/bin/advpng
same=$build/bench/png-pixels-equal
for t in "$ours" "$ref" "$same"; do [[ -x "$t" ]] || { echo "missing $t" >&2; exit 1; }; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run TOOL FILE: prints "wall cpu" of TOOL -z -3 FILE.
run() {
  /usr/bin/time -f '%e %U %S' -o "$work/time" "$1" -z -3 "$2" >/dev/null
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/time"
}

printf '%-44s %10s %10s %10s %7s %7s %7s %7s %6s %s\n' file input advpng-z3 ours ours/ref \
  ref-s ours-s ref-cpu ours-cpu pixels
rows=$work/rows
: >"$rows"
for f in "$dir"/*.png; do
  name=$(basename "$f")
  in=$(stat -c %s "$f")
  cp "$f" "$work/ref.png"
  cp "$f" "$work/ours.png"
  read -r ref_wall ref_cpu < <(run "$ref" "$work/ref.png")
  read -r our_wall our_cpu < <(run "$ours" "$work/ours.png")
  ref_bytes=$(stat -c %s "$work/ref.png")
  our_bytes=$(stat -c %s "$work/ours.png")
  if "$same" "$f" "$work/ours.png"; then pixels=same; else pixels=DIFFERENT; fi
  echo "$name $in $ref_bytes $our_bytes $ref_wall $our_wall $ref_cpu $our_cpu $pixels" >>"$rows"
  printf '%-44s %10d %10d %10d %7.3f %7.2f %7.2f %7.2f %7.2f %s\n' "$name" "$in" "$ref_bytes" \
    "$our_bytes" "$(echo "$our_bytes / $ref_bytes" | bc -l)" "$ref_wall" "$our_wall" "$ref_cpu" \
    "$our_cpu" "$pixels"
done

awk '
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { n++; tin += $2; tref += $3; tour += $4; rw += $5; ow += $6; rc += $7; oc += $8
    ratio[n] = $4 / $3; cpu[n] = ($8 > 0 ? $7 / $8 : 0); if ($9 != "same") bad++ }
  END {
    printf "\nfiles %d, pixels differ in %d\n", n, bad
    printf "total bytes: input %d, advpng -z -3 %d, ours %d (ours/advpng %.4f)\n", tin, tref, tour, tour / tref
    printf "total time: advpng -z -3 %.2f s wall, %.2f s CPU; ours %.2f s wall, %.2f s CPU\n", rw, rc, ow, oc
    printf "time ratio advpng/ours: wall %.2fx, CPU %.2fx\n", rw / ow, rc / oc
    printf "median per file: bytes ours/advpng %.4f, CPU advpng/ours %.2fx\n", median(ratio, n), median(cpu, n)
  }' "$rows"
