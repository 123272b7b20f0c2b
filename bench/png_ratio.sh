#!/usr/bin/env bash
# PNG recompression side by side: Debian's advpng -z -3 (/usr/bin/advpng, the
# reference) against ours (build/tools/advpng -z -3), file by file.
#
#   bench/png_ratio.sh fetch DIR         copy the corpus below into DIR
#   bench/png_ratio.sh fetch-large DIR   copy the three large wallpapers below into DIR
#   bench/png_ratio.sh quantise DIR OUT [BUILD]
#                                        the quantised files of the PNG route: each
#                                        *.png of DIR through pngquant-mod as the
#                                        adapter runs it, kept in OUT when quantised
#   bench/png_ratio.sh DIR [BUILD]       run on every *.png in DIR
#
# Prints per file: input bytes, bytes and times of both (wall seconds and CPU
# seconds, user + system), and whether our result decodes to the same pixels
# (png-pixels-equal, libspng); then totals and medians. Every file is copied
# first, the inputs are never changed. The times are whole-command times from
# /usr/bin/time; compare CPU times on a shared machine.
#
# Environment: RUNS=N runs our tool N times per file and takes the median CPU
# time (default 1); REF_RUNS=N likewise for Debian's, the slow reference
# (default 1: on a shared machine its time varies as much as ours); BEFORE_TOOLS=DIR
# adds the advpng of another tool directory (e.g. before a change) as a column,
# with its own median; ZOPFLI=1 adds zopflipng -m (Debian package zopfli) as a
# column (bytes and CPU seconds, one run) and a total, for the inputs of at most
# ZOPFLI_MAX bytes (default 200000: it takes minutes on a large picture).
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
# The large wallpapers (fetch-large), from ukui-wallpapers: calla.png (3700x2400),
# fluent-color.png (3640x2400), focal-ubuntukylin.png (3840x2400), all RGBA.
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

large=(
  /usr/share/backgrounds/calla.png
  /usr/share/backgrounds/fluent-color.png
  /usr/share/backgrounds/focal-ubuntukylin.png
)

if [[ "${1:-}" == fetch-large ]]; then
  dir=${2:?usage: png_ratio.sh fetch-large DIR}
  mkdir -p "$dir"
  for f in "${large[@]}"; do cp "$f" "$dir/$(basename "$(dirname "$f")")-$(basename "$f")"; done
  echo "${#large[@]} files in $dir"
  exit 0
fi

if [[ "${1:-}" == quantise ]]; then
  dir=${2:?usage: png_ratio.sh quantise DIR OUT [BUILD]}
  out=${3:?usage: png_ratio.sh quantise DIR OUT [BUILD]}
  quant=${4:-$root/build}/tools/pngquant-mod
  mkdir -p "$out"
  n=0
  for f in "$dir"/*.png; do
    if "$quant" "$f" "--output=$out/$(basename "$f")" --quality=10-98 -f 2>/dev/null; then
      n=$((n + 1))
    else
      rm -f "$out/$(basename "$f")"
    fi
  done
  echo "$n quantised files in $out"
  exit 0
fi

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
runs=${RUNS:-1}
ref_runs=${REF_RUNS:-1}
before=${BEFORE_TOOLS:+$BEFORE_TOOLS/advpng}
for t in "$ours" "$ref" "$same" $before; do [[ -x "$t" ]] || { echo "missing $t" >&2; exit 1; }; done
if [[ -n "${ZOPFLI:-}" ]]; then command -v zopflipng >/dev/null || { echo "missing zopflipng" >&2; exit 1; }; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run N TOOL ARGS... FILE: runs TOOL ARGS FILE N times, each on a fresh copy of
# FILE (the result stays in FILE); prints "wall cpu", the medians.
run() {
  local n=$1 i
  shift
  local file=${*: -1}
  cp "$file" "$work/orig"
  : >"$work/times"
  for ((i = 0; i < n; i++)); do
    cp "$work/orig" "$file"
    /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" >/dev/null
    awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$work/time" >>"$work/times"
  done
  sort -k2,2g "$work/times" | awk '{ w[NR] = $1; c[NR] = $2 } END { m = int((NR + 1) / 2); print w[m], c[m] }'
}

printf '%-44s %10s %10s %10s %7s %7s %7s %7s %7s %9s %6s' file input advpng-z3 ours ours/ref \
  ref-s ours-s ref-cpu ours-cpu cpu-ratio pixels
[[ -n "$before" ]] && printf ' %10s %10s' before before-cpu
[[ -n "${ZOPFLI:-}" ]] && printf ' %10s %8s %7s' zopflipng ours/zop zop-cpu
printf '\n'
rows=$work/rows
: >"$rows"
for f in "$dir"/*.png; do
  name=$(basename "$f")
  in=$(stat -c %s "$f")
  cp "$f" "$work/ref.png"
  cp "$f" "$work/ours.png"
  read -r ref_wall ref_cpu < <(run "$ref_runs" "$ref" -z -3 "$work/ref.png")
  read -r our_wall our_cpu < <(run "$runs" "$ours" -z -3 "$work/ours.png")
  ref_bytes=$(stat -c %s "$work/ref.png")
  our_bytes=$(stat -c %s "$work/ours.png")
  if "$same" "$f" "$work/ours.png"; then pixels=same; else pixels=DIFFERENT; fi
  before_bytes=0 before_cpu=0 zop_bytes=0 zop_cpu=0
  if [[ -n "$before" ]]; then
    cp "$f" "$work/before.png"
    read -r _ before_cpu < <(run "$runs" "$before" -z -3 "$work/before.png")
    before_bytes=$(stat -c %s "$work/before.png")
  fi
  if [[ -n "${ZOPFLI:-}" ]] && ((in <= ${ZOPFLI_MAX:-200000})); then
    cp "$f" "$work/zop.png"  # run() restores its last argument before the run
    read -r _ zop_cpu < <(run 1 zopflipng -m -y "$f" "$work/zop.png")
    zop_bytes=$(stat -c %s "$work/zop.png")
    # zopflipng keeps the input when it finds nothing smaller.
    ((zop_bytes <= in)) || zop_bytes=$in
  fi
  echo "$name $in $ref_bytes $our_bytes $ref_wall $our_wall $ref_cpu $our_cpu $pixels $before_bytes $before_cpu $zop_bytes $zop_cpu" >>"$rows"
  printf '%-44s %10d %10d %10d %7.3f %7.2f %7.2f %7.2f %7.2f %9.3f %6s' "$name" "$in" "$ref_bytes" \
    "$our_bytes" "$(echo "$our_bytes / $ref_bytes" | bc -l)" "$ref_wall" "$our_wall" "$ref_cpu" \
    "$our_cpu" "$(echo "$our_cpu / ($ref_cpu + 0.0001)" | bc -l)" "$pixels"
  [[ -n "$before" ]] && printf ' %10d %10.2f' "$before_bytes" "$before_cpu"
  if [[ -n "${ZOPFLI:-}" ]]; then
    if ((zop_bytes > 0)); then
      printf ' %10d %8.4f %7.2f' "$zop_bytes" "$(echo "$our_bytes / $zop_bytes" | bc -l)" "$zop_cpu"
    else
      printf ' %10s %8s %7s' - - -
    fi
  fi
  printf '\n'
done

awk '
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { n++; tin += $2; tref += $3; tour += $4; rw += $5; ow += $6; rc += $7; oc += $8
    ratio[n] = $4 / $3; cpu[n] = ($8 > 0 ? $7 / $8 : 0); if ($9 != "same") bad++
    tb += $10; bc += $11; if ($12 > 0) { tz += $12; zo += $4; zr += $3; zn++; zc += $13; zoc += $8; zrc += $7 }
    if ($2 > 100000) { big++; bref += $7; bour += $8; r = ($7 > 0 ? $8 / $7 : 0); if (r > worst) { worst = r; wname = $1 } } }
  END {
    printf "\nfiles %d, pixels differ in %d\n", n, bad
    printf "total bytes: input %d, advpng -z -3 %d, ours %d (ours/advpng %.4f)\n", tin, tref, tour, tour / tref
    printf "total time: advpng -z -3 %.2f s wall, %.2f s CPU; ours %.2f s wall, %.2f s CPU\n", rw, rc, ow, oc
    printf "time ratio advpng/ours: wall %.2fx, CPU %.2fx (ours/advpng CPU %.3f)\n", rw / ow, rc / oc, oc / rc
    printf "median per file: bytes ours/advpng %.4f, CPU advpng/ours %.2fx\n", median(ratio, n), median(cpu, n)
    if (big) printf "inputs over 100 KB (%d): CPU ours/advpng %.3f in total, worst file %.3f (%s)\n", big, bour / bref, worst, wname
    if (tb) printf "before: total bytes %d (ours/before %.4f), CPU %.2f s (ours/before %.3f)\n", tb, tour / tb, bc, oc / bc
    if (tz) printf "zopflipng -m, on %d files: total bytes %d; ours %d (ours/zopflipng %.4f); advpng -z -3 %d (%.4f)\n", zn, tz, zo, zo / tz, zr, zr / tz
    if (tz) printf "  CPU on those files: zopflipng -m %.2f s, ours %.2f s (%.3f of it), advpng -z -3 %.2f s\n", zc, zoc, zoc / (zc + 0.0001), zrc
  }' "$rows"
