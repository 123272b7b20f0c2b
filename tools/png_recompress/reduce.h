// Lossless changes of an image's colour representation that usually deflate
// smaller: a palette instead of RGB(A) when there are at most 256 colours, fewer
// (or, for a packed palette image, more) bits per palette index, no alpha
// channel when every pixel is opaque.
#ifndef CORE_TOOLS_PNG_RECOMPRESS_REDUCE_H_
#define CORE_TOOLS_PNG_RECOMPRESS_REDUCE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tools/png_recompress/png_file.h"

namespace core::pngre {

// An image in another representation, with the palette chunks it needs.
struct Reduced {
  Raster raster;
  std::vector<std::uint8_t> plte;  // empty: no PLTE chunk
  std::vector<std::uint8_t> trns;  // empty: no tRNS chunk
  const char* name = "";
};

// The reductions that apply to r (non-interlaced only; none for an interlaced
// raster). plte and trns are the input's PLTE and tRNS chunk data (may be empty).
// Each result decodes to the same RGBA pixels as r.
std::vector<Reduced> Reductions(const Raster& r, std::span<const std::uint8_t> plte,
                                std::span<const std::uint8_t> trns);

// The rows of an 8-bit index image (width x height bytes) packed at depth 1, 2 or 4.
std::vector<std::uint8_t> PackIndices(std::span<const std::uint8_t> indices, std::uint32_t width,
                                      std::uint32_t height, int depth);

}  // namespace core::pngre

#endif  // CORE_TOOLS_PNG_RECOMPRESS_REDUCE_H_
