// Cheap checks that a picture file is whole before it is re-encoded: an encoder
// fed a truncated file fills the missing part with grey and the result would make
// the loss permanent. They read the file's structure once, never its pixels.
//
//   JPEG  starts with SOI, every segment and scan fits, the primary picture ends
//         with its end-of-image marker (img/jpeg_structure.h)
//   PNG   signature, every chunk fits, the CRC of every critical chunk (IHDR, PLTE,
//         IDAT, IEND) is right, IEND is present
//   GIF   header, colour tables and every block fit, and the trailer byte is there
//
// Damage is reported with kind kInvalidData and a text saying what is wrong.
//
// Thread safety: pure functions over caller-owned bytes.
#ifndef CORE_IMG_INTACT_H_
#define CORE_IMG_INTACT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace core::img {

// What a check learns beside damage.
struct PictureShape {
  // A PNG with an acTL chunk: more than one frame.
  bool animated_png = false;
  // Bytes after a PNG's IEND chunk or a GIF's trailer, which the encoders drop.
  std::size_t trailing = 0;
};

Result<PictureShape> CheckPngIntact(std::span<const std::uint8_t> file);
Result<PictureShape> CheckGifIntact(std::span<const std::uint8_t> file);

// By detected format name ("jpg", "png", "gif"); other names pass unchecked.
Result<PictureShape> CheckIntact(std::string_view format, std::span<const std::uint8_t> file);

}  // namespace core::img

#endif  // CORE_IMG_INTACT_H_
