// The body shared by the decoder fuzz targets: a decoder on hostile bytes,
// header probe first, then a full decode under a small pixel bound. Must
// neither crash nor allocate without bound, and a successful decode must hold
// exactly the pixels it claims.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>

#include "img/decoders.h"

namespace core::img::fuzz {

// Keeps each run fast; the decoder's limits are the same at any bound.
inline constexpr std::uint64_t kFuzzMaxPixels = std::uint64_t{1} << 20;

template <typename ConfigFn, typename DecodeFn>
int DecodeOneInput(const std::uint8_t* data, std::size_t size, ConfigFn config_of,
                   DecodeFn decode) {
  const std::span<const std::uint8_t> bytes(data, size);
  {
    BytesSource src(bytes);
    DecodeConfigResult config = config_of(src);
    if (!config.err && (config.config.width < 0 || config.config.height < 0)) std::abort();
  }
  BytesSource src(bytes);
  auto [image, err] = decode(src, kFuzzMaxPixels);
  if (!err) {
    if (image.channels < 1 || image.channels > 4) std::abort();
    if (static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height) >
        kFuzzMaxPixels)
      std::abort();
    if (image.pixels.size() != image.stride() * static_cast<std::size_t>(image.height))
      std::abort();
  }
  return 0;
}

}  // namespace core::img::fuzz
