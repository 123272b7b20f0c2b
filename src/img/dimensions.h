// A picture's dimensions as people see it: the stored width and height from a
// header-only probe, turned by the EXIF orientation of a JPEG, and the fit of a
// picture inside a "max width x max height" box.
//
// The compression engine resizes stored pixels and keeps the EXIF data, so a
// photo stored 600 x 300 with orientation 6 is shown 300 x 600 before and after.
// Callers that offer maximum dimensions fit the shown picture into the box and
// ask the engine for the stored dimensions that give it (FitStoredInBox).
//
// Thread safety: no shared state; every call opens its own file through the
// FileSystem given and closes it on every exit path.
#ifndef CORE_IMG_DIMENSIONS_H_
#define CORE_IMG_DIMENSIONS_H_

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/file_system.h"
#include "tiff/io.h"

namespace core::img {

struct Size {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const Size&) const = default;
};

// What the probe found.
struct PictureSize {
  Size stored;          // as the header says
  int orientation = 1;  // EXIF orientation, 1 to 8; 1 when there is none
  Size shown;           // stored, with the sides swapped for orientations 5 to 8
  Error err;
};

// The EXIF orientation of a JPEG stream read from the start: only the segments
// before the first scan are read. 1 when there is no EXIF segment, when it
// cannot be read, or when the value is outside 1 to 8.
int ReadJpegOrientation(io::ReadSeeker& r);

// Probes the file at path (JPEG, PNG or GIF; the header and, for JPEG, the
// segments before the picture data; for a WebP file, such as a converted
// result, its canvas size, with orientation 1). Errors: the open error,
// ErrUnknownFormat, or the decoder's error for a damaged header.
PictureSize ProbePictureSize(const std::string& path, FileSystem& fs = RealFileSystem());
// The same on bytes in memory.
PictureSize ProbePictureSizeBytes(std::span<const std::uint8_t> bytes);

// `stored` with its sides swapped when orientation is 5 to 8.
Size ShownSize(Size stored, int orientation);

// The stored dimensions to ask for so that the picture, as shown, fits inside
// max_width x max_height (0: that side is not bounded) with its proportions
// kept and never enlarged. A picture already inside the box (or no bound at
// all) gets its own stored dimensions back. The side that does not meet the box
// is rounded to the nearest pixel, at least 1.
Size FitStoredInBox(Size stored, int orientation, std::uint64_t max_width,
                    std::uint64_t max_height);

}  // namespace core::img

#endif  // CORE_IMG_DIMENSIONS_H_
