// What a result keeps of its original's metadata. Every route ends here: the
// encoders write a picture, and this step gives it the original's metadata as
// the chosen mode wants it, then checks that the picture still looks as the
// original does (its EXIF orientation and its ICC profile are there).
//
//   kDefault  JPEG: the encoder's result as it is (EXIF and ICC profile kept, XMP
//             and the EXIF thumbnail removed by the adapters); a missing EXIF or
//             ICC profile is put back. PNG: iCCP and eXIf put back when the
//             optimiser dropped them. WebP: the ICC profile and the EXIF without
//             its thumbnail written into the file.
//   kAll      also XMP (with extended XMP), COM, every other APPn segment and
//             the EXIF thumbnail of a JPEG (not the multi-picture index, whose
//             offsets belong to the original); a PNG's eXIf, tEXt, zTXt, iTXt,
//             tIME and pHYs; a WebP gets ICC, the whole EXIF and XMP.
//   kPrivate  the EXIF rebuilt with safe tags only (PrivateExif, exif_private.h);
//             XMP, COM, IPTC and the other APPn segments, PNG text chunks, and
//             GIF comments and XMP (GifWithoutPrivateBlocks, gif_meta.h) removed;
//             ICC profile kept.
//
// GIF results are otherwise left as gifsicle writes them (it keeps comments and
// application extensions). Thread safety: pure functions.
#ifndef CORE_IMG_CARRY_METADATA_H_
#define CORE_IMG_CARRY_METADATA_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace core::img {

enum class MetadataMode { kDefault, kAll, kPrivate };

// "" and "default", "all", "private"; anything else is an error that names the
// three choices.
Result<MetadataMode> ParseMetadataMode(std::string_view text);

// `result` (the encoder's output for `original`) with the metadata `mode` keeps.
// Fails when the original's orientation or ICC profile cannot be kept (the
// result must then not be used), or when the result is a JPEG, PNG or WebP that
// cannot be parsed. A result of another format comes back unchanged.
Result<std::string> CarryMetadata(std::string_view original, std::string_view result,
                                  MetadataMode mode);

}  // namespace core::img

#endif  // CORE_IMG_CARRY_METADATA_H_
