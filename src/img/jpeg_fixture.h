// Test and benchmark helper: decodes and encodes JPEG pictures straight through
// libjpeg, independently of the code under test. Header-only; link JPEG::JPEG.
#ifndef CORE_IMG_JPEG_FIXTURE_H_
#define CORE_IMG_JPEG_FIXTURE_H_

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <jpeglib.h>

namespace core::testing {

struct Picture {
  int width = 0;
  int height = 0;
  int components = 0;
  std::vector<std::uint8_t> pixels;
};

namespace jpeg_fixture_internal {
struct ErrorManager {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
inline void OnError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1); }
inline void Quiet(j_common_ptr, int) {}
}  // namespace jpeg_fixture_internal

// The decoded picture, or nullopt when libjpeg refuses the data.
inline std::optional<Picture> DecodeJpeg(const std::vector<std::uint8_t>& data) {
  using namespace jpeg_fixture_internal;
  jpeg_decompress_struct info;
  ErrorManager err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnError;
  err.mgr.emit_message = Quiet;
  Picture pic;  // set before setjmp, so nothing needs to survive a longjmp
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_start_decompress(&info);
  pic.width = static_cast<int>(info.output_width);
  pic.height = static_cast<int>(info.output_height);
  pic.components = info.output_components;
  std::size_t stride = static_cast<std::size_t>(pic.width) * static_cast<std::size_t>(pic.components);
  pic.pixels.resize(stride * static_cast<std::size_t>(pic.height));
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pic.pixels.data() + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return pic;
}

// Encodes an RGB picture (stride = width * 3) as a baseline JPEG with only SOI,
// APP0 and the tables: no EXIF.
inline std::vector<std::uint8_t> EncodeJpeg(const std::uint8_t* rgb, int width, int height, int quality) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::size_t stride = static_cast<std::size_t>(width) * 3;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(rgb) + stride * info.next_scanline;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

}  // namespace core::testing

#endif  // CORE_IMG_JPEG_FIXTURE_H_
