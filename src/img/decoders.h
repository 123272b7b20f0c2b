// The per-format decoders behind the probes of img/formats.h. Each reads from a
// source positioned at the start of its data; callers pick one by signature.
// Errors carry the library's own message behind a format prefix ("jpeg: ...",
// "png: ...", "gif: ..."), or the source's read error unchanged.
#ifndef CORE_IMG_DECODERS_H_
#define CORE_IMG_DECODERS_H_

#include <cstdint>

#include "base/error.h"
#include "img/formats.h"
#include "img/source.h"
#include "pixel/image.h"

namespace core::img::decoders {

DecodeConfigResult JpegConfig(Source& src);
Result<Image> JpegDecode(Source& src, std::uint64_t max_pixels);

DecodeConfigResult PngConfig(Source& src);
Result<Image> PngDecode(Source& src, std::uint64_t max_pixels);

DecodeConfigResult GifConfig(Source& src);
Result<Image> GifDecode(Source& src, std::uint64_t max_pixels);

}  // namespace core::img::decoders

#endif  // CORE_IMG_DECODERS_H_
