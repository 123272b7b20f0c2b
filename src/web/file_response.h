// Static-file responses: a file on the local disk answered as usual for static
// files, without reading it whole into memory.
//
//   - 200 with the bytes, Content-Length, Last-Modified, Accept-Ranges;
//   - Content-Type from the extension (.jpg/.jpeg, .png, .gif, .webp) or, for
//     names without a known one, from the first bytes (JPEG, PNG, GIF, WebP);
//   - If-Unmodified-Since failing: 412; If-Modified-Since satisfied: 304;
//   - "Range: bytes=..." : 206 with Content-Range for the first range asked for
//     (further ranges of a multi-range request are not served); 416 when it
//     lies outside the file;
//   - the file cannot be opened: 404 "404 page not found", 403 "403 Forbidden" or
//     500 "500 Internal Server Error", text/plain; charset=utf-8, with a line end.
#ifndef CORE_WEB_FILE_RESPONSE_H_
#define CORE_WEB_FILE_RESPONSE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/router.h"

namespace core::web {

void ServeFile(RequestContext& ctx, const std::string& path);

// The Content-Type for a file name's extension, or for its first bytes when the
// extension is unknown; "application/octet-stream" when neither tells.
std::string ContentTypeFor(std::string_view path, std::string_view head);

// An HTTP date (IMF-fixdate) for seconds since the epoch, and back.
std::string HttpDate(std::int64_t seconds);
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// The first range of a "bytes=" Range value for a file of `size` bytes:
// [first, last] inclusive. nullopt when the header is not a byte range at all
// (then it is ignored); {-1,-1} when it cannot be satisfied.
struct ByteRange {
  std::int64_t first;
  std::int64_t last;
};
std::optional<ByteRange> ParseRange(std::string_view value, std::int64_t size);

}  // namespace core::web

#endif  // CORE_WEB_FILE_RESPONSE_H_
