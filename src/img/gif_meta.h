// The metadata blocks of a GIF file. A GIF is a header, a logical screen
// descriptor with an optional global colour table, then blocks up to the trailer
// (0x3B): extensions (0x21, a label, then data sub-blocks, each a length byte and
// that many bytes, ended by a zero length) and images (0x2C, a descriptor, an
// optional local colour table, the LZW code size and data sub-blocks).
//
// Damaged input (cut short, an unknown block) is an error; nothing is read
// outside the given bytes. Thread safety: pure functions.
#ifndef CORE_IMG_GIF_META_H_
#define CORE_IMG_GIF_META_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace core::img {

// `gif` without its comment extensions and its XMP application extension. The
// picture, its timing and looping, plain-text blocks and an ICC profile
// application extension stay as they are, byte for byte.
Result<std::string> GifWithoutPrivateBlocks(std::string_view gif);

}  // namespace core::img

#endif  // CORE_IMG_GIF_META_H_
