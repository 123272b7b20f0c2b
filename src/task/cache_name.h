// File names of an image's derived files under the cache directory.
//
// The backup and the thumbnail of an image are both named after the image's path:
// the path's bytes in the base64url alphabet (letters, digits, '-' and '_') with
// '=' padding and no extension, so one image has the same name in "backup" and in
// "thumbnail".
//
// A name longer than the file system accepts (kMaxFileNameBytes) is shortened:
// the first 190 characters of the encoding, a '.', and the 64 hexadecimal digits
// of the SHA-256 of the path (255 characters in all). '.' is not in the base64url
// alphabet, so a shortened name never equals a full one, and two paths share a
// shortened name only if their SHA-256 digests collide.
//
// Thread safety: pure functions.
#ifndef CORE_TASK_CACHE_NAME_H_
#define CORE_TASK_CACHE_NAME_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace core::task {

// The longest file name (one path element) that Linux file systems accept (NAME_MAX).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// RFC 4648 section 5 encoding with '=' padding.
std::string Base64URLEncode(std::string_view bytes);

// The cache file name for an image path (see above); never longer than kMaxFileNameBytes.
std::string CacheFileName(std::string_view path);

// The SHA-256 digest of bytes as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace core::task

#endif  // CORE_TASK_CACHE_NAME_H_
