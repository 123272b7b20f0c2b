/*
 * Builds the upright picture for an EXIF orientation. Orient visits every output pixel and copies
 * all channels of the stored pixel shown there, reading (sx, sy) from the switch. For 5 to 8 the
 * output's width and height are swapped.
 */
#include "pixel/orient.h"

#include <cstring>

namespace core::img {

Image Orient(const Image& in, int orientation) {
  // Orientation 1, values outside 2 to 8 and empty pictures come back as an unchanged copy.
  if (orientation < 2 || orientation > 8 || in.empty()) return in;
  const int w = in.width;
  const int h = in.height;
  Image out;
  out.channels = in.channels;
  out.width = SwapsSides(orientation) ? h : w;
  out.height = SwapsSides(orientation) ? w : h;
  out.pixels.resize(out.stride() * static_cast<std::size_t>(out.height));
  const std::size_t px = static_cast<std::size_t>(in.channels);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // The stored pixel that is shown at (x, y).
      int sx = x;
      int sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x, sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y, sy = x;
          break;
        case 6:
          // For a 3 x 2 picture the output is 2 x 3. Output (1, 0) takes sx = 0, sy = 2 - 1 - 1 =
          // 0, the stored top-left pixel.
          sx = y, sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y, sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y, sy = x;
          break;
      }
      std::memcpy(&out.pixels[(static_cast<std::size_t>(y) * out.width + x) * px],
                  &in.pixels[(static_cast<std::size_t>(sy) * w + sx) * px], px);
    }
  }
  return out;
}

}  // namespace core::img
