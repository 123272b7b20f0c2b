// EXIF Decode -> JpegThumbnail, plus every typed accessor on the first values of
// every named tag.
#include <cstdint>
#include <span>

#include "exif/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  core::io::BytesReader r(std::span<const std::uint8_t>(data, size));
  auto [x, err] = core::exif::Decode(r);
  if (x == nullptr) return 0;
  auto thumb = x->JpegThumbnail();
  (void)thumb;
  x->Walk([](std::string_view, const core::tiff::Tag& t) {
     for (std::size_t i = 0; i < 4 && i <= t.NumValues(); ++i) {
       (void)t.Int(i);
       (void)t.Float(i);
       (void)t.Rat(i);
       (void)t.Rat2(i);
     }
     (void)t.StringVal();
     return core::Error();
   }).Ignore();
  return 0;
}
