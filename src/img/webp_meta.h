// The metadata chunks of a WebP file: reading its ICC profile, EXIF and XMP, and
// writing a file with them. A WebP file is a RIFF container ("RIFF", a 32-bit
// little-endian size, "WEBP") of chunks: a four-letter type, a 32-bit
// little-endian payload size, the payload and one pad byte when the size is odd.
// Metadata needs the extended layout: a "VP8X" chunk first (flags and canvas
// size), then "ICCP", the image chunks, "EXIF" and "XMP ". A simple file (one
// "VP8 " or "VP8L" chunk) is turned into that layout with the canvas size read
// from the bitstream's header.
//
// Damaged input (bad signature, a chunk running past the end, a bitstream header
// that cannot be read) is an error; nothing is read outside the given bytes.
//
// Thread safety: pure functions.
#ifndef CORE_IMG_WEBP_META_H_
#define CORE_IMG_WEBP_META_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace core::img {

struct WebpMetadata {
  std::string icc;   // the ICC profile; empty: none
  std::string exif;  // the TIFF block; empty: none
  std::string xmp;   // the XMP packet; empty: none
};

// The metadata chunks of a WebP file (the first of each type).
Result<WebpMetadata> ReadWebpMetadata(std::string_view webp);

// `webp` with every non-empty field of `meta` written as its chunk (replacing a
// chunk of that type) and the VP8X flags set to match. Empty fields leave the
// file's own chunks of that type as they are.
Result<std::string> WebpWithMetadata(std::string_view webp, const WebpMetadata& meta);

}  // namespace core::img

#endif  // CORE_IMG_WEBP_META_H_
