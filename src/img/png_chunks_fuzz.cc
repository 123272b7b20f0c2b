// The PNG chunk model on hostile bytes: single-chunk parse, the colour-profile
// probe, and the whole-file split, which must serialise back byte for byte.
#include <algorithm>
#include <cstdlib>
#include <span>

#include "img/png_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace core::img;
  const std::span<const std::uint8_t> bytes(data, size);

  auto [chunk, err] = ParsePNGChunk(bytes);
  if (!err) {
    if (chunk.Bytes().size() != chunk.Length() || chunk.Length() > size) std::abort();
    (void)chunk.String();
    const bool valid = chunk.IsValid();
    chunk.CRC();
    if (chunk.IsValid() != valid) std::abort();  // an unchanged chunk keeps its CRC
    chunk.SetData({1, 2, 3});
    chunk.CRC();
    if (!chunk.IsValid() || chunk.Length() != 15) std::abort();
  }

  (void)PNGExistColorProfile(bytes);

  auto [chunks, perr] = ParsePNGChunks(bytes);
  if (!perr) {
    const std::vector<std::uint8_t> out = PNGFileBytes(chunks);
    if (out.size() != size || !std::equal(out.begin(), out.end(), bytes.begin())) std::abort();
    auto [srgb, serr] = NewPNGChunk("sRGB", {0});
    if (serr) std::abort();
    if (!InsertPNGChunkBeforeImageData(chunks, srgb)) {
      const std::vector<std::uint8_t> with = PNGFileBytes(chunks);
      if (with.size() != size + 13 || !PNGExistColorProfile(with)) std::abort();
    }
  }
  return 0;
}
