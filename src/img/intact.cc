#include "img/intact.h"

#include <zlib.h>

#include <cstring>

#include "base/strfmt.h"
#include "img/jpeg_structure.h"
#include "img/png_meta.h"

namespace core::img {

namespace {

using Bytes = std::span<const std::uint8_t>;

// The PNG format bounds a chunk's length at 2^31 - 1; anything above is damage.
constexpr std::uint32_t kMaxPngChunkLength = 0x7FFFFFFF;

Error damaged(std::string_view format, std::string_view what) {
  return Error::New(Sprintf("this %s is damaged: %s", format, what), ErrorKind::kInvalidData);
}

std::uint32_t be32(Bytes b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

bool isType(Bytes type, const char* name) { return std::memcmp(type.data(), name, 4) == 0; }

// Skips a GIF's data sub-blocks starting at `pos`; returns the position after the
// terminating empty block, or 0 when the blocks run past the end.
std::size_t skipSubBlocks(Bytes f, std::size_t pos) {
  while (pos < f.size()) {
    const std::size_t len = f[pos];
    if (len == 0) return pos + 1;
    pos += 1 + len;
  }
  return 0;
}

// The size of a colour table announced by a packed flags byte (0 when absent).
std::size_t colourTable(std::uint8_t packed) {
  return (packed & 0x80) != 0 ? 3 * (std::size_t{2} << (packed & 0x07)) : 0;
}

}  // namespace

Result<PictureShape> CheckPngIntact(Bytes f) {
  PictureShape shape;
  if (f.size() < kPNGSignature.size() ||
      std::memcmp(f.data(), kPNGSignature.data(), kPNGSignature.size()) != 0) {
    return {shape, damaged("PNG", "it does not start with the PNG signature")};
  }
  std::size_t pos = kPNGSignature.size();
  bool header = false;
  while (pos < f.size()) {
    if (f.size() - pos < 12) return {shape, damaged("PNG", "a chunk is cut short")};
    const std::uint32_t len = be32(f, pos);
    const Bytes type = f.subspan(pos + 4, 4);
    if (len > kMaxPngChunkLength || len > f.size() - pos - 12) {
      return {shape, damaged("PNG", "a chunk runs past the end of the file")};
    }
    // Critical chunks have an upper-case first letter; their CRC guards the
    // picture itself. Ancillary ones may be skipped by any decoder.
    if ((type[0] & 0x20) == 0) {
      const uLong crc = crc32(crc32(0L, Z_NULL, 0), f.data() + pos + 4, len + 4);
      if (crc != be32(f, pos + 8 + len)) {
        return {shape, damaged("PNG", Sprintf("the checksum of its %s chunk is wrong",
                                              std::string_view(
                                                  reinterpret_cast<const char*>(type.data()), 4)))};
      }
    }
    if (!header && !isType(type, "IHDR")) {
      return {shape, damaged("PNG", "it does not begin with a header chunk")};
    }
    header = true;
    if (isType(type, "acTL")) shape.animated_png = true;
    if (isType(type, "IEND")) {
      shape.trailing = f.size() - pos - 12 - len;
      return {shape, {}};
    }
    pos += 12 + std::size_t{len};
  }
  return {shape, damaged("PNG", "it ends before its IEND chunk")};
}

Result<PictureShape> CheckGifIntact(Bytes f) {
  // Header (6) and logical screen descriptor (7).
  if (f.size() < 13 || std::memcmp(f.data(), "GIF8", 4) != 0) {
    return {{}, damaged("GIF", "it does not start with a GIF header")};
  }
  std::size_t pos = 13 + colourTable(f[10]);
  while (pos < f.size()) {
    const std::uint8_t block = f[pos];
    if (block == 0x3B) return {{.trailing = f.size() - pos - 1}, {}};  // trailer
    if (block == 0x21) {  // extension: label, then sub-blocks
      if (f.size() - pos < 2) return {{}, damaged("GIF", "a block is cut short")};
      pos = skipSubBlocks(f, pos + 2);
    } else if (block == 0x2C) {  // image descriptor (10), local table, LZW size, data
      if (f.size() - pos < 10) return {{}, damaged("GIF", "a frame is cut short")};
      pos += 10 + colourTable(f[pos + 9]);
      if (pos >= f.size()) return {{}, damaged("GIF", "a frame is cut short")};
      pos = skipSubBlocks(f, pos + 1);
    } else {
      return {{}, damaged("GIF", Sprintf("an unknown block at byte %v", pos))};
    }
    if (pos == 0) return {{}, damaged("GIF", "a block is cut short")};
  }
  return {{}, damaged("GIF", "it ends before its trailer")};
}

Result<PictureShape> CheckIntact(std::string_view format, Bytes file) {
  if (format == "jpg") return {{}, ReadJpegStructure(file).err};
  if (format == "png") return CheckPngIntact(file);
  if (format == "gif") return CheckGifIntact(file);
  return {{}, {}};
}

}  // namespace core::img
