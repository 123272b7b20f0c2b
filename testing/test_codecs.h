// The encoders behind every test picture: they build small pictures in every
// shape the decoders must handle, straight through the codec libraries (libjpeg,
// libspng, giflib), never through the code under test. Synthetic pictures and
// the JPEG decoder are in testing/test_images.h. Not linked into the product. Each
// returns empty bytes on failure.
#ifndef CORE_TESTING_TEST_CODECS_H_
#define CORE_TESTING_TEST_CODECS_H_

#include <array>
#include <cstdint>
#include <vector>

namespace core::img::testcodec {

using Bytes = std::vector<std::uint8_t>;

enum class JpegSpace { kGray, kRGB, kCMYK };

// samples: width * height * (1, 3 or 4) bytes; for kCMYK the inks are stored
// the way Adobe software does (inverted, 255 = no ink) and the Adobe marker is written.
Bytes EncodeJpeg(int width, int height, JpegSpace space, const std::vector<std::uint8_t>& samples,
                 int quality = 90, bool progressive = false);

struct PngParams {
  int width = 0;
  int height = 0;
  // PNG colour type (0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA) and bit depth.
  int color_type = 2;
  int bit_depth = 8;
  bool interlaced = false;
  // Samples in PNG order (big-endian for 16 bits, packed for < 8 bits), rows without padding.
  std::vector<std::uint8_t> samples;
  std::vector<std::array<std::uint8_t, 3>> palette;  // colour type 3
  std::vector<std::uint8_t> palette_alpha;           // tRNS for colour type 3
  // tRNS for colour types 0 and 2: the grey or RGB sample value that is transparent.
  bool has_trns_color = false;
  std::array<std::uint16_t, 3> trns_color{};
};

Bytes EncodePng(const PngParams& params);

struct GifFrame {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool interlaced = false;
  int transparent = -1;               // index, or -1 for none
  std::vector<std::uint8_t> indices;  // width * height, in display row order
  std::vector<std::array<std::uint8_t, 3>>
      palette;  // local colour table, or empty for the global one
};

// A GIF89a with the given logical screen, global palette (may be empty) and frames.
Bytes EncodeGif(int screen_width, int screen_height,
                const std::vector<std::array<std::uint8_t, 3>>& palette,
                const std::vector<GifFrame>& frames);

}  // namespace core::img::testcodec

#endif  // CORE_TESTING_TEST_CODECS_H_
