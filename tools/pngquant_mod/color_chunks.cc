/*
 * Copies colour-describing chunks (iCCP, sRGB, gAMA, cHRM) from an input PNG into an output PNG
 * that lacks them. ColorChunksOf scans the input's raw bytes up to its palette or image data and
 * keeps the chunks with a valid CRC. RestoreColorChunks then parses the whole output, inserts each
 * missing type before the image data and rebuilds the file bytes.
 */
#include "tools/pngquant_mod/color_chunks.h"

#include <algorithm>
#include <cstring>

#include "img/png_meta.h"

namespace core::pngquant {

namespace {

bool IsColorChunk(std::string_view type) {
  return std::find(kColorChunkTypes.begin(), kColorChunkTypes.end(), type) !=
         kColorChunkTypes.end();
}

// The valid colour chunks of a PNG file ahead of its image data. Stops quietly
// at the first chunk that does not fit.
std::vector<img::PNGChunk> ColorChunksOf(std::span<const std::uint8_t> file) {
  std::vector<img::PNGChunk> found;
  // Returning no chunks for a non-PNG input means the caller makes no change and reports no error.
  if (file.size() < img::kPNGSignature.size() ||
      std::memcmp(file.data(), img::kPNGSignature.data(), img::kPNGSignature.size()) != 0) {
    return found;
  }
  std::size_t pos = img::kPNGSignature.size();
  while (pos < file.size()) {
    auto [chunk, err] = img::ParsePNGChunk(file.subspan(pos));
    if (err) break;
    const std::string type = chunk.TypeName();
    // Only chunks ahead of PLTE or the image data are colour chunks; the same types after them are
    // ignored.
    if (type == "PLTE" || type == "IDAT" || type == "IEND") break;
    // A chunk whose CRC does not match is skipped, but the scan goes on past it.
    if (IsColorChunk(type) && chunk.IsValid()) found.push_back(chunk);
    pos += chunk.Length();
  }
  return found;
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>> RestoreColorChunks(
    std::span<const std::uint8_t> input, std::span<const std::uint8_t> output) {
  const std::vector<img::PNGChunk> wanted = ColorChunksOf(input);
  // No colour chunks in the input means no change, and no error.
  if (wanted.empty()) return {std::nullopt, Error()};
  auto [chunks, err] = img::ParsePNGChunks(output);
  // Only the output must parse fully; a damaged output is the one error case.
  if (err) return {std::nullopt, err};

  bool changed = false;
  for (const img::PNGChunk& c : wanted) {
    const std::string type = c.TypeName();
    // When the output already has a chunk of a type, its own chunk is kept.
    if (img::FindPNGChunk(chunks, type)) continue;
    auto [copy, new_err] =
        img::NewPNGChunk(type, std::vector<std::uint8_t>(c.Data().begin(), c.Data().end()));
    if (new_err) return {std::nullopt, new_err};
    if (Error ins = img::InsertPNGChunkBeforeImageData(chunks, copy)) return {std::nullopt, ins};
    changed = true;
    // Only a newly inserted iCCP removes the output's sRGB, and only if the input had no sRGB
    // itself.
    if (type == "iCCP") {
      const bool input_has_srgb =
          std::any_of(wanted.begin(), wanted.end(),
                      [](const img::PNGChunk& w) { return w.TypeName() == "sRGB"; });
      if (auto srgb = img::FindPNGChunk(chunks, "sRGB"); srgb && !input_has_srgb) {
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(*srgb));
      }
    }
  }
  if (!changed) return {std::nullopt, Error()};
  return {img::PNGFileBytes(chunks), Error()};
}

}  // namespace core::pngquant
