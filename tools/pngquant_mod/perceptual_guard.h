// Keeps a quantised PNG only where it still looks like its input: the
// butteraugli distance between the two (tools/perceptual) must stay within the
// bound for the quality asked for. This covers every input, palette images
// included: one that is already a palette image is re-quantised into fewer
// colours only when that stays under the bound.
#ifndef CORE_TOOLS_PNGQUANT_MOD_PERCEPTUAL_GUARD_H_
#define CORE_TOOLS_PNGQUANT_MOD_PERCEPTUAL_GUARD_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/perceptual/distance.h"
#include "tools/pngquant_mod/args.h"

namespace core::pngquant {

// The upper end of the quality range on pngquant's command line
// ("--quality=MIN-MAX", "--quality MIN-MAX", "-Q MIN-MAX", or one number, which
// is the upper end); nullopt when none is given or it does not read.
std::optional<int> QualityMax(std::span<const std::string_view> args);

// Why the quantised PNG may not be kept: its distance from the input is above
// the bound for quality_max (the default bound when nullopt), or the two could
// not be compared (a picture that does not decode, or is too large); nullopt
// when it stays within the bound.
std::optional<std::string> DamageReason(std::span<const std::uint8_t> input,
                                        std::span<const std::uint8_t> quantised,
                                        std::optional<int> quality_max);

// The same for the two pictures already decoded (8-bit RGBA, transparency
// applied), as the in-process quantiser has them. The measurement stops at the
// first region above the bound, so the distance named in a reason is one that
// is above the bound, not necessarily the largest.
std::optional<std::string> DamageReason(perceptual::RgbaView input, perceptual::RgbaView quantised,
                                        std::optional<int> quality_max);

// Gives a quantised result up: the input's bytes go to the output file, the
// reason goes to standard error as "pngquant-mod: INPUT: not quantised:
// REASON", and the result is 99 (1 when writing the output fails).
int NotQuantised(const std::vector<std::uint8_t>& input, const FilePair& file,
                 const std::string& reason);

// The wrapper's last step for a quantised file about to be kept: 0 keeps it.
// Otherwise the input's bytes go back to the output file, the reason goes to
// standard error as "pngquant-mod: INPUT: not quantised: REASON", and the
// result is 99, the status of "not quantised, go on with the input" (1 when
// putting the input back fails).
int KeepIfUndamaged(const std::vector<std::uint8_t>& input, const FilePair& file,
                    std::span<const std::string_view> args);

}  // namespace core::pngquant

#endif  // CORE_TOOLS_PNGQUANT_MOD_PERCEPTUAL_GUARD_H_
