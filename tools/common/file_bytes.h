// Whole-file reads and replacing writes for the tool programs, which work on
// one picture file at a time.
//
// Thread safety: free functions without shared state.
#ifndef CORE_TOOLS_COMMON_FILE_BYTES_H_
#define CORE_TOOLS_COMMON_FILE_BYTES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace core::tools {

// The bytes of the file at path; none when it cannot be opened or read.
std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path);

// Replaces the file at path by bytes through a temporary file beside it (path
// followed by tmpSuffix), renamed over path once it is complete, so that a
// failed write never leaves half a picture behind. On failure the temporary
// file is removed and path is as it was.
Error ReplaceFileBytes(const std::string& path, std::span<const std::uint8_t> bytes,
                       std::string_view tmpSuffix);

}  // namespace core::tools

#endif  // CORE_TOOLS_COMMON_FILE_BYTES_H_
