// Small images made up for the encoder adapter tests: files to feed the tools,
// and a decoder independent of the code under test to check what comes back.
// The pictures themselves come from testing/test_images.h (synthetic pictures) and
// testing/test_codecs.h (the encoders); add new picture makers there. What is here
// is only what the adapter tests need on top: PNG chunks, JPEG metadata, and
// the encoders' results as strings. Test-only; not linked into the product.
#ifndef CORE_TESTING_IMG_COMPRESS_FIXTURES_H_
#define CORE_TESTING_IMG_COMPRESS_FIXTURES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace core::img::fixtures {

// A 16x16 grey baseline JPEG (SOI, APP0, DQT, SOF0, DHT, SOS, ...).
const std::string& SmallJpeg();

// A 1x1 grey PNG with correct CRCs; `chunk_type` (e.g. "gAMA", "iCCP"), when not
// empty, adds a chunk of that type with plausible data right after IHDR.
std::string PngWithChunk(const std::string& chunk_type);

// `base` (a JPEG; SmallJpeg by default) with an EXIF segment whose IFD1 holds a
// thumbnail and an XMP segment right after its SOI; `stripped` is what remains
// once XMP and the thumbnail are removed.
// With damaged_exif the EXIF segment's TIFF block is 4 bytes long (it cannot be
// parsed), and `stripped` keeps that segment unchanged.
struct JpegWithMetadata {
  std::string bytes;
  std::string stripped;
};
JpegWithMetadata MakeJpegWithMetadata(bool damaged_exif = false,
                                      const std::string& base = SmallJpeg());

// Encoders for RGB pixels (width * height * 3 bytes, e.g. testimg::SyntheticPhoto
// with 3 channels), through testcodec. EncodePng inserts `chunk_type` as
// PngWithChunk does; EncodeGif quantises to a fixed 3-3-2 palette.
std::string EncodePng(const std::vector<std::uint8_t>& rgb, int width, int height,
                      const std::string& chunk_type = "");
std::string EncodeJpeg(const std::vector<std::uint8_t>& rgb, int width, int height, int quality);
std::string EncodeGif(const std::vector<std::uint8_t>& rgb, int width, int height);

// Decodes a JPEG, PNG or GIF (first frame) fully. ok is false when it cannot.
struct Decoded {
  bool ok = false;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};
Decoded Decode(const std::string& bytes);

// The types of a PNG file's chunks in order (empty when not a PNG).
std::vector<std::string> PngChunkTypes(const std::string& bytes);

}  // namespace core::img::fixtures

#endif  // CORE_TESTING_IMG_COMPRESS_FIXTURES_H_
