#!/usr/bin/env bash
# A whole batch of JPEG, PNG and GIF files through our engine and through sharp,
# and the same batch through our lossless mode.
#
#   bench/batch_compare.sh fetch DIR     copy the corpus below into DIR
#   bench/batch_compare.sh DIR [BUILD]   run on every .jpg, .png and .gif in DIR
#
# Three runs, each into a fresh output folder, each timed as a whole command with
# its children (/usr/bin/time: wall, user and system seconds):
#   ours      BUILD/shrink --json -o OUT -j JOBS DIR (the server's engine and
#             defaults)
#   sharp     node bench/sharp_batch.js DIR OUT JOBS: sharp from npm,
#             JOBS files at a time (JPEG mozjpeg: true at its default quality,
#             PNG palette: true, compressionLevel: 9, effort: 10, GIF with its
#             defaults); needs `npm ci` (or `npm ci --ignore-scripts`) in
#             bench first
#   lossless  BUILD/shrink --lossless --json -o OUT -j JOBS DIR
# JOBS defaults to 2. Prints a row per file, then per format and in total: files,
# input bytes, output bytes (a file for which nothing was written counts with its
# input's bytes: the user keeps the original), output / input, files whose
# written result is larger than the input ("grew") and files without a result
# ("refused": ours reports them not smaller or failed; sharp failed on them).
# Last, every file in our two output folders is checked against its input: none
# may be larger. The inputs are never changed (the commands read them; every
# output goes to a temporary folder, removed at the end; KEEP=1 keeps it).
# Run it on a quiet machine, under nice on a shared one: bytes do not depend on
# the load, times do.
#
# The corpus (64 files) comes from Debian 12 packages (apt-get install the
# package, the file is at the path given; scripts/packages.txt lists them all):
#   25 JPEGs: the photographs of bench/jpeg_compare.sh's header
#     (forensics-samples-files, lomiri-wallpapers-20.04, lomiri-wallpapers-16.04,
#     ukui-wallpapers); IMG_1054.JPG is copied as IMG_1054.jpg
#   26 PNGs: the files of bench/png_ratio.sh's header, named as its fetch
#     names them (the folder's last part, a dash, the file's name)
#   13 GIFs (single frame, palette):
#     libtk8.6       /usr/share/tcltk/tk8.6/images/{logoLarge,logoMed,logo100,
#                    pwrdLogo200,tai-ku}.gif
#     libxslt1-dev   /usr/share/doc/libxslt1-dev/html/{contexts,processing,templates,
#                    stylesheet,node,Libxslt-Logo-180x168}.gif
#     cmake-data     /usr/share/doc/cmake-data/CMakeLogo.gif
#     cscope         /usr/share/doc/cscope/contrib/webcscope/icons/bomb.gif
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

source "$here/corpus.sh"
jpegs=("${PHOTOS[@]}")
gifs=("${GIFS[@]}")

if [[ ${1:-} == fetch ]]; then
  dir=${2:?usage: batch_compare.sh fetch DIR}
  mkdir -p "$dir"
  for f in "${jpegs[@]}" "${gifs[@]}"; do
    [[ -r $f ]] || { echo "missing: $f (see the packages in the header)" >&2; exit 1; }
    n=$(basename "$f")
    cp "$f" "$dir/${n%.*}.$(tr '[:upper:]' '[:lower:]' <<< "${n##*.}")"
  done
  "$here/png_ratio.sh" fetch "$dir" > /dev/null
  echo "$(find "$dir" -maxdepth 1 -type f | wc -l) files, $(du -sb "$dir" | cut -f1) bytes in $dir"
  exit 0
fi

dir=${1:?usage: batch_compare.sh DIR [BUILD]}
dir=$(cd "$dir" && pwd)
build=$(cd "${2:-$root/build}" && pwd)
jobs=${JOBS:-2}
[[ -x $build/shrink ]] || { echo "$build/shrink is missing: scripts/build.sh build -- shrink" >&2; exit 1; }
if [[ ! -d $here/node_modules/sharp ]]; then
  echo "sharp is not installed: run (cd bench && npm ci)" >&2
  exit 1
fi
work=$(mktemp -d)
if [[ ${KEEP:-} == 1 ]]; then echo "output folders kept in $work" >&2; else trap 'rm -rf "$work"' EXIT; fi
name=$(basename "$dir")

# timed LABEL CMD...: runs CMD, standard output to $work/LABEL.out, standard error
# to $work/LABEL.err; "wall user system status" to $work/LABEL.time.
timed() {
  local label=$1 status=0
  shift
  /usr/bin/time -o "$work/$label.time" -f '%e %U %S' "$@" > "$work/$label.out" 2> "$work/$label.err" || status=$?
  # /usr/bin/time writes a line of its own before the figures when the command fails.
  echo "$(tail -1 "$work/$label.time") $status" > "$work/$label.time"
  echo "$label: $(cat "$work/$label.time") (wall user system exit status)" >&2
}
timed ours "$build/shrink" --json -q --cache-dir "$work/cache-ours" -o "$work/ours" -j "$jobs" "$dir"
timed sharp node "$here/sharp_batch.js" "$dir" "$work/sharp/$name" "$jobs"
timed lossless "$build/shrink" --lossless --json -q --cache-dir "$work/cache-lossless" -o "$work/lossless" -j "$jobs" "$dir"
for label in ours sharp lossless; do
  if [[ -s $work/$label.err ]]; then
    echo "--- $label, standard error:" >&2
    head -20 "$work/$label.err" >&2
  fi
done

python3 - "$dir" "$work" "$name" <<'EOF'
import json, os, statistics, sys

src, work, name = sys.argv[1:]
FORMATS = {".jpg": "JPEG", ".jpeg": "JPEG", ".png": "PNG", ".gif": "GIF"}
RUNS = ("ours", "sharp", "lossless")
files = sorted(f for f in os.listdir(src)
               if os.path.isfile(os.path.join(src, f)) and os.path.splitext(f)[1].lower() in FORMATS)

# shrink's status per input (its --json lines); sharp has none: a missing output is a failure.
status = {"ours": {}, "lossless": {}}
for run in status:
    with open(os.path.join(work, run + ".out")) as out:
        for line in out:
            if line.startswith("{"):
                r = json.loads(line)
                status[run][os.path.basename(r["path"])] = r["status"]

def result(run, f):
    """(bytes the user ends with, bytes written or None, status)"""
    size_in = os.path.getsize(os.path.join(src, f))
    out = os.path.join(work, run, name, f)
    written = os.path.getsize(out) if os.path.isfile(out) else None
    st = status[run].get(f, "missing") if run in status else ("written" if written is not None else "failed")
    if st not in ("compressed", "written"):
        return size_in, written, st
    return (written if written is not None else size_in), written, st

rows = []
for f in files:
    size_in = os.path.getsize(os.path.join(src, f))
    rows.append((f, FORMATS[os.path.splitext(f)[1].lower()], size_in, {run: result(run, f) for run in RUNS}))

def cell(size_in, r):
    kept, written, st = r
    if st in ("compressed", "written"):
        return "%d | %.3f" % (kept, kept / size_in)
    return "%s (%s) | -" % ("-" if written is None else str(written), st)

print("| file | format | input bytes | ours bytes | ours/input | sharp bytes | sharp/input | lossless bytes | lossless/input |")
print("|---|---|---|---|---|---|---|---|---|")
for f, fmt, size_in, r in rows:
    print("| %s | %s | %d | %s | %s | %s |" % (f, fmt, size_in, cell(size_in, r["ours"]), cell(size_in, r["sharp"]),
                                             cell(size_in, r["lossless"])))

print()
print("Per format (output bytes: a file without a result counts with its input's bytes):")
print()
print("| run | format | files | input bytes | output bytes | output/input | median output/input | grew | refused |")
print("|---|---|---|---|---|---|---|---|---|")
for run in RUNS:
    for fmt in ("JPEG", "PNG", "GIF", "all"):
        sel = [(size_in, r[run]) for f, k, size_in, r in rows if fmt in ("all", k)]
        if not sel:
            continue
        bytes_in = sum(s for s, _ in sel)
        bytes_out = sum(r[0] for _, r in sel)
        grew = sum(1 for s, r in sel if r[1] is not None and r[1] > s)
        refused = sum(1 for _, r in sel if r[2] not in ("compressed", "written"))
        med = statistics.median(r[0] / s for s, r in sel)
        label = "**all**" if fmt == "all" else fmt
        print("| %s | %s | %d | %d | %d | %.3f | %.3f | %d | %d |" % (run, label, len(sel), bytes_in, bytes_out,
                                                                  bytes_out / bytes_in, med, grew, refused))

print()
print("| run | wall s | user s | system s | CPU s | exit status |")
print("|---|---|---|---|---|---|")
for run in RUNS:
    with open(os.path.join(work, run + ".time")) as t:
        wall, user, system, code = t.read().split()
    print("| %s | %s | %s | %s | %.2f | %s |" % (run, wall, user, system, float(user) + float(system), code))

# No output folder of ours may hold a file larger than its original.
print()
larger, stray = [], []
for run in ("ours", "lossless"):
    top = os.path.join(work, run)
    for base, _, names in os.walk(top):
        for n in names:
            out = os.path.join(base, n)
            rel = os.path.relpath(out, os.path.join(top, name))
            orig = os.path.join(src, rel)
            if rel.startswith("..") or not os.path.isfile(orig):
                stray.append("%s: %s" % (run, os.path.relpath(out, top)))
            elif os.path.getsize(out) > os.path.getsize(orig):
                larger.append("%s: %s %d > %d" % (run, rel, os.path.getsize(out), os.path.getsize(orig)))
if larger or stray:
    for line in larger:
        print("LARGER than its input: " + line)
    for line in stray:
        print("file without an input: " + line)
    sys.exit(1)
print("our output folders (ours, lossless): no file larger than its input, none without an input")
EOF
