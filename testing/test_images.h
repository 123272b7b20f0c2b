// Pictures made up for tests, benchmarks and the thumbnail command-line driver:
// a photo-like synthetic image, and JPEG helpers that go straight through
// libjpeg, never through the code under test. This and testing/test_codecs.h (the
// encoders) are the place for new picture makers. Not linked into the product.
#ifndef CORE_TESTING_TEST_IMAGES_H_
#define CORE_TESTING_TEST_IMAGES_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pixel/image.h"

namespace core::img::testimg {

// A deterministic photo-like picture: smooth gradients, soft shapes with hard
// edges, fine texture and sensor-like noise, so that JPEG sizes and decode times
// resemble a real photograph's. channels: 1, 3 or 4 (4 adds a varying alpha).
Image SyntheticPhoto(int width, int height, int channels, std::uint32_t seed = 1);

struct JpegOptions {
  int quality = 90;
  bool progressive = false;
  // Raw bytes of an APP1 segment payload to write right after SOI (e.g.
  // "Exif\0\0" plus a TIFF block), or empty for none.
  std::string app1;
};

// An APP1 payload for JpegOptions::app1: "Exif" 00 00 and a little-endian TIFF
// block whose IFD0 holds the one tag Orientation (0x0112, SHORT) = orientation.
std::string ExifOrientation(int orientation);

// Encodes a 1- or 3-channel image as JPEG (through testcodec::EncodeJpeg);
// empty on failure.
std::vector<std::uint8_t> EncodeJpeg(const Image& image, const JpegOptions& options = {});

// Decodes a JPEG to grey or RGB; an empty image on failure.
Image DecodeJpeg(std::span<const std::uint8_t> bytes);

// Peak signal-to-noise ratio in dB over all samples of two images of the same
// shape; +infinity when identical, 0 when the shapes differ.
double Psnr(const Image& a, const Image& b);

// Writes bytes to path; false on failure.
bool WriteBytes(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace core::img::testimg

#endif  // CORE_TESTING_TEST_IMAGES_H_
