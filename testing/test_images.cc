/*
 * Builds deterministic test pictures and JPEG helpers. SyntheticPhoto layers gradients, separable
 * waves, fine texture, hard-edged blobs and per-pixel noise, all driven by Hash of the seed, so
 * equal arguments give equal pixels. EncodeJpeg hands off to testcodec::EncodeJpeg and then
 * splices an optional APP1 segment behind SOI. DecodeJpeg reads back with libjpeg, its errors
 * routed through setjmp, and Psnr compares two images sample by sample.
 */
#include "testing/test_images.h"

// clang-format off
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <fstream>
#include <limits>

#include "testing/test_codecs.h"

namespace core::img::testimg {
namespace {

// Integer mixer that spreads the input bits over the whole word; used instead of a random
// generator so every run repeats.
std::uint32_t Hash(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

struct Blob {
  float cx, cy, r2;
  float dr, dg, db;
};

// pub must stay the first member, since JumpOut casts libjpeg's error-manager pointer back to
// JumpErr.
struct JumpErr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void JumpOut(j_common_ptr c) {
  std::longjmp(reinterpret_cast<JumpErr*>(c->err)->jump, 1);
}
// Installed as output_message so libjpeg prints no warnings or error texts.
void Quiet(j_common_ptr) {}

}  // namespace

Image SyntheticPhoto(int width, int height, int channels, std::uint32_t seed) {
  Image img;
  if (width < 1 || height < 1 || (channels != 1 && channels != 3 && channels != 4)) return img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  img.pixels.resize(img.stride() * height);
  constexpr float kTau = 6.2831853f;
  // The phase lies in [0, tau) in steps of tau/1000 and shifts every wave per seed.
  const float phase = static_cast<float>(Hash(seed) % 1000) / 1000.0f * kTau;
  // Separable parts, one table per axis.
  std::vector<float> wave_x(width), fine_x(width), wave_y(height), fine_y(height);
  // sin and cos run width + height times per table pair instead of once per pixel; the pixel loop
  // only multiplies table entries.
  for (int x = 0; x < width; ++x) {
    const float u = static_cast<float>(x) / width;
    wave_x[x] = std::sin(u * kTau * 2.5f + phase);
    fine_x[x] = std::sin(x * 0.35f) * std::sin(x * 0.021f + phase);
  }
  for (int y = 0; y < height; ++y) {
    const float v = static_cast<float>(y) / height;
    wave_y[y] = std::cos(v * kTau * 1.5f + phase);
    fine_y[y] = std::sin(y * 0.27f + phase);
  }
  Blob blobs[12];
  for (int i = 0; i < 12; ++i) {
    const std::uint32_t h = Hash(seed * 131 + i);
    // Radius runs from 4% to just under 22% of the shorter side; for 100x60 that is 2.4 to about
    // 13.1 pixels.
    const float r = (0.04f + (h % 100) / 100.0f * 0.18f) * std::min(width, height);
    // Each colour shift takes 7 hash bits minus 64, so it lies in [-64, 63].
    blobs[i] = {static_cast<float>(Hash(h) % static_cast<std::uint32_t>(width)),
                static_cast<float>(Hash(h + 1) % static_cast<std::uint32_t>(height)),
                r * r,
                static_cast<float>(static_cast<int>(h >> 8 & 127) - 64),
                static_cast<float>(static_cast<int>(h >> 15 & 127) - 64),
                static_cast<float>(static_cast<int>(h >> 22 & 127) - 64)};
  }
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = img.pixels.data() + img.stride() * y;
    const float v = static_cast<float>(y) / height;
    for (int x = 0; x < width; ++x) {
      float r = 70 + 110 * v + 30 * wave_x[x] * wave_y[y];
      float g = 110 + 60 * (1 - v) + 25 * wave_x[x];
      float b = 150 - 80 * v + 25 * wave_y[y];
      const float texture = 14 * fine_x[x] * fine_y[y] * (0.5f + 0.5f * wave_x[x]);
      r += texture;
      g += texture;
      b += texture;
      for (const Blob& bl : blobs) {
        const float dx = x - bl.cx, dy = y - bl.cy;
        // A pixel inside a circle gets the blob's full shift, which makes the hard edges;
        // overlapping blobs add up.
        if (dx * dx + dy * dy < bl.r2) {
          r += bl.dr;
          g += bl.dg;
          b += bl.db;
        }
      }
      // The low 4 hash bits minus 7.5 give noise in [-7.5, 7.5], varying with pixel and seed.
      const float noise =
          static_cast<float>(Hash(static_cast<std::uint32_t>(y) * 65537u + x + seed) & 15) - 7.5f;
      // Clamping before the cast pins sums outside 0..255 to the nearest end; fractions are
      // truncated.
      const auto clamp8 = [](float f) {
        return static_cast<std::uint8_t>(std::clamp(f, 0.0f, 255.0f));
      };
      if (channels == 1) {
        row[x] = clamp8(0.299f * r + 0.587f * g + 0.114f * b + noise);
        continue;
      }
      std::uint8_t* p = row + static_cast<std::size_t>(x) * channels;
      p[0] = clamp8(r + noise);
      p[1] = clamp8(g + noise);
      p[2] = clamp8(b + noise);
      // The wave product maps to 0.5 + 0.5 * w in [0, 1], then to 0..255.
      if (channels == 4) p[3] = clamp8(255 * (0.5f + 0.5f * wave_x[x] * wave_y[y]));
    }
  }
  return img;
}

std::string ExifOrientation(int orientation) {
  // "II", 42, IFD0 at 8; one entry: tag 0x0112, type 3 (SHORT), count 1, the
  // value in the entry; no next IFD.
  const char o = static_cast<char>(orientation);
  // The length is explicit because the literal holds NULs; o and three zeros fill the 4-byte value
  // field, and the last four zeros are the next-IFD offset, 32 bytes in all. Only the low byte of
  // orientation is kept.
  return std::string("Exif\0\0II\x2A\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 24) + o +
         std::string(7, '\0');
}

std::vector<std::uint8_t> EncodeJpeg(const Image& image, const JpegOptions& options) {
  if (image.empty() || (image.channels != 1 && image.channels != 3)) return {};
  std::vector<std::uint8_t> bytes = testcodec::EncodeJpeg(
      image.width, image.height,
      image.channels == 1 ? testcodec::JpegSpace::kGray : testcodec::JpegSpace::kRGB, image.pixels,
      options.quality, options.progressive);
  // A failed encode returns empty bytes, which the size check also passes straight through.
  if (bytes.size() < 2 || options.app1.empty()) return bytes;
  // The APP1 segment goes right behind the start-of-image marker.
  const std::size_t length = options.app1.size() + 2;
  // The length field counts itself but not the marker: a 32-byte payload gives 34, written 0x00
  // 0x22; payloads over 65533 bytes are refused.
  if (length > 0xFFFF) return {};
  std::vector<std::uint8_t> segment = {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8),
                                       static_cast<std::uint8_t>(length & 0xFF)};
  segment.insert(segment.end(), options.app1.begin(), options.app1.end());
  bytes.insert(bytes.begin() + 2, segment.begin(), segment.end());
  return bytes;
}

Image DecodeJpeg(std::span<const std::uint8_t> bytes) {
  jpeg_decompress_struct d{};
  JumpErr err{};
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JumpOut;
  err.pub.output_message = Quiet;
  // result is set before setjmp and never changed, so the error branch can still delete it.
  Image* result = new Image;  // outlives a longjmp without needing a destructor call
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&d);
    delete result;
    return {};
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d, TRUE);
  // Grey streams decode to one channel, every other stream to RGB.
  d.out_color_space = d.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&d);
  result->width = static_cast<int>(d.output_width);
  result->height = static_cast<int>(d.output_height);
  result->channels = d.output_components;
  result->pixels.resize(result->stride() * result->height);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = result->pixels.data() + result->stride() * d.output_scanline;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  Image out = std::move(*result);
  delete result;
  return out;
}

double Psnr(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
      a.pixels.size() != b.pixels.size() || a.pixels.empty()) {
    return 0;
  }
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
    sum += d * d;
  }
  // Identical images have zero error, where the formula would divide by zero.
  if (sum == 0) return std::numeric_limits<double>::infinity();
  const double mse = sum / static_cast<double>(a.pixels.size());
  // Example: a mean squared error of 1 gives 10 * log10(65025), about 48.1 dB.
  return 10 * std::log10(255.0 * 255.0 / mse);
}

bool WriteBytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state after the write reports a failed open as well as a failed write.
  return static_cast<bool>(f);
}

}  // namespace core::img::testimg
