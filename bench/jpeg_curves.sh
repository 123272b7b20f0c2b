#!/usr/bin/env bash
# Bytes at equal butteraugli distance along quality curves: cjpeg-mod at the
# JPEG adapter's settings against sharp (mozjpeg: true, 4:2:0 by default).
#
#   bench/jpeg_curves.sh BUILD_DIR [JPEG...]
#
# Every photograph is first cut losslessly to at most CROP pixels around its
# centre (jpegtran -copy none -crop, offsets on the 16-pixel grid; default
# 1600x1200, "0" keeps the whole picture) so that butteraugli stays
# affordable; that cut JPEG is the input of every encoder (sharp encodes its
# decoded pixels, djpeg -ppm). Each encoder makes a curve over its qualities
# (OURS_Q for cjpeg-mod, REF_Q for the reference); every point is measured
# with Debian's butteraugli (the picture's largest distance to the cut JPEG)
# and RGB-SSIM (mean over R, G and B, build/bench/picture-ssim). At a distance
# D, each curve's bytes are interpolated linearly between the two neighbouring
# points whose distances bracket D, on the curve's points that no other point
# beats on both bytes and distance (the largest distance is noisy: a higher
# quality may measure worse); ratio = ours / reference. Printed per
# photograph and as medians:
#   - at the distances DISTANCES (default 1 1.5 2 3);
#   - at the distance of our default quality DEFAULT_Q (67): our bytes there
#     against the reference's at that distance;
#   - at equal RGB-SSIM at DEFAULT_Q (the reference's bytes interpolated at our SSIM);
#   - our distance at DEFAULT_Q and our quality (interpolated) at distance 1 and
#     2, and per quality of OURS_Q the median of our distances, with the
#     qualities where that median crosses 1 and 2.
# A distance outside a curve's range gives "-" (never extrapolated), or "only
# ours" where the reference's best quality stays above it.
#
# Environment: JOBS (photographs in parallel, default 1), CACHE (a folder that
# keeps every measurement between runs: the reference's by photograph, crop and
# quality; ours by the result's checksum), CJPEG_MOD_ARGS
# (options added to cjpeg-mod's command line), SHARP_MODE (444 or
# 444-notrellis, as in jpeg_compare.sh), CROP, OURS_Q, REF_Q, DISTANCES, DEFAULT_Q.
# Needs `npm ci` in bench (sharp), butteraugli, libjpeg-turbo-progs, python3.
# The default corpus is the first eight photographs of the issue's set (see
# bench/jpeg_compare.sh for the packages): two phone photographs, a camera
# photograph and five wallpapers.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ours_q=${OURS_Q:-60 67 72 78 84 89 93 96}
ref_q=${REF_Q:-50 58 65 72 78 84 89 93 96 98}
crop=${CROP:-1600x1200}

if [[ ${1:-} == --one ]]; then
  # Worker: one photograph; prints "O|R name quality bytes distance ssim" rows.
  build=$2 f=$3 work=$4
  tool=$build/tools/cjpeg-mod
  ssim=$build/bench/picture-ssim
  name=$(basename "$f")
  w=$work/$name.d
  mkdir -p "$w" "$CACHE"
  read -r pw ph < <(rdjpgcom -verbose "$f" | sed -n 's/^JPEG image is \([0-9]*\)w \* \([0-9]*\)h.*/\1 \2/p')
  if [[ $crop == 0 ]]; then
    jpegtran -copy none "$f" > "$w/in.jpg"
  else
    cw=${crop%x*} ch=${crop#*x}
    ((cw > pw)) && cw=$pw
    ((ch > ph)) && ch=$ph
    x=$(((pw - cw) / 2 / 16 * 16)) y=$(((ph - ch) / 2 / 16 * 16))
    jpegtran -copy none -crop "${cw}x${ch}+${x}+${y}" "$f" > "$w/in.jpg"
  fi
  djpeg -ppm "$w/in.jpg" > "$w/src.ppm"
  read -r -a extra_args <<< "${CJPEG_MOD_ARGS:-}"
  # point KIND Q: prints "bytes distance ssim" (cached: ours by the result's
  # checksum, as encoding costs little beside the measures; the reference's by quality).
  point() {
    local key
    if [[ $1 == O ]]; then
      "$tool" -optimize -quant-baseline -quality "$2" -sample 1x1 -quant-table 3 "${extra_args[@]}" \
        "$w/in.jpg" > "$w/out.jpg"
      key="$CACHE/$name.$crop.ours-$(md5sum < "$w/out.jpg" | cut -c1-16)"
    else
      key="$CACHE/$name.$crop.sharp${SHARP_MODE:+-$SHARP_MODE}.$2"
      [[ -s $key ]] || node "$here/sharp_jpeg.js" "$w/src.ppm" "$w/out.jpg" "$2" "${SHARP_MODE:-}"
    fi
    if [[ ! -s $key ]]; then
      local d s
      d=$(butteraugli "$w/in.jpg" "$w/out.jpg")
      s=$("$ssim" "$w/src.ppm" "$w/out.jpg" | cut -d' ' -f1)
      echo "$(stat -c %s "$w/out.jpg") $d $s" > "$key.$$"
      mv "$key.$$" "$key"
    fi
    cat "$key"
  }
  for q in $ours_q; do echo "O $name $q $(point O "$q")"; done
  for q in $ref_q; do echo "R $name $q $(point R "$q")"; done
  rm -rf "$w"
  exit 0
fi

build=${1:?usage: jpeg_curves.sh BUILD_DIR [JPEG...]}
shift
build=$(cd "$build" && pwd)
if [[ $# -eq 0 ]]; then
  fs=/usr/share/forensics-samples/original-files
  bg=/usr/share/backgrounds
  set -- "$fs"/pic1/IMG-20191006-WA0002.jpg "$fs"/pic1/IMG_1054.JPG "$fs"/pic1/IMG_20200827_231612.jpg \
    "$bg"/Picture_1A_by_freespace.jpg "$bg"/free_by_Peter_Nerlich.jpg "$bg"/greentock_by_Peter_Nerlich.jpg \
    "$bg"/friends_by_Aitzol_Berasategi.jpg "$bg"/the-mouse.jpg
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
printf '%s\0' "$@" | xargs -0 -P "${JOBS:-1}" -I{} "$0" --one "$build" {} "$work" | tee "$work/rows" >&2
names=()
for f in "$@"; do names+=("$(basename "$f")"); done
python3 - "$work/rows" "${DISTANCES:-1 1.5 2 3}" "${DEFAULT_Q:-67}" "${names[@]}" <<'EOF'
import statistics
import sys

rows_path, distances, default_q, names = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
distances = [float(d) for d in distances.split()]
curves = {}
for line in open(rows_path):
    kind, name, q, b, d, s = line.split()
    curves.setdefault((kind, name), []).append((int(q), int(b), float(d), float(s)))
for c in curves.values():
    c.sort()


def frontier(curve):
    """The points no other point beats on both bytes and distance: the largest
    distance is noisy and not always falling with quality (a higher quality can
    measure worse), and an encoder that reaches a distance with fewer bytes at a
    lower quality needs no more than those bytes."""
    return [p for p in curve if not any(o[1] <= p[1] and o[2] < p[2] for o in curve if o is not p)]


def at(curve, col, target, want=1):
    """Interpolates column `want` (1 bytes, 0 quality) where column col
    (2 distance, 3 SSIM) crosses target, between neighbouring qualities."""
    for lo, hi in zip(curve, curve[1:]):
        a, b = lo[col], hi[col]
        if (a - target) * (b - target) <= 0 and a != b:
            t = (target - a) / (b - a)
            return lo[want] + t * (hi[want] - lo[want])
    return None


def fmt(v, f="%.3f"):
    return "-" if v is None else f % v


def med(vs):
    vs = [v for v in vs if v is not None]
    return (statistics.median(vs), len(vs)) if vs else (None, 0)


cols = [f"d={d:g}" for d in distances]
print(f"| file | {' | '.join(cols)} | at q{default_q}'s distance | at q{default_q}'s RGB-SSIM "
      f"| our distance at q{default_q} | our RGB-SSIM at q{default_q} | our q at d=1 | our q at d=2 |")
print("|---" * (len(cols) + 7) + "|")
ratios = {c: [] for c in cols + ["own", "ssim"]}
wins = {c: 0 for c in cols}
own_d, q1s, q2s = [], [], []
for name in names:
    o, r = curves.get(("O", name)), curves.get(("R", name))
    if not o or not r:
        continue
    cells = []
    for d, c in zip(distances, cols):
        ob, rb = at(frontier(o), 2, d), at(frontier(r), 2, d)
        v = ob / rb if ob and rb else None
        ratios[c].append(v)
        # Reached by us but by none of the reference's qualities.
        only_ours = ob is not None and rb is None and min(p[2] for p in r) > d
        wins[c] += only_ours
        cells.append("only ours" if only_ours else fmt(v))
    dq = next((p for p in o if p[0] == default_q), None)
    own = ssim = None
    if dq:
        rb = at(frontier(r), 2, dq[2])
        own = dq[1] / rb if rb else None
        rs = at(r, 3, dq[3])
        ssim = dq[1] / rs if rs else None
        own_d.append(dq[2])
    ratios["own"].append(own)
    ratios["ssim"].append(ssim)
    q1, q2 = at(frontier(o), 2, 1.0, 0), at(frontier(o), 2, 2.0, 0)
    q1s.append(q1)
    q2s.append(q2)
    print(f"| {name} | {' | '.join(cells)} | {fmt(own)} | {fmt(ssim)} | "
          f"{fmt(dq[2] if dq else None)} | {fmt(dq[3] if dq else None, '%.5f')} | "
          f"{fmt(q1, '%.1f')} | {fmt(q2, '%.1f')} |")
cells = []
for c in cols + ["own", "ssim"]:
    m, n = med(ratios[c])
    cells.append(f"**{fmt(m)}** ({n})")
m_d, _ = med(own_d)
m_q1, _ = med(q1s)
m_q2, _ = med(q2s)
print(f"| **median** (files) | {' | '.join(cells)} | {fmt(m_d)} | | {fmt(m_q1, '%.1f')} | "
      f"{fmt(m_q2, '%.1f')} |")
print("\n\"only ours\": a distance that no quality of the reference reaches (not in the medians); "
      "counting each as a file where we are smaller, the medians at " +
      ", ".join(f"{c} are {fmt(med(ratios[c] + [0.0] * wins[c])[0])} ({len(ratios[c]) - ratios[c].count(None) + wins[c]})"
                for c in cols))
smaller = sum(1 for v in ratios["own"] if v is not None and v <= 1.0)
print(f"\nsmaller than the reference at q{default_q}'s distance: {smaller} of "
      f"{sum(1 for v in ratios['own'] if v is not None)}; our distance at q{default_q}: median "
      f"{fmt(m_d)}, range {fmt(min(own_d) if own_d else None)}-{fmt(max(own_d) if own_d else None)}")
# The median of our distances per quality, and where it crosses 1 and 2.
qs = sorted({p[0] for (k, _), c in curves.items() if k == "O" for p in c})
median_curve = []
for q in qs:
    ds = [p[2] for (k, n), c in curves.items() if k == "O" and n in names for p in c if p[0] == q]
    median_curve.append((q, 0, statistics.median(ds), 0))
print("our median distance per quality: " +
      ", ".join(f"q{q} {d:.2f}" for q, _, d, _ in median_curve))
print(f"quality whose median distance is 1.0: {fmt(at(median_curve, 2, 1.0, 0), '%.1f')}; "
      f"2.0: {fmt(at(median_curve, 2, 2.0, 0), '%.1f')}")
EOF
