// Small text utilities of the registry layer.
//
// Thread safety: pure functions.
#ifndef CORE_TASK_UTIL_H_
#define CORE_TASK_UTIL_H_

#include <string>
#include <string_view>
#include <vector>

namespace core::task {

// True when some element of list equals s byte for byte.
bool StringInSlice(std::string_view s, const std::vector<std::string>& list);

// s with every byte that does not begin a valid UTF-8 sequence, and every U+FFFD
// character, replaced by "?". Error texts pass through it before they go into
// protobuf string fields, which must hold valid UTF-8.
std::string MakeUtf8Valid(std::string_view s);

// True when s is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view s);

}  // namespace core::task

#endif  // CORE_TASK_UTIL_H_
