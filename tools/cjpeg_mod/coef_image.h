// Quantised DCT coefficients of a whole image, one plane of 8x8 blocks per
// component, each block in natural (row-major) order as JPEG files store them
// after de-zigzagging.
#ifndef CORE_TOOLS_CJPEG_MOD_COEF_IMAGE_H_
#define CORE_TOOLS_CJPEG_MOD_COEF_IMAGE_H_

#include <array>
#include <cstdint>
#include <vector>

namespace core::cjpeg {

using Block = std::array<std::int16_t, 64>;

// The blocks live either in the plane's own storage (Allocate) or in rows that
// somebody else owns (the encoder points rows at the JPEG library's arrays).
struct CoefPlane {
  int width_in_blocks = 0;
  int height_in_blocks = 0;
  int dc_table = 0;  // Huffman table slot in a sequential scan (0 luminance, 1 chrominance)
  int ac_table = 0;
  std::vector<Block*> rows;  // height_in_blocks rows of width_in_blocks blocks
  std::vector<Block> storage;

  // Gives the plane zeroed blocks of its own.
  void Allocate(int width, int height) {
    width_in_blocks = width;
    height_in_blocks = height;
    storage.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), Block{});
    rows.resize(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
      rows[static_cast<std::size_t>(y)] =
          storage.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
  }
  Block& at(int bx, int by) { return rows[static_cast<std::size_t>(by)][bx]; }
  const Block& at(int bx, int by) const { return rows[static_cast<std::size_t>(by)][bx]; }
  // Calls f(block) for every block in raster order.
  template <typename F>
  void ForEachBlock(F&& f) const {
    for (const Block* row : rows) {
      for (int x = 0; x < width_in_blocks; ++x) f(row[x]);
    }
  }
};

struct CoefImage {
  std::vector<CoefPlane> planes;
};

// Zigzag position k (0..63) to natural index.
extern const std::array<int, 64> kZigzagToNatural;

}  // namespace core::cjpeg

#endif  // CORE_TOOLS_CJPEG_MOD_COEF_IMAGE_H_
