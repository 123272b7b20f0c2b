/*
 * Wraps the epeg codec in two one-shot operations: each opens a handle on the input, sets the
 * output size, quality and destination, then encodes once. Any in-memory JPEG is copied into a
 * vector, and every path after a successful open closes the handle.
 */
#include "epeg/epeg_bridge.h"

#include "base/strfmt.h"
#include "epeg/epeg_codec.h"

namespace core::epeg {
namespace {

Error openError(const std::string& input) {
  return Error::New(Sprintf("Epeg could not open image %s", input));
}

Error encodeError() { return Error::New("Epeg encode error"); }

}  // namespace

Result<std::vector<std::uint8_t>> Resize(const std::string& input, const std::string& output, int w,
                                         int h, FileSystem& fs) {
  Epeg_Image* im = epeg_file_open(input.c_str(), fs);
  // A failed open leaves no handle, so there is nothing to close.
  if (im == nullptr) return {{}, openError(input)};
  epeg_decode_size_set(im, w, h);
  epeg_quality_set(im, 100);
  unsigned char* data = nullptr;
  std::size_t size = 0;
  if (!output.empty()) {
    epeg_file_output_set(im, output.c_str());
  } else {
    epeg_memory_output_set(im, &data, &size);
  }
  if (epeg_encode(im) != 0) {
    epeg_close(im);
    return {{}, encodeError()};
  }
  std::vector<std::uint8_t> bytes;
  // data is only filled for the memory destination, and must be copied before epeg_close, whose
  // handle owns and frees that buffer.
  if (output.empty()) bytes.assign(data, data + size);
  epeg_close(im);
  return {std::move(bytes), {}};
}

Result<std::vector<std::uint8_t>> Thumbnail(const std::string& input, int size, int quality,
                                            ScaleType scaleType, FileSystem& fs) {
  Epeg_Image* im = epeg_file_open(input.c_str(), fs);
  if (im == nullptr) return {{}, openError(input)};
  int w = 0;
  int h = 0;
  epeg_size_get(im, &w, &h);
  // Sized from the stored picture: for example, 1200x800 with size 120 under ScaleTypeFitMax gives
  // 120x80.
  const ThumbnailSize t = calcThumbnailSize(w, h, size, scaleType);
  epeg_decode_size_set(im, t.thumbWidth, t.thumbHeight);
  epeg_quality_set(im, quality);
  unsigned char* data = nullptr;
  std::size_t length = 0;
  epeg_memory_output_set(im, &data, &length);
  if (epeg_encode(im) != 0) {
    epeg_close(im);
    return {{}, encodeError()};
  }
  std::vector<std::uint8_t> bytes(data, data + length);
  epeg_close(im);
  return {std::move(bytes), {}};
}

}  // namespace core::epeg
