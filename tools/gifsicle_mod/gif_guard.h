// What the gifsicle wrapper checks: whether a command line asks for the lossy
// step on one input file in a form whose result can be checked, and whether
// the lossy result still looks like its reference (the input, or the lossless
// optimisation of it when the command line also resizes).
#ifndef CORE_TOOLS_GIFSICLE_MOD_GIF_GUARD_H_
#define CORE_TOOLS_GIFSICLE_MOD_GIF_GUARD_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::gifguard {

struct Plan {
  // The arguments ask for --lossy, and hold nothing but the forms the check
  // understands: -O[N] or --optimize[=N], --lossy[=N], -o/--output FILE,
  // --resize WxH, and one input file.
  bool check = false;
  std::string input;
  std::optional<std::string> output;  // nullopt: the GIF goes to standard output
  bool resize = false;                // the result is not the input's size
  // The same command without the lossy step and without the output, so that
  // the lossless optimisation comes out on standard output.
  std::vector<std::string> lossless_args;
};

Plan MakePlan(std::span<const std::string_view> args);

// Why the lossy result may not be given: its butteraugli distance from the
// reference, over all frames as a viewer shows them, is above the GIF bound,
// or the two could not be compared (either does not decode, different sizes or
// frame counts, too large); nullopt when it stays within the bound.
std::optional<std::string> DamageReason(std::span<const std::uint8_t> reference,
                                        std::span<const std::uint8_t> lossy);

}  // namespace core::gifguard

#endif  // CORE_TOOLS_GIFSICLE_MOD_GIF_GUARD_H_
