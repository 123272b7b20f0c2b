// When quantising is not worth it. The PNG route quantises an image and then
// recompresses the result losslessly (advpng, or advdef for an image with colour
// information); these two checks tell when the input, recompressed the same way
// without quantising, is the better result.
#ifndef CORE_TOOLS_PNGQUANT_MOD_LOSSLESS_CHOICE_H_
#define CORE_TOOLS_PNGQUANT_MOD_LOSSLESS_CHOICE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace core::pngquant {

// Why the input should not be quantised with dithering: it is already a palette
// image, or an 8-bit RGB or RGBA image of at most 256 colours, which the
// recompressor turns into a palette image without any loss. Dithering such an
// image only adds noise, which deflates badly. nullopt for any other image, and
// for input that does not parse (pngquant then reports it).
std::optional<std::string> FewColoursReason(std::span<const std::uint8_t> input);

// FewColoursReason(input).has_value(), given the picture input decodes to (8-bit
// RGBA, transparency applied). Most pictures show more than 256 colours within
// their first rows, and those are answered from the picture without reading
// the file again; the others are left to FewColoursReason.
bool HasFewColours(std::span<const std::uint8_t> input, std::span<const std::uint8_t> rgba);

struct LosslessChoice {
  bool keep_input = false;    // the input, losslessly recompressed, is not larger
  std::size_t quantised = 0;  // bytes after recompressing the quantised file
  std::size_t lossless = 0;   // bytes after recompressing the input
  bool estimated = false;     // decided on fast estimates, the gap being wide
  bool settled = true;        // false: left open after the quick estimate (estimate_only)
};

// The input's sizes after recompression, kept between two choices about the
// same input so that it is recompressed only once at each effort.
struct LosslessSizes {
  std::optional<std::size_t> estimate;  // quick, low effort (on a sample of a large picture)
  std::optional<std::size_t> sampled;   // full effort on that sample (large pictures only)
  std::optional<std::size_t> exact;     // as the route's recompressor does it
};

// Compares what the route's recompressor leaves of the quantised file and of
// the input (each at most its own size: the recompressor never makes a file
// larger). A quick, low-effort estimate settles clear wins of the quantised
// file; for a large picture, the full effort on a sample of its rows (the same
// rows of both) settles every clear case; close ones are decided on the exact
// sizes. The input's sizes come from input_sizes where known, and what is
// computed is stored there; likewise the quantised file's in quantised_sizes.
//
// With estimate_only, a choice that the quick estimate does not settle is
// returned with settled false (keep_input then holds the estimate's leaning);
// the caller may ask again without it, passing the same sizes, to finish it.
Result<LosslessChoice> ChooseLossless(std::span<const std::uint8_t> input,
                                      std::span<const std::uint8_t> quantised,
                                      LosslessSizes* input_sizes = nullptr,
                                      LosslessSizes* quantised_sizes = nullptr,
                                      bool estimate_only = false);

}  // namespace core::pngquant

#endif  // CORE_TOOLS_PNGQUANT_MOD_LOSSLESS_CHOICE_H_
