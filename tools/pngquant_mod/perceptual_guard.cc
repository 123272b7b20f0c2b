#include "tools/pngquant_mod/perceptual_guard.h"

#include <charconv>
#include <cstdio>

#include "tools/common/file_bytes.h"
#include "tools/perceptual/bound.h"
#include "tools/perceptual/distance.h"
#include "tools/perceptual/pictures.h"

namespace core::pngquant {
namespace {

// pngquant's exit status for "the quality range cannot be met, nothing written".
constexpr int kNotQuantised = 99;
// The measurement stops at the first region this far above the bound, so that
// the distance it names never reads as the bound itself at two decimals; the
// answer (above the bound or not) is the same either way.
constexpr double kStopMargin = 0.005;

std::optional<int> ParseRangeMax(std::string_view range) {
  const std::size_t dash = range.find('-');
  const std::string_view max = dash == std::string_view::npos ? range : range.substr(dash + 1);
  int value = 0;
  const auto [end, ec] = std::from_chars(max.data(), max.data() + max.size(), value);
  if (ec != std::errc() || end != max.data() + max.size() || value < 0 || value > 100)
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<int> QualityMax(std::span<const std::string_view> args) {
  std::optional<int> found;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a.starts_with("--quality=")) {
      found = ParseRangeMax(a.substr(10));
    } else if ((a == "--quality" || a == "-Q") && i + 1 < args.size()) {
      found = ParseRangeMax(args[++i]);
    }
  }
  return found;
}

std::optional<std::string> DamageReason(std::span<const std::uint8_t> input,
                                        std::span<const std::uint8_t> quantised,
                                        std::optional<int> quality_max) {
  auto [before, before_err] = perceptual::DecodePng(input);
  if (before_err) return "cannot compare the result with the input: " + before_err.text();
  auto [after, after_err] = perceptual::DecodePng(quantised);
  if (after_err) return "cannot compare the result with the input: " + after_err.text();
  return DamageReason(perceptual::RgbaView(before), perceptual::RgbaView(after), quality_max);
}

std::optional<std::string> DamageReason(perceptual::RgbaView input, perceptual::RgbaView quantised,
                                        std::optional<int> quality_max) {
  // The limit a decoded file is held to for comparing, so that it does not
  // matter where the pictures came from.
  if (std::uint64_t(input.width) * std::uint64_t(input.height) > perceptual::kMaxPixels)
    return "cannot compare the result with the input: png: too large to compare";
  const double bound =
      quality_max ? perceptual::BoundForQuality(*quality_max) : perceptual::kDefaultBound;
  auto [distance, err] =
      perceptual::Distance(input, quantised, perceptual::kDefaultBudgetPixels, bound + kStopMargin);
  if (err) return "cannot compare the result with the input: " + err.text();
  if (distance <= bound) return std::nullopt;
  char text[160];
  std::snprintf(text, sizeof text,
                "quantised result visibly differs: butteraugli distance %.2f above the bound %.2f",
                distance, bound);
  return std::string(text);
}

int NotQuantised(const std::vector<std::uint8_t>& input, const FilePair& file,
                 const std::string& reason) {
  if (Error e = tools::ReplaceFileBytes(file.output, input, ".pngquant-mod.tmp"); e) {
    std::fprintf(stderr, "pngquant-mod: %s: %s\n", file.output.c_str(), e.text().c_str());
    return 1;
  }
  std::fprintf(stderr, "pngquant-mod: %s: not quantised: %s\n", file.input.c_str(), reason.c_str());
  return kNotQuantised;
}

int KeepIfUndamaged(const std::vector<std::uint8_t>& input, const FilePair& file,
                    std::span<const std::string_view> args) {
  const auto quantised = tools::ReadFileBytes(file.output);
  std::optional<std::string> reason =
      quantised ? DamageReason(input, *quantised, QualityMax(args))
                : std::optional<std::string>("cannot read the quantised result");
  if (!reason) return 0;
  return NotQuantised(input, file, *reason);
}

}  // namespace core::pngquant
