/*
 * Builds small test inputs in memory and runs tool binaries. MakePng fills sample rows and hands
 * them to the test PNG encoder, and MakeGif writes a whole GIF89a file byte by byte with an LZW
 * stream that does no compression. MakeJpeg encodes a synthetic photo, and AddJpegSegment splices
 * a length-prefixed segment in behind the SOI of an existing JPEG. RunTool resolves names under
 * ToolsDir and uses that directory as the working directory.
 */
#include "testing/tools/tool_images.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "testing/temp_dir.h"
#include "testing/test_codecs.h"
#include "testing/test_images.h"

namespace core::tooltest {

std::string ToolsDir() { return testing::BinaryDir() + "/tools"; }

ProcessResult RunTool(const std::string& name, const std::vector<std::string>& args) {
  return DefaultProcessRunner().Run(ToolsDir() + "/" + name, args, ToolsDir(), {});
}

std::vector<std::uint8_t> MakePng(int width, int height, int channels) {
  img::testcodec::PngParams params;
  params.width = width;
  params.height = height;
  // PNG colour type 6 is RGBA and 2 is RGB; the stride is width times channels, e.g. width 10 with
  // 4 channels gives 40 bytes per row.
  params.color_type = channels == 4 ? 6 : 2;
  const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  params.samples.resize(stride * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p =
          &params.samples[static_cast<std::size_t>(y) * stride +
                          static_cast<std::size_t>(x) * static_cast<std::size_t>(channels)];
      // Red follows a sine wave and so stays within 8..248; green and blue ramp 0..255 across and
      // down, and max(1, ...) keeps a width or height of 1 from dividing by zero.
      p[0] = static_cast<std::uint8_t>(128 + 120 * std::sin(x * 0.05 + y * 0.02));
      p[1] = static_cast<std::uint8_t>((x * 255) / std::max(1, width - 1));
      p[2] = static_cast<std::uint8_t>((y * 255) / std::max(1, height - 1));
      // Alpha cycles through 192..255 along the diagonals.
      if (channels == 4) p[3] = static_cast<std::uint8_t>(255 - (x + y) % 64);
    }
  }
  return img::testcodec::EncodePng(params);
}

std::vector<std::uint8_t> MakeGif(int width, int height) {
  std::vector<std::uint8_t> g = Bytes("GIF89a");
  auto u16 = [&](int v) {
    g.push_back(static_cast<std::uint8_t>(v & 0xFF));
    g.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  u16(width);
  u16(height);
  // Packed byte 0xF7 means a global table is present with size field 7, i.e. 2^(7+1) = 256 entries
  // of 3 bytes each.
  g.insert(g.end(), {0xF7, 0, 0});  // global table of 256 colours
  for (int i = 0; i < 256; ++i) {
    g.insert(g.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                       static_cast<std::uint8_t>((i * 7) & 0xFF)});
  }
  g.push_back(0x2C);  // image descriptor
  u16(0);
  u16(0);
  u16(width);
  u16(height);
  // Packed byte 0 means no local colour table and no interlacing.
  g.push_back(0);
  // LZW with 9-bit codes only: a clear code before every 254 pixels keeps the
  // code table from growing, so no compression logic is needed.
  const int min_code_size = 8, clear = 256, end = 257;
  g.push_back(min_code_size);
  std::vector<std::uint8_t> data;
  std::uint32_t acc = 0;
  int bits = 0;
  // Codes are packed least significant bit first: after put(256), acc holds 9 bits, one byte 0x00
  // goes out and 1 bit stays pending.
  auto put = [&](int code) {
    acc |= static_cast<std::uint32_t>(code) << bits;
    bits += 9;
    while (bits >= 8) {
      data.push_back(static_cast<std::uint8_t>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  };
  const long pixels = static_cast<long>(width) * height;
  for (long i = 0; i < pixels; ++i) {
    // After a clear, 254 codes add at most 253 table entries (258..510), so a decoder never moves
    // past 9-bit codes.
    if (i % 254 == 0) put(clear);
    const long x = i % width, y = i / width;
    put(static_cast<int>((x * 3 + y * 5 + (x * y) / 7) & 0xFF));
  }
  put(end);
  // Flushes the last partial byte of the final code.
  if (bits > 0) data.push_back(static_cast<std::uint8_t>(acc & 0xFF));
  // Image data goes out in sub-blocks of at most 255 bytes, each behind its length byte; the 0
  // below ends them and 0x3B ends the file.
  for (std::size_t i = 0; i < data.size(); i += 255) {
    const std::size_t n = std::min<std::size_t>(255, data.size() - i);
    g.push_back(static_cast<std::uint8_t>(n));
    g.insert(g.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
             data.begin() + static_cast<std::ptrdiff_t>(i + n));
  }
  g.push_back(0);
  g.push_back(0x3B);
  return g;
}

std::vector<std::uint8_t> MakeJpeg(int width, int height) {
  return img::testimg::EncodeJpeg(img::testimg::SyntheticPhoto(width, height, 3));
}

std::vector<std::uint8_t> AddJpegSegment(const std::vector<std::uint8_t>& jpeg, int marker,
                                         const std::vector<std::uint8_t>& payload) {
  // Needs jpeg to start with its two SOI bytes. The new segment goes right after them, e.g. a
  // 10-byte payload gets the length bytes 0x00 0x0C.
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  const std::size_t len = payload.size() + 2;
  out.insert(out.end(),
             {0xFF, static_cast<std::uint8_t>(marker & 0xFF), static_cast<std::uint8_t>(len >> 8),
              static_cast<std::uint8_t>(len & 0xFF)});
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

}  // namespace core::tooltest
