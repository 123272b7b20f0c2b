// The in-process quantiser on hostile bytes: a file either does not decode, or
// its quantised form decodes again to a picture of the same size, the pixels
// the check compares. The sample rows of the lossless choice are read off the
// same bytes, and the colour count from the picture agrees with the file's.
#include <cstdlib>
#include <span>

#include "tools/png_recompress/recompress.h"
#include "tools/pngquant_mod/lossless_choice.h"
#include "tools/pngquant_mod/quantise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace core::pngquant;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)core::pngre::SampleBandRows(bytes, 1024);
  // Large pictures only cost time here; the quantiser's own work is the library's.
  const std::optional<Picture> picture = DecodePicture(bytes, 4096);
  if (!picture) return 0;
  if (HasFewColours(bytes, picture->rgba) != FewColoursReason(bytes).has_value()) std::abort();
  auto [quantisation, err] = Quantisation::Make(*picture, {.min_quality = 0, .max_quality = 90});
  if (err || !quantisation) std::abort();  // quality 0 is always met
  for (bool dither : {true, false}) {
    auto [indexed, remap_err] = quantisation->Remap(dither);
    if (remap_err) std::abort();
    auto [png, png_err] = PalettePng(indexed, kWriteDeflateLevel);
    if (png_err) std::abort();
    const std::optional<Picture> again = DecodePicture(png);
    if (!again || again->width != picture->width || again->height != picture->height) std::abort();
    if (again->rgba != IndexedRgba(indexed)) std::abort();
  }
  return 0;
}
