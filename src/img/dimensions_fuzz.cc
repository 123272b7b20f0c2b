// The picture-size probe on hostile bytes: the header probe and, for JPEG, the
// segment list and the EXIF reader behind the orientation. Must not crash, and
// what it reports must be a picture's size and a valid orientation.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "img/dimensions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::img::PictureSize got = core::img::ProbePictureSizeBytes(std::span(data, size));
  if (got.err) return 0;
  if (got.orientation < 1 || got.orientation > 8) std::abort();
  if (got.stored.width < 0 || got.stored.height < 0) std::abort();
  if (got.shown.width * got.shown.height != got.stored.width * got.stored.height) std::abort();
  return 0;
}
