// The metadata step on hostile bytes: WebP chunk reading and writing (what is
// written must read back), the EXIF rebuild, the GIF block filter, and carrying metadata between
// two halves of the input taken as original and result.
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "img/carry_metadata.h"
#include "img/exif_private.h"
#include "img/gif_meta.h"
#include "img/webp_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace core::img;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> span(data, size);

  (void)ReadWebpMetadata(bytes);
  const WebpMetadata meta{"icc", std::string("II*\0\x08\0\0\0\0\0\0\0\0\0", 14), "<x/>"};
  auto [with, err] = WebpWithMetadata(bytes, meta);
  if (!err) {
    auto [back, berr] = ReadWebpMetadata(with);
    if (berr || back.icc != meta.icc || back.exif != meta.exif || back.xmp != meta.xmp) {
      std::abort();
    }
  }

  auto [safe, serr] = PrivateExif(span);
  if (!serr) {
    // The rebuilt block keeps the orientation and is itself readable.
    if (ExifOrientation(safe) != ExifOrientation(span)) std::abort();
    if (PrivateExif(safe).err) std::abort();
  }

  auto [gif, gerr] = GifWithoutPrivateBlocks(bytes);
  if (!gerr && gif.size() > size) std::abort();  // only ever removes blocks

  const std::size_t half = size / 2;
  for (MetadataMode mode : {MetadataMode::kDefault, MetadataMode::kAll, MetadataMode::kPrivate}) {
    (void)CarryMetadata(bytes.substr(0, half), bytes.substr(half), mode);
  }
  return 0;
}
