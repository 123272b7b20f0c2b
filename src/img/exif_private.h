// The EXIF block that "remove private data" leaves in a result, and the two
// values every metadata mode must carry over: the orientation and, beside it in
// the carrying code, the ICC profile.
//
// Input is a TIFF block as it stands in an EXIF segment after its "Exif\0\0"
// intro (and as a PNG eXIf chunk or a WebP EXIF chunk holds it). Damaged blocks
// give an error and no output; nothing is read outside the block.
//
// Thread safety: pure functions.
#ifndef CORE_IMG_EXIF_PRIVATE_H_
#define CORE_IMG_EXIF_PRIVATE_H_

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace core::img {

// A new TIFF block in the input's byte order with only the tags that describe
// how the picture looks and how it was taken: IFD0's orientation, resolution,
// make, model, software and date, and the EXIF directory's exposure, date, flash,
// focal length, colour space and lens make/model. Everything else is left out,
// among it the GPS directory, the maker note, camera and lens serial numbers,
// owner, artist, copyright and comment tags, and the thumbnail (IFD1).
Result<std::vector<std::uint8_t>> PrivateExif(std::span<const std::uint8_t> tiff);

// IFD0's orientation (1 to 8), or 0 when the block has none or cannot be read.
int ExifOrientation(std::span<const std::uint8_t> tiff);

}  // namespace core::img

#endif  // CORE_IMG_EXIF_PRIVATE_H_
