#include "tools/pngquant_mod/lossless_choice.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "img/png_meta.h"
#include "tools/png_recompress/png_file.h"
#include "tools/png_recompress/recompress.h"
#include "tools/png_recompress/reduce.h"

namespace core::pngquant {

namespace {

// The fast estimates (libdeflate level 6, one filter choice) rank a quantised
// and an unquantised file alike to within a few per cent of the final sizes;
// only when the quantised estimate beats the lossless one by less than this
// factor are both recompressed further to decide.
constexpr double kClearMargin = 1.25;
// A large picture is estimated on about this much of its unfiltered rows.
constexpr std::size_t kSampleBytes = 2 * 1024 * 1024;
// The full effort on the sample ranks the two within a few per cent of the
// whole pictures' sizes (the same rows of both, the level of the whole); a gap
// wider than this either way is decided there.
constexpr double kSampleMargin = 1.05;

// The bytes the route's recompressor leaves of png at the given effort, or of
// the sample of band_rows when that is not 0 (scaled by the file's own size
// when the recompressor cannot shrink even the sample).
Result<std::size_t> RecompressedSize(std::span<const std::uint8_t> png, pngre::ChunkPolicy policy,
                                     int effort, std::uint64_t band_rows = 0) {
  auto [out, err] =
      pngre::Recompress(png, {.chunks = policy, .effort = effort, .sample_band_rows = band_rows});
  if (err) return {0, err};
  if (!out.skipped.empty()) return {png.size(), {}};
  if (band_rows == 0) return {std::min(out.png.size(), png.size()), {}};
  return {out.png.size(), {}};
}

std::span<const std::uint8_t> ChunkData(const std::vector<pngre::Chunk>& chunks,
                                        std::string_view type) {
  for (const pngre::Chunk& c : chunks) {
    if (c.type == type) return c.data;
  }
  return {};
}

// More than 256 distinct RGBA values among pixels (4 bytes each).
bool MoreThan256Colours(std::span<const std::uint8_t> rgba) {
  // Open addressing in a table four times the largest set it has to hold.
  constexpr std::size_t kSlots = 1024;
  std::array<std::uint32_t, kSlots> slots{};
  std::array<bool, kSlots> used{};
  int count = 0;
  std::uint32_t last = 0;
  bool have_last = false;
  for (std::size_t i = 0; i + 4 <= rgba.size(); i += 4) {
    const std::uint32_t c = std::uint32_t{rgba[i]} | std::uint32_t{rgba[i + 1]} << 8 |
                            std::uint32_t{rgba[i + 2]} << 16 | std::uint32_t{rgba[i + 3]} << 24;
    if (have_last && c == last) continue;
    last = c;
    have_last = true;
    std::size_t slot = (c * 2654435761u) >> 22;  // the top 10 bits
    while (used[slot] && slots[slot] != c) slot = (slot + 1) % kSlots;
    if (used[slot]) continue;
    if (++count > 256) return true;
    used[slot] = true;
    slots[slot] = c;
  }
  return false;
}

}  // namespace

bool HasFewColours(std::span<const std::uint8_t> input, std::span<const std::uint8_t> rgba) {
  // The header's fields at their fixed offsets: bit depth, colour type, interlace.
  constexpr std::size_t kType = 12, kDepth = 24, kColour = 25, kInterlace = 28;
  if (input.size() <= kInterlace ||
      std::string_view(reinterpret_cast<const char*>(&input[kType]), 4) != "IHDR") {
    return FewColoursReason(input).has_value();
  }
  const int colour = input[kColour];
  if (colour == 3) return FewColoursReason(input).has_value();
  // Only 8-bit RGB and RGBA rows that are not interlaced become a palette.
  if ((colour != 2 && colour != 6) || input[kDepth] != 8 || input[kInterlace] != 0) return false;
  return !MoreThan256Colours(rgba) && FewColoursReason(input).has_value();
}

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
                                      LosslessSizes* input_sizes, LosslessSizes* quantised_sizes,
                                      bool estimate_only) {
  // The same choice of recompressor as the PNG route makes after this tool.
  const pngre::ChunkPolicy policy = img::PNGExistColorProfile(input)
                                        ? pngre::ChunkPolicy::kKeepAll
                                        : pngre::ChunkPolicy::kImageOnly;
  LosslessSizes local_input, local_quantised;
  LosslessSizes& in_sizes = input_sizes ? *input_sizes : local_input;
  LosslessSizes& q_sizes = quantised_sizes ? *quantised_sizes : local_quantised;
  // Both pictures have the same height, so the same band rows sample the same
  // rows; the input's size sets them.
  const std::uint64_t band_rows = pngre::SampleBandRows(input, kSampleBytes);
  LosslessChoice c;
  enum Stage { kEstimate, kSample, kExact };
  for (Stage stage : {kEstimate, kSample, kExact}) {
    if (stage == kSample && band_rows == 0) continue;  // the estimate's rows were the whole
    if (stage != kEstimate && estimate_only) {
      c.settled = false;
      break;
    }
    const int effort = stage == kEstimate ? 1 : 3;
    const std::uint64_t rows = stage == kExact ? 0 : band_rows;
    auto size_of = [&](std::span<const std::uint8_t> png,
                       LosslessSizes& sizes) -> Result<std::size_t> {
      std::optional<std::size_t>& known = stage == kEstimate ? sizes.estimate
                                          : stage == kSample ? sizes.sampled
                                                             : sizes.exact;
      if (!known) {
        auto [size, err] = RecompressedSize(png, policy, effort, rows);
        if (err) return {0, err};
        known = size;
      }
      return {*known, {}};
    };
    auto [q, qerr] = size_of(quantised, q_sizes);
    if (qerr) return {{}, qerr};
    auto [l, lerr] = size_of(input, in_sizes);
    if (lerr) return {{}, lerr};
    c.quantised = q;
    c.lossless = l;
    c.keep_input = l <= q;
    c.estimated = stage != kExact;
    const double ld = static_cast<double>(l), qd = static_cast<double>(q);
    if (stage == kEstimate && ld > kClearMargin * qd) break;
    if (stage == kSample && (ld > kSampleMargin * qd || qd > kSampleMargin * ld)) break;
  }
  return {c, {}};
}

}  // namespace core::pngquant
