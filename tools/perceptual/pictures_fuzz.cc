// The picture readers of the perceptual check on arbitrary bytes: a PNG, and a
// GIF read frame by frame and compared with itself.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tools/perceptual/pictures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  core::perceptual::DecodePng(bytes).err.Ignore();
  core::perceptual::Comparison comparison(0);  // score every frame, measure none
  core::perceptual::AddGifFrames(bytes, bytes, &comparison).Ignore();
  return 0;
}
