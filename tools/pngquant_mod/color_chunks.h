// Putting a PNG's colour information back after a tool dropped it.
#ifndef CORE_TOOLS_PNGQUANT_MOD_COLOR_CHUNKS_H_
#define CORE_TOOLS_PNGQUANT_MOD_COLOR_CHUNKS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace core::pngquant {

// The chunk types that describe how a PNG's samples map to colours.
inline constexpr std::array<std::string_view, 4> kColorChunkTypes = {"iCCP", "sRGB", "gAMA",
                                                                     "cHRM"};

// Copies every colour chunk of `input` (those before its image data, with a
// correct CRC) whose type `output` lacks into `output`, in the input's order,
// right before the output's PLTE or IDAT chunk; the chunk data stay byte for
// byte as they were. An sRGB chunk of the output that the input did not have is
// dropped when an ICC profile is put back, since the two must not stand together.
//
// Returns the new output file, or nullopt when nothing had to change. Fails when
// `output` is not a well-formed PNG; a damaged `input` only limits what is found.
Result<std::optional<std::vector<std::uint8_t>>> RestoreColorChunks(
    std::span<const std::uint8_t> input, std::span<const std::uint8_t> output);

}  // namespace core::pngquant

#endif  // CORE_TOOLS_PNGQUANT_MOD_COLOR_CHUNKS_H_
