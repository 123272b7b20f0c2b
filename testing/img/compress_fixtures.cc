/*
 * Builds small image byte strings for compression tests and reads some back: PNGs assembled chunk
 * by chunk with zlib or encoded through testcodec, with an optional extra chunk inserted after
 * IHDR; JPEGs carrying Exif and XMP segments together with a version that has XMP removed and Exif
 * cut; and GIFs over a fixed palette. Decode turns any of them into RGBA through stb_image, and
 * PngChunkTypes lists a PNG's chunks in file order. Encoder failures surface as std::runtime_error
 * through NonEmpty.
 */
#include "testing/img/compress_fixtures.h"

#include <stb/stb_image.h>
#include <zlib.h>

#include <array>
#include <stdexcept>

#include "testing/test_codecs.h"

namespace core::img::fixtures {

namespace {

void PutBE32(std::string& out, std::uint32_t v) {
  // Most significant byte first: 0x01020304 becomes bytes 01 02 03 04.
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::string PngChunk(const std::string& type, const std::string& data) {
  std::string c;
  PutBE32(c, static_cast<std::uint32_t>(data.size()));
  c += type;
  c += data;
  // The CRC covers the type and data but not the length, as PNG requires; crc32 starts from 0.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  PutBE32(c, static_cast<std::uint32_t>(crc));
  return c;
}

std::string ColourChunkData(const std::string& type) {
  if (type == "gAMA") return std::string("\x00\x00\xB1\x8F", 4);  // 1/2.2
  if (type == "sRGB") return std::string(1, '\0');
  // A name, its terminator, the method byte, then a zlib stream of no bytes.
  if (type == "iCCP")
    return std::string("icc\0\0", 5) + std::string("x\x9c\x03\x00\x00\x00\x00\x01", 8);
  if (type == "cHRM") return std::string(32, '\x01');
  // Any other type gets four filler bytes.
  return "1234";
}

// Puts a chunk of `type` right after IHDR (signature 8 bytes + IHDR 25 bytes).
std::string InsertAfterIhdr(std::string png, const std::string& type) {
  if (type.empty()) return png;
  // Offset 33 is the 8-byte signature plus IHDR's 4 length, 4 type, 13 data and 4 CRC bytes.
  png.insert(33, PngChunk(type, ColourChunkData(type)));
  return png;
}

// The encoders' bytes as a string; they return empty bytes on failure.
std::string NonEmpty(const testcodec::Bytes& bytes, const char* what) {
  if (bytes.empty()) throw std::runtime_error(what);
  return std::string(bytes.begin(), bytes.end());
}

std::string TiffWithThumbnail() {
  // Little-endian TIFF: IFD0 at 8 with one entry and a pointer to IFD1 at 26;
  // IFD1 with the thumbnail offset and length; the thumbnail at 56.
  std::string t("II*\0\x08\0\0\0", 8);
  t += std::string("\x01\x00", 2);  // IFD0: 1 entry
  t += std::string(
      "\x0F\x01\x02\x00\x04\x00\x00\x00"
      "abc\0",
      12);                                                                   // Make, ASCII, "abc"
  t += std::string("\x1A\x00\x00\x00", 4);                                   // next IFD: 26
  t += std::string("\x02\x00", 2);                                           // IFD1: 2 entries
  t += std::string("\x01\x02\x04\x00\x01\x00\x00\x00\x38\x00\x00\x00", 12);  // offset 56
  t += std::string("\x02\x02\x04\x00\x01\x00\x00\x00\x0A\x00\x00\x00", 12);  // length 10
  t += std::string("\0\0\0\0", 4);                                           // no IFD2
  // The 8-byte header, IFD0's 2-byte count, one 12-byte entry and the 4-byte pointer end at 26;
  // IFD1's count, two entries and terminator add 2 + 24 + 4 to reach 56, where these 10 bytes
  // begin, matching the recorded length.
  t += std::string("\xFF\xD8thumb\xFF\xD9", 9) + "!";                        // the thumbnail
  return t;
}

std::string App1(const std::string& payload) {
  std::string s("\xFF\xE1", 2);
  // The length field counts its own two bytes: a 10-byte payload gives 12.
  std::size_t len = payload.size() + 2;
  s.push_back(static_cast<char>(len >> 8));
  s.push_back(static_cast<char>(len));
  return s + payload;
}

}  // namespace

const std::string& SmallJpeg() {
  // Built once and never freed, so the reference stays valid until process exit.
  static const std::string* jpeg = [] {
    std::vector<std::uint8_t> grey(16 * 16);
    // The uint8 cast wraps: i=40 gives 280, stored as 24.
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i * 7);
    const testcodec::Bytes bytes =
        testcodec::EncodeJpeg(16, 16, testcodec::JpegSpace::kGray, grey, 90);
    return new std::string(NonEmpty(bytes, "jpeg encode"));
  }();
  return *jpeg;
}

std::string PngWithChunk(const std::string& chunk_type) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += PngChunk("IHDR", std::string("\0\0\0\x01\0\0\0\x01\x08\0\0\0\0", 13));
  std::string raw(2, '\0');  // filter byte + one grey sample
  // compressBound gives room for the worst case; len then holds the real size and z is cut to it.
  uLongf len = compressBound(2);
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), 2);
  z.resize(len);
  png += PngChunk("IDAT", z);
  png += PngChunk("IEND", "");
  return InsertAfterIhdr(png, chunk_type);
}

JpegWithMetadata MakeJpegWithMetadata(bool damaged_exif, const std::string& base) {
  // base is taken to start with the 2-byte SOI marker; both segments go right after it.
  std::string soi = base.substr(0, 2);
  std::string rest = base.substr(2);
  std::string tiff = damaged_exif ? std::string("II*\0", 4) : TiffWithThumbnail();
  std::string exif = App1(std::string("Exif\0\0", 6) + tiff);
  std::string xmp = App1(std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>");

  JpegWithMetadata j;
  j.bytes = soi + exif + xmp + rest;
  if (damaged_exif) {
    // With damaged Exif only XMP is removed and the Exif segment stays byte for byte.
    j.stripped = soi + exif + rest;
  } else {
    // IFD0's next pointer (TIFF bytes 22..25) zeroed; everything from IFD1 (26) on cut.
    std::string cut = tiff.substr(0, 26);
    // IFD0's next pointer starts at 22 = 8 header + 2 count + 12 entry.
    cut.replace(22, 4, std::string(4, '\0'));
    j.stripped = soi + App1(std::string("Exif\0\0", 6) + cut) + rest;
  }
  return j;
}

std::string EncodePng(const std::vector<std::uint8_t>& rgb, int width, int height,
                      const std::string& chunk_type) {
  testcodec::PngParams params;
  params.width = width;
  params.height = height;
  params.samples = rgb;
  return InsertAfterIhdr(NonEmpty(testcodec::EncodePng(params), "png encode"), chunk_type);
}

std::string EncodeJpeg(const std::vector<std::uint8_t>& rgb, int width, int height, int quality) {
  return NonEmpty(testcodec::EncodeJpeg(width, height, testcodec::JpegSpace::kRGB, rgb, quality),
                  "jpeg encode");
}

std::string EncodeGif(const std::vector<std::uint8_t>& rgb, int width, int height) {
  // A 3-3-2 palette: bits 7..5 of the index pick red, 4..2 green and 1..0 blue, each scaled to
  // 0..255; index 255 gives 255, 255, 255.
  std::vector<std::array<std::uint8_t, 3>> palette(256);
  for (int i = 0; i < 256; ++i) {
    palette[i] = {static_cast<std::uint8_t>((i >> 5) * 255 / 7),
                  static_cast<std::uint8_t>(((i >> 2) & 7) * 255 / 7),
                  static_cast<std::uint8_t>((i & 3) * 255 / 3)};
  }
  testcodec::GifFrame frame;
  frame.width = width;
  frame.height = height;
  frame.indices.resize(rgb.size() / 3);
  for (std::size_t i = 0; i < frame.indices.size(); ++i) {
    const std::uint8_t* p = &rgb[i * 3];
    // Each pixel keeps the top 3 bits of red and green and the top 2 of blue: white gives 224 | 28
    // | 3 = 255.
    frame.indices[i] = static_cast<std::uint8_t>((p[0] >> 5) << 5 | (p[1] >> 5) << 2 | (p[2] >> 6));
  }
  return NonEmpty(testcodec::EncodeGif(width, height, palette, {frame}), "gif encode");
}

Decoded Decode(const std::string& bytes) {
  Decoded d;
  int channels = 0;
  stbi_uc* pixels =
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                            static_cast<int>(bytes.size()), &d.width, &d.height, &channels, 4);
  d.ok = pixels != nullptr;
  if (d.ok) d.rgba.assign(pixels, pixels + static_cast<std::size_t>(d.width) * d.height * 4);
  stbi_image_free(pixels);
  return d;
}

std::vector<std::string> PngChunkTypes(const std::string& bytes) {
  std::vector<std::string> types;
  // Anything without the PNG signature gives an empty list.
  if (bytes.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return types;
  std::size_t pos = 8;
  // Each chunk needs 12 bytes of length, type and CRC besides its data. The type is recorded
  // before the length is checked, so a chunk cut short is still listed and ends the scan; the
  // subtraction cannot underflow because this loop condition holds.
  while (pos + 12 <= bytes.size()) {
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len = len << 8 | static_cast<std::uint8_t>(bytes[pos + i]);
    types.push_back(bytes.substr(pos + 4, 4));
    if (len > bytes.size() - pos - 12) break;
    pos += 12 + len;
  }
  return types;
}

}  // namespace core::img::fixtures
