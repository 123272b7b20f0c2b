// Thumbnails: the small preview of every registered image, the PNG resize of
// the target-size search, and the PNG encoding both need.
//
// MakeThumbnail tries, in order: the picture a camera embedded in the EXIF data
// (used as stored), a reduced-scale decode through the scaled JPEG re-encoder
// (JPEG only), and a full decode followed by Mitchell–Netravali resampling
// (PNG and GIF). Pictures above kThumbnailMaxPixels get ErrNoThumbnail; that is
// decided on the header alone, before anything is decoded. A JPEG's thumbnail
// is turned upright by its EXIF orientation (all eight values); the two JPEG
// methods themselves give the picture as stored.
//
// Files are read (and ResizePNG's output written) through the FileSystem given,
// the real one by default.
//
// Thread safety: no shared state. The caller serialises MakeThumbnail (one
// thumbnail at a time bounds its memory); ResizePNG and PNGImageToBytes may run
// on many threads at once.
#ifndef CORE_IMG_THUMBNAIL_H_
#define CORE_IMG_THUMBNAIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "pixel/image.h"

namespace core::img {

// "image should not produce thumbnail": the picture is above the pixel limit.
extern const FixedError ErrNoThumbnail;

// The largest width x height that gets a thumbnail (5120 x 5120). Decoding a
// PNG or GIF of that size whole takes 100 MiB as RGBA; the limit keeps the
// thumbnail builder's memory to that.
inline constexpr std::uint64_t kThumbnailMaxPixels = 0x1900000;
// The same limit for JPEG (2^28, e.g. 16384 x 16384, well above the 48-200 MP of
// today's phones and cameras). A JPEG is never decoded whole for its thumbnail:
// the embedded preview is used, or the picture is decoded at 1/8 scale, so a
// JPEG at this limit takes 2^28 / 64 pixels (12 MiB as RGB) while decoding.
inline constexpr std::uint64_t kThumbnailMaxJpegPixels = std::uint64_t{1} << 28;
// The box that the scaled-decode and resample methods fit into.
inline constexpr int kThumbnailSize = 120;
// JPEG quality of the intermediate reduced-scale thumbnail.
inline constexpr int kThumbnailEpegQuality = 75;

// The thumbnail of the image file at path. Errors: the probe's error (open
// error, unknown format for BMP and WebP, damaged header), ErrNoThumbnail, or
// the error of the method that was used last.
Result<Image> MakeThumbnail(const std::string& path, FileSystem& fs = RealFileSystem());

// The picture embedded in a JPEG's EXIF data, decoded, at its stored size and
// orientation. Any error of the EXIF reader or the decoder is returned.
Result<Image> ThumbnailByExif(const std::string& path, FileSystem& fs = RealFileSystem());

// A JPEG decoded at reduced scale into kThumbnailSize (longer side), through
// the scaled JPEG re-encoder at kThumbnailEpegQuality, then decoded.
Result<Image> ThumbnailByEpeg(const std::string& path, FileSystem& fs = RealFileSystem());

// Full decode, then resample into the kThumbnailSize box; a picture already
// inside the box comes back as decoded. A decode failure prints "decode failed"
// on standard output and returns the decoder's error.
Result<Image> ThumbnailByResize(const std::string& path, FileSystem& fs = RealFileSystem());

// Decodes input and resamples it to width x height (Mitchell–Netravali). A zero
// side keeps the aspect ratio: the scale comes from the other side, and the
// missing side is the original divided by it, plus 0.7, truncated (at least 1). Both zero,
// or the original size, return the decoded picture unchanged. With a non-empty
// output the picture is also written there as PNG (created or truncated, 0666
// before the file-creation mask); the picture is returned together with an
// encode or write error. Negative sizes are refused.
Result<Image> ResizePNG(const std::string& input, const std::string& output, int width, int height,
                        FileSystem& fs = RealFileSystem());

// The PNG encoding of image (grey, grey+alpha, RGB or RGBA; an RGBA or
// grey+alpha picture that is fully opaque is stored without alpha) at the
// default compression level. An encoder error comes with no bytes.
Result<std::vector<std::uint8_t>> PNGImageToBytes(const Image& image);

}  // namespace core::img

#endif  // CORE_IMG_THUMBNAIL_H_
