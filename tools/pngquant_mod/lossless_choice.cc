#include "tools/pngquant_mod/lossless_choice.h"

#include "img/png_meta.h"
#include "tools/png_recompress/png_file.h"
#include "tools/png_recompress/recompress.h"
#include "tools/png_recompress/reduce.h"

namespace core::pngquant {

namespace {

// The fast estimates (libdeflate level 6, one filter choice) rank a quantised
// and an unquantised file alike to within a few per cent of the final sizes;
// only when the quantised estimate beats the lossless one by less than this
// factor are both recompressed in full to decide.
constexpr double kClearMargin = 1.25;

// The bytes the route's recompressor leaves of png at the given effort.
Result<std::size_t> RecompressedSize(std::span<const std::uint8_t> png, pngre::ChunkPolicy policy,
                                     int effort) {
  auto [out, err] = pngre::Recompress(png, {.chunks = policy, .effort = effort});
  if (err) return {0, err};
  if (!out.skipped.empty() || out.png.size() >= png.size()) return {png.size(), {}};
  return {out.png.size(), {}};
}

std::span<const std::uint8_t> ChunkData(const std::vector<pngre::Chunk>& chunks,
                                        std::string_view type) {
  for (const pngre::Chunk& c : chunks) {
    if (c.type == type) return c.data;
  }
  return {};
}

}  // namespace

std::optional<std::string> FewColoursReason(std::span<const std::uint8_t> input) {
  auto [file, err] = pngre::ParsePng(input);
  if (err) return std::nullopt;
  if (file.header.colour == 3) {
    return "already a palette image of " +
           std::to_string(ChunkData(file.before_data, "PLTE").size() / 3) + " colours";
  }
  if (file.header.depth == 8 && (file.header.colour == 2 || file.header.colour == 6)) {
    for (const pngre::Reduced& r :
         pngre::Reductions(file.raster, {}, ChunkData(file.before_data, "tRNS"))) {
      if (r.raster.header.colour == 3) {
        return "only " + std::to_string(r.plte.size() / 3) + " colours, kept exactly";
      }
    }
  }
  return std::nullopt;
}

Result<LosslessChoice> ChooseLossless(std::span<const std::uint8_t> input,
                                      std::span<const std::uint8_t> quantised,
                                      LosslessSizes* input_sizes) {
  // The same choice of recompressor as the PNG route makes after this tool.
  const pngre::ChunkPolicy policy = img::PNGExistColorProfile(input)
                                        ? pngre::ChunkPolicy::kKeepAll
                                        : pngre::ChunkPolicy::kImageOnly;
  LosslessSizes local;
  LosslessSizes& sizes = input_sizes ? *input_sizes : local;
  LosslessChoice c;
  for (int effort : {1, 3}) {
    auto [q, qerr] = RecompressedSize(quantised, policy, effort);
    if (qerr) return {{}, qerr};
    std::optional<std::size_t>& known = effort == 1 ? sizes.estimate : sizes.exact;
    if (!known) {
      auto [size, lerr] = RecompressedSize(input, policy, effort);
      if (lerr) return {{}, lerr};
      known = size;
    }
    const std::size_t l = *known;
    c.quantised = q;
    c.lossless = l;
    c.keep_input = l <= q;
    c.estimated = effort == 1;
    if (effort == 1 && static_cast<double>(l) > kClearMargin * static_cast<double>(q)) break;
  }
  return {c, {}};
}

}  // namespace core::pngquant
