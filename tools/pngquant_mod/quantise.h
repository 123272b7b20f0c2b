// Quantising one PNG to a palette in process, on libimagequant (the library the
// system's pngquant is built on), so that a picture is decoded once, its
// palette is chosen once, and it can be remapped with and without dithering
// without running a whole quantiser again.
//
// Large pictures choose their palette on a sample of their pixels (square tiles
// spread evenly over the picture, so that local contrast, which the library
// weighs, stays as it is); the remap is always of every pixel.
#ifndef CORE_TOOLS_PNGQUANT_MOD_QUANTISE_H_
#define CORE_TOOLS_PNGQUANT_MOD_QUANTISE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

struct liq_attr;
struct liq_image;
struct liq_result;

namespace core::pngquant {

// The gamma that PNG readers assume without a gAMA chunk, and that sRGB implies.
inline constexpr double kSrgbGamma = 0.45455;

// A picture as 8-bit RGBA, straight alpha, rows top to bottom.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  double gamma = kSrgbGamma;  // the file's gAMA, or sRGB's
};

// The picture a PNG file shows, transparency applied and 16-bit samples cut to
// 8; nullopt when the file does not decode (the caller leaves such files to a
// tool that explains why). Pictures of more than max_pixels are not decoded.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;  // 1 GiB of RGBA
std::optional<Picture> DecodePicture(std::span<const std::uint8_t> png,
                                     std::uint64_t max_pixels = kMaxPixels);

// About this many pixels are enough to choose a palette. A 4-megapixel sample
// of a 9-megapixel wallpaper ends within 0.2 % of the whole picture's bytes
// after recompression; a 1-megapixel one lost up to 3 % and saved little time,
// the remap and the lossless choice being most of the work.
inline constexpr std::size_t kSamplePixels = 1 << 22;
// The side of the sampled tiles.
inline constexpr std::uint32_t kSampleTile = 16;

// A sample of about max_pixels of the picture: bands of kSampleTile rows, each
// band taking every k-th tile of k source bands in turn, so that every part of
// the picture is represented. The picture itself (a copy) when it is not larger.
Picture SamplePicture(const Picture& p, std::size_t max_pixels);

struct QuantiseSettings {
  int min_quality = 0;    // below this the palette is refused
  int max_quality = 100;  // fewer colours are used as long as this is met
  int speed = 4;          // 1 (slow, best) to 11 (fast, rough)
  // Pictures of more pixels choose their palette on a sample of about this many.
  std::size_t sample_pixels = kSamplePixels;
};

// A picture as palette indices: one byte per pixel, rows top to bottom, and
// the palette they name (RGBA, straight alpha, in the picture's own gamma).
struct Indexed {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> indices;                 // width * height
  std::vector<std::array<std::uint8_t, 4>> palette;  // at most 256 entries
};

// The deflate level of the files this tool writes: the route recompresses them
// at once, so the quickest level is enough (level 6 cost 0.1-0.3 s more on
// 9-megapixel pictures and changed no byte of the route's results).
inline constexpr int kWriteDeflateLevel = 1;

// indexed as a palette PNG file (IHDR, PLTE, tRNS when needed, IDAT, IEND;
// the fewest bits per index that hold the palette), its image data deflated at
// deflate_level (libdeflate's 0-12). It carries no colour chunks: the pixels
// keep the input's gamma, and the caller puts the input's chunks back.
Result<std::vector<std::uint8_t>> PalettePng(const Indexed& indexed, int deflate_level);

// The 8-bit RGBA pixels a PNG reader gets from PalettePng(indexed).
std::vector<std::uint8_t> IndexedRgba(const Indexed& indexed);

// A palette chosen for one picture. Not thread-safe; one per picture.
class Quantisation {
 public:
  Quantisation(const Quantisation&) = delete;
  Quantisation& operator=(const Quantisation&) = delete;
  ~Quantisation();

  // Chooses the palette (on a sample when the picture is larger than
  // settings.sample_pixels). nullptr when
  // the quality range cannot be met. picture must outlive the result.
  static Result<std::unique_ptr<Quantisation>> Make(const Picture& picture,
                                                    const QuantiseSettings& settings);

  // The whole picture remapped to the palette, with or without dithering.
  Result<Indexed> Remap(bool dither);

  // Remap(dither) as PalettePng(..., kWriteDeflateLevel) writes it.
  Result<std::vector<std::uint8_t>> RemapToPng(bool dither);

  int colours() const;

 private:
  Quantisation() = default;

  const Picture* picture_ = nullptr;
  liq_attr* attr_ = nullptr;
  liq_image* image_ = nullptr;  // the whole picture
  liq_result* result_ = nullptr;
};

}  // namespace core::pngquant

#endif  // CORE_TOOLS_PNGQUANT_MOD_QUANTISE_H_
