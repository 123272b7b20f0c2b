// The PNG file as the recompressor sees it: the header, the chunks around the
// image data, and the image data itself, inflated and unfiltered into plain
// rows (one run of rows per interlace pass).
//
// ParsePng checks everything the recompressor relies on and reports damaged
// input as an error, never undefined behaviour: chunk lengths and CRCs, the
// header's values, the order of IHDR, PLTE, IDAT and IEND, and a zlib stream
// that inflates to exactly the size the header implies.
#ifndef CORE_TOOLS_PNG_RECOMPRESS_PNG_FILE_H_
#define CORE_TOOLS_PNG_RECOMPRESS_PNG_FILE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace core::pngre {

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t depth = 0;   // bits per sample: 1, 2, 4, 8 or 16
  std::uint8_t colour = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  bool interlaced = false;

  int Channels() const;
  int BitsPerPixel() const { return Channels() * depth; }
  // The filter's byte distance: bytes per pixel, at least 1.
  int FilterStride() const { return BitsPerPixel() < 8 ? 1 : BitsPerPixel() / 8; }
  std::size_t RowBytes(std::uint32_t w) const {
    return (static_cast<std::size_t>(w) * static_cast<std::size_t>(BitsPerPixel()) + 7) / 8;
  }
};

// One interlace pass (the whole image when not interlaced): its size in pixels.
struct Pass {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The passes of an image, empty ones left out (Adam7 for interlaced images).
std::vector<Pass> PassesOf(const Header& h);

// The unfiltered image: every pass's rows back to back, without filter bytes.
struct Raster {
  Header header;
  std::vector<Pass> passes;
  std::vector<std::uint8_t> rows;
};

struct Chunk {
  std::string type;
  std::span<const std::uint8_t> data;  // a view into the parsed file
  bool critical() const { return (type[0] & 0x20) == 0; }
};

struct PngFile {
  Header header;
  std::vector<Chunk> before_data;  // between IHDR and the first IDAT (PLTE among them)
  std::vector<Chunk> after_data;   // between the last IDAT and IEND
  Raster raster;
};

// The largest image ParsePng unpacks, in bytes of unfiltered rows: 2 GiB is far
// beyond any photograph the application is meant for (a 16-bit RGBA image of
// 16000 x 8000 pixels is 1 GiB) and keeps sizes within 32-bit signed ranges.
constexpr std::uint64_t kMaxRasterBytes = std::uint64_t{1} << 31;

// Parses and unpacks a whole PNG file. The returned chunks are views into png,
// which must outlive the result.
Result<PngFile> ParsePng(std::span<const std::uint8_t> png);

// The CRC-32 of a chunk's type and data, as PNG defines it.
std::uint32_t ChunkCrc(std::string_view type, std::span<const std::uint8_t> data);

// Appends one chunk (length, type, data, CRC) to out.
void AppendChunk(std::vector<std::uint8_t>& out, std::string_view type,
                 std::span<const std::uint8_t> data);

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace core::pngre

#endif  // CORE_TOOLS_PNG_RECOMPRESS_PNG_FILE_H_
