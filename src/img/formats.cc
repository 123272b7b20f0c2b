/*
 * Detects image formats by their first bytes and sends decoding to the JPEG, PNG or GIF decoder.
 * Sniff reads up to 8 bytes and puts the source back, so the chosen decoder starts where the
 * caller left it. DecodeConfig and DecodeImage switch on its answer, and the byte and path
 * variants wrap a BytesSource or FileSource around the same calls. DetectBytesFormat is a
 * separate, shorter check that also recognises BMP and gives short names such as "jpg".
 */
#include "img/formats.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/log.h"
#include "img/decoders.h"

namespace core::img {

// Sniff's error for data no decoder takes; callers compare results against this object.
constinit const FixedError ErrUnknownFormat("image: unknown format", ErrorKind::kUnsupported);
constinit const FixedError ErrImageTooLarge("image: too large to decode");

namespace {

// Input shorter than the signature never matches.
bool StartsWith(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> sig) {
  return bytes.size() >= sig.size() && std::equal(sig.begin(), sig.end(), bytes.begin());
}

enum class Decoder { kNone, kJpeg, kPng, kGif };

// Picks the decoder by the data's magic bytes, the way the decoders themselves
// check them, and puts the source back where it was.
Result<Decoder> Sniff(Source& src) {
  const std::uint64_t start = src.Position();
  std::array<std::uint8_t, 8> head{};
  auto [n, err] = src.ReadFull(head);
  // The seek comes before the error check, so the position is restored on every path.
  src.Seek(start);
  if (err) return {Decoder::kNone, err};
  const std::span<const std::uint8_t> got(head.data(), n);
  // Only the two-byte start-of-image marker is checked for JPEG.
  if (StartsWith(got, {0xFF, 0xD8})) return {Decoder::kJpeg, Error()};
  if (StartsWith(got, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}))
    return {Decoder::kPng, Error()};
  if (StartsWith(got, {'G', 'I', 'F', '8', '7', 'a'}) ||
      StartsWith(got, {'G', 'I', 'F', '8', '9', 'a'})) {
    return {Decoder::kGif, Error()};
  }
  return {Decoder::kNone, ErrUnknownFormat};
}

}  // namespace

// Looks at 2 to 4 bytes; anything else, WebP included, gives an empty string.
std::string DetectBytesFormat(std::span<const std::uint8_t> bytes) {
  if (StartsWith(bytes, {0xFF, 0xD8})) return "jpg";
  if (StartsWith(bytes, {0x42, 0x4D})) return "bmp";
  if (StartsWith(bytes, {0x89, 0x50, 0x4E, 0x47})) return "png";
  if (StartsWith(bytes, {0x47, 0x49, 0x46, 0x38})) return "gif";
  return "";
}

bool LooksLikeWebp(std::string_view head) {
  // The four size bytes between "RIFF" and "WEBP" are not checked.
  return head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP";
}

// Reads 4 bytes from the current position and, unlike Sniff, leaves the source after them.
Result<std::string> DetectSourceFormat(Source& src) {
  std::array<std::uint8_t, 4> head{};
  // Only the count decides: a read error is the same as reading too little.
  auto [n, err] = src.ReadFull(head);
  err.Ignore();
  if (n < head.size()) return {"", Error()};
  return {DetectBytesFormat(head), Error()};
}

Result<std::string> DetectFileFormat(const std::string& path, FileSystem& fs) {
  auto [src, err] = FileSource::Open(path, fs);
  if (err) {
    // Only open errors are logged; an unrecognised format returns an empty name with no error.
    log::Warnf("!!!DetectFileFormat %v", err);
    return {"", err};
  }
  return DetectSourceFormat(*src);
}

DecodeConfigResult DecodeConfig(Source& src) {
  auto [decoder, err] = Sniff(src);
  switch (decoder) {
    case Decoder::kJpeg:
      return decoders::JpegConfig(src);
    case Decoder::kPng:
      return decoders::PngConfig(src);
    case Decoder::kGif:
      return decoders::GifConfig(src);
    case Decoder::kNone:
      break;
  }
  // For unrecognised data, err is Sniff's: its read error or ErrUnknownFormat, with an empty
  // format name.
  return {ImageConfig(), "", err};
}

Result<Image> DecodeImage(Source& src, std::uint64_t max_pixels) {
  auto [decoder, err] = Sniff(src);
  switch (decoder) {
    case Decoder::kJpeg:
      return decoders::JpegDecode(src, max_pixels);
    case Decoder::kPng:
      return decoders::PngDecode(src, max_pixels);
    case Decoder::kGif:
      return decoders::GifDecode(src, max_pixels);
    case Decoder::kNone:
      break;
  }
  return {Image(), err};
}

DecodeConfigResult DecodeConfigBytes(std::span<const std::uint8_t> bytes) {
  BytesSource src(bytes);
  return DecodeConfig(src);
}

Result<Image> DecodeImageBytes(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  BytesSource src(bytes);
  return DecodeImage(src, max_pixels);
}

DecodeConfigResult readDecodeConfig(const std::string& path, FileSystem& fs) {
  auto [src, err] = FileSource::Open(path, fs);
  if (err) return {ImageConfig(), "", err};
  return DecodeConfig(*src);
}

Result<Image> openImage(const std::string& path, FileSystem& fs) {
  auto [src, err] = FileSource::Open(path, fs);
  if (err) return {Image(), err};
  return DecodeImage(*src);
}

// Decodes the whole picture, not just its header; any error gives 0 x 0.
Dimensions GetDimensions(const std::string& path, FileSystem& fs) {
  auto [image, err] = openImage(path, fs);
  if (err) return {0, 0, err};
  return {image.width, image.height, Error()};
}

}  // namespace core::img
