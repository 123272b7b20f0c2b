#include "img/dimensions.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "exif/exif.h"
#include "img/formats.h"
#include "img/jpg_meta.h"
#include "pixel/orient.h"

namespace core::img {
namespace {

PictureSize FromConfig(const DecodeConfigResult& probe, int orientation) {
  PictureSize out;
  if (probe.err) {
    out.err = probe.err;
    return out;
  }
  out.stored = {probe.config.width, probe.config.height};
  out.orientation = probe.format == "jpeg" ? orientation : 1;
  out.shown = ShownSize(out.stored, out.orientation);
  return out;
}

// a * b / c rounded to the nearest integer, at least 1. a, b and c are
// dimensions (below 2^31), so the product fits.
std::int64_t ScaledSide(std::int64_t a, std::int64_t b, std::int64_t c) {
  return std::max<std::int64_t>(1, (2 * a * b + c) / (2 * c));
}

std::uint32_t Le(std::span<const std::uint8_t> b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return v;
}

// The canvas size of a WebP file (our WebP results), from its first chunk:
// VP8X (extended), VP8L (lossless) or VP8 (lossy key frame). The decoders do
// not read WebP; the sizes are all this needs. Longest header read: 30 bytes.
bool WebpSize(std::span<const std::uint8_t> b, Size* out) {
  auto is = [&](std::size_t at, std::string_view tag) {
    return b.size() >= at + tag.size() &&
           std::equal(tag.begin(), tag.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  };
  if (!LooksLikeWebp({reinterpret_cast<const char*>(b.data()), b.size()})) return false;
  if (is(12, "VP8X") && b.size() >= 30) {
    *out = {1 + std::int64_t{Le(b, 24, 3)}, 1 + std::int64_t{Le(b, 27, 3)}};
    return true;
  }
  if (is(12, "VP8L") && b.size() >= 25 && b[20] == 0x2F) {
    const std::uint32_t v = Le(b, 21, 4);
    *out = {1 + std::int64_t{v & 0x3FFF}, 1 + std::int64_t{v >> 14 & 0x3FFF}};
    return true;
  }
  if (is(12, "VP8 ") && b.size() >= 30 && b[23] == 0x9D && b[24] == 0x01 && b[25] == 0x2A) {
    *out = {std::int64_t{Le(b, 26, 2) & 0x3FFF}, std::int64_t{Le(b, 28, 2) & 0x3FFF}};
    return out->width > 0 && out->height > 0;
  }
  return false;
}

// The size-only answer for a WebP file; nullopt for anything else.
std::optional<PictureSize> WebpPicture(std::span<const std::uint8_t> head) {
  Size size;
  if (!WebpSize(head, &size)) return std::nullopt;
  PictureSize out;
  out.stored = out.shown = size;
  return out;
}

// How much of a file the probe reads at first: a phone's EXIF segment with its
// preview (up to 64 KiB) and the frame header behind it.
constexpr std::uint64_t kProbeHead = 96 * 1024;

}  // namespace

int ReadJpegOrientation(io::ReadSeeker& r) {
  auto [chunks, err] = ParseJPGChunksFromReader(r);
  (void)err;  // the segments read before a damaged one still count
  JPGChunkPtr segment = chunks.GetExif();
  if (!segment) return 1;
  io::BytesReader block(segment->Data());
  auto [x, xerr] = exif::Decode(block);
  (void)xerr;  // a damaged sub-directory does not hide IFD0
  if (!x) return 1;
  auto [tag, terr] = x->Get("Orientation");
  if (terr) return 1;
  auto [value, verr] = tag.Int(0);
  if (verr || value < 1 || value > 8) return 1;
  return static_cast<int>(value);
}

PictureSize ProbePictureSize(const std::string& path, FileSystem& fs) {
  // One read of the file's head answers for nearly every file: the header of a
  // PNG or GIF, and a JPEG's segments up to its frame header (EXIF included).
  // Only when that is not enough is the file read again, as far as needed.
  auto [file, oerr] = fs.OpenRandomAccess(path);
  if (oerr) return {.err = oerr};
  std::vector<std::uint8_t> head(std::min<std::uint64_t>(file->Size(), kProbeHead));
  auto [n, rerr] = file->ReadAt({reinterpret_cast<char*>(head.data()), head.size()}, 0);
  if (rerr) return {.err = rerr};
  head.resize(n);
  file.reset();
  PictureSize fromHead = ProbePictureSizeBytes(head);
  if (!fromHead.err || n < kProbeHead || fromHead.err == ErrUnknownFormat) return fromHead;
  DecodeConfigResult probe = readDecodeConfig(path, fs);
  int orientation = 1;
  if (!probe.err && probe.format == "jpeg") {
    if (auto [reader, err] = io::FileReader::Open(path, fs); !err) {
      orientation = ReadJpegOrientation(*reader);
    }
  }
  return FromConfig(probe, orientation);
}

PictureSize ProbePictureSizeBytes(std::span<const std::uint8_t> bytes) {
  DecodeConfigResult probe = DecodeConfigBytes(bytes);
  if (probe.err == ErrUnknownFormat) {
    if (auto webp = WebpPicture(bytes)) return *webp;
  }
  int orientation = 1;
  if (!probe.err && probe.format == "jpeg") {
    io::BytesReader r(bytes);
    orientation = ReadJpegOrientation(r);
  }
  return FromConfig(probe, orientation);
}

Size ShownSize(Size stored, int orientation) {
  if (SwapsSides(orientation)) std::swap(stored.width, stored.height);
  return stored;
}

Size FitStoredInBox(Size stored, int orientation, std::uint64_t max_width,
                    std::uint64_t max_height) {
  const Size shown = ShownSize(stored, orientation);
  if (shown.width <= 0 || shown.height <= 0) return stored;
  // An unbounded side, or a bound beyond any picture, does not limit.
  auto bound = [](std::uint64_t max, std::int64_t side) {
    return max == 0 || max >= static_cast<std::uint64_t>(side) ? side
                                                               : static_cast<std::int64_t>(max);
  };
  const std::int64_t bw = bound(max_width, shown.width);
  const std::int64_t bh = bound(max_height, shown.height);
  if (bw == shown.width && bh == shown.height) return stored;
  Size fit;
  // The side whose bound shrinks the picture more decides: compare bw / w with bh / h.
  if (bw * shown.height <= bh * shown.width) {
    fit = {bw, std::min(bh, ScaledSide(shown.height, bw, shown.width))};
  } else {
    fit = {std::min(bw, ScaledSide(shown.width, bh, shown.height)), bh};
  }
  return ShownSize(fit, orientation);  // back to the stored orientation
}

}  // namespace core::img
