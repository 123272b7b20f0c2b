// The quality presets of `shrink --preset`, named by what a person sees in a
// JPEG result. The page has the same table (ui/src/presets.ts); keep the two
// equal.
//
// Where the numbers come from: bench/jpeg_distance.sh (butteraugli distance of
// cjpeg-mod's result against its input, median over 8 photographs cropped to
// 1600x1200; distance 1 is about where differences stop being visible). Each
// quality is the one of the measured list whose median distance is nearest the
// preset's aim: 1.0 for visually-lossless, 2.0 for balanced; smallest is the
// engine's default. The figures per photograph are in docs/benchmarks.md
// ("What a quality means to the eye"). When the encoder changes, rerun the
// script and change the qualities and distances here and in ui/src/presets.ts.
//
// Thread safety: constants.
#ifndef CORE_CLI_QUALITY_PRESETS_H_
#define CORE_CLI_QUALITY_PRESETS_H_

#include <cstdint>
#include <string_view>

namespace core::cli {

struct QualityPreset {
  std::string_view name;      // the value of --preset
  std::uint32_t quality;      // the JPEG quality it stands for
  std::string_view distance;  // the median distance measured at that quality
  std::string_view sees;      // that distance in words
};

// Best first. The one at the engine's default JPEG quality (67) is what a
// request without a quality gets; choosing it sends no quality at all, so
// PNG, GIF and WebP keep their own defaults too.
inline constexpr QualityPreset kQualityPresets[] = {
    {"visually-lossless", 94, "0.9", "differences hard to see"},
    {"balanced", 85, "1.9", "small differences when compared closely"},
    {"smallest", 67, "3.6", "differences visible side by side"},
};

}  // namespace core::cli

#endif  // CORE_CLI_QUALITY_PRESETS_H_
