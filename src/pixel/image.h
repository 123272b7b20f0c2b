// A decoded picture: 8-bit samples, interleaved, rows top to bottom without padding.
// Bounds start at (0, 0), so width and height are the lower-right corner.
#ifndef CORE_PIXEL_IMAGE_H_
#define CORE_PIXEL_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace core::img {

struct Image {
  int width = 0;
  int height = 0;
  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA. Alpha is straight (not premultiplied).
  int channels = 0;
  std::vector<std::uint8_t> pixels;  // width * height * channels bytes

  bool empty() const { return width <= 0 || height <= 0; }
  bool has_alpha() const { return channels == 2 || channels == 4; }
  std::size_t stride() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  }
};

}  // namespace core::img

#endif  // CORE_PIXEL_IMAGE_H_
