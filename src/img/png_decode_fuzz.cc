// The png decoder on hostile bytes: header probe, then full decode under a
// small pixel bound. Must neither crash nor allocate without bound, and a
// successful decode must hold exactly the pixels it claims.
#include <cstdlib>
#include <span>

#include "img/decoders.h"

namespace {
// Keeps each run fast; the decoder's limits are the same at any bound.
constexpr std::uint64_t kFuzzMaxPixels = std::uint64_t{1} << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace core::img;
  const std::span<const std::uint8_t> bytes(data, size);
  {
    BytesSource src(bytes);
    DecodeConfigResult config = decoders::PngConfig(src);
    if (!config.err && (config.config.width < 0 || config.config.height < 0)) std::abort();
  }
  BytesSource src(bytes);
  auto [image, err] = decoders::PngDecode(src, kFuzzMaxPixels);
  if (!err) {
    if (image.channels < 1 || image.channels > 4) std::abort();
    if (static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height) > kFuzzMaxPixels) std::abort();
    if (image.pixels.size() != image.stride() * static_cast<std::size_t>(image.height)) std::abort();
  }
  return 0;
}
