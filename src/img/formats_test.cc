/*
 * Tests detection, the WebP head check, the header probe, full-decode dimensions and error
 * reporting, using test images built in memory by testcodec and written to temporary files.
 * Detection is checked for going by content alone, and header probes for how many bytes they read
 * from a BytesSource. LogCapture checks which calls write warning lines. Expected format names
 * differ by function: detection says "jpg", while the probes give the decoder's name "jpeg".
 */
#include "img/formats.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "testing/temp_dir.h"
#include "testing/test_codecs.h"

namespace core::img {
namespace {

using testcodec::Bytes;
using namespace std::string_literals;

// TempDir::WriteFile takes its content as a string, so encoded bytes are copied into one.
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Deterministic but uneven pixel bytes: each is (i*7) ^ (i>>5) truncated to 8 bits, e.g. i = 40
// gives 280 ^ 1 = 281, stored as 25.
Bytes Gradient(int width, int height, int channels) {
  Bytes px(static_cast<std::size_t>(width) * height * channels);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 5));
  return px;
}

// PNG colour type 2 is truecolour, three 8-bit samples per pixel, matching the three-channel
// gradient.
Bytes RgbPng(int width, int height) {
  testcodec::PngParams params;
  params.width = width;
  params.height = height;
  params.color_type = 2;
  params.samples = Gradient(width, height, 3);
  return testcodec::EncodePng(params);
}

Bytes RgbJpeg(int width, int height) {
  return testcodec::EncodeJpeg(width, height, testcodec::JpegSpace::kRGB,
                               Gradient(width, height, 3));
}

// A 2x2 black and white frame at the top-left of a screen that may be larger, so a probe's answer
// shows whether it reports the screen or the frame.
Bytes SmallGif(int screen_w, int screen_h) {
  testcodec::GifFrame f;
  f.width = 2;
  f.height = 2;
  f.indices = {0, 1, 1, 0};
  return testcodec::EncodeGif(screen_w, screen_h, {{0, 0, 0}, {255, 255, 255}}, {f});
}

// The JPEG with an APP1 segment of payload_size bytes put right behind SOI.
Bytes WithApp1(const Bytes& jpeg, std::size_t payload_size) {
  // A segment length counts its own two length bytes: a payload of 60000 gives len 60002, written
  // as EA 62.
  const std::size_t len = payload_size + 2;
  Bytes out;
  out.reserve(jpeg.size() + len + 2);
  // SOI from the original file, then the APP1 marker FF E1 and the big-endian length, high byte
  // first.
  for (std::uint8_t b : {jpeg[0], jpeg[1], std::uint8_t{0xFF}, std::uint8_t{0xE1},
                         static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)}) {
    out.push_back(b);
  }
  out.resize(out.size() + payload_size, 0x45);
  // Index 2 skips the original SOI, which was already copied in front.
  for (std::size_t i = 2; i < jpeg.size(); ++i) out.push_back(jpeg[i]);
  return out;
}

// A GIF whose one frame fills the screen with varied indices, so that its
// picture data is large.
Bytes NoisyGif(int w, int h) {
  testcodec::GifFrame f;
  f.width = w;
  f.height = h;
  // The unsigned product wraps, and its top four bits give an index in 0..15 that always falls
  // inside the 16-entry palette.
  for (int i = 0; i < w * h; ++i)
    f.indices.push_back(static_cast<std::uint8_t>((i * 2654435761u) >> 28));
  std::vector<std::array<std::uint8_t, 3>> palette;
  for (int i = 0; i < 16; ++i) palette.push_back({static_cast<std::uint8_t>(i * 16), 0, 0});
  return testcodec::EncodeGif(w, h, palette, {f});
}

// Collects log lines for the lifetime of the object.
class LogCapture {
 public:
  // The writer stays installed until destruction, which resets it to nullptr, so nesting two
  // captures would leave the outer one without a writer once the inner one is destroyed.
  LogCapture() {
    log::SetWriterForTest([this](const std::string& line) { lines_.push_back(line); });
  }
  ~LogCapture() { log::SetWriterForTest(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Two bytes are enough for jpg and bmp, while png and gif need all four, so a three-byte PNG
// prefix and a near-miss fourth byte both give "".
TEST(DetectBytesFormatTest, Signatures) {
  const struct {
    Bytes bytes;
    const char* want;
  } kCases[] = {
      {{0xFF, 0xD8, 0xFF, 0xE0}, "jpg"},
      {{0xFF, 0xD8}, "jpg"},
      {{0xFF}, ""},
      {{0x42, 0x4D, 0x36, 0x00}, "bmp"},
      {{0x89, 0x50, 0x4E, 0x47}, "png"},
      {{0x89, 0x50, 0x4E}, ""},
      {{0x89, 0x50, 0x4E, 0x46}, ""},
      {{'G', 'I', 'F', '8'}, "gif"},
      {{'G', 'I', 'F', '7'}, ""},
      {{'R', 'I', 'F', 'F'}, ""},
      {{'I', 'I', '*', 0}, ""},
      {{}, ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(DetectBytesFormat(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
  }
}

// Only "RIFF" at offset 0 and "WEBP" at offset 8 are compared; the four size bytes between them
// can be anything.
TEST(LooksLikeWebpTest, RiffContainerOfWebp) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view head;
    bool want;
  } kCases[] = {
      {"RIFF\x24\0\0\0WEBPVP8 "sv, true},
      {"RIFF\0\0\0\0WEBP"sv, true},  // the size is not checked here
      {"RIFF\0\0\0\0WEB"sv, false},  // cut short
      {"RIFF\0\0\0\0WAVEfmt "sv, false},
      {"RIFX\0\0\0\0WEBP"sv, false},
      {"WEBPRIFF\0\0\0\0"sv, false},
      {"\xFF\xD8\xFF\xE0\0\0\0\0WEBP"sv, false},
      {""sv, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LooksLikeWebp(c.head), c.want) << ::testing::PrintToString(std::string(c.head));
  }
}

// Names contradict contents on purpose, and WebP and TIFF heads give "" with no error; the log
// must stay empty because only an open failure warns.
TEST(DetectFileFormatTest, ByContentNotName) {
  core::testing::TempDir dir;
  const struct {
    const char* name;
    std::string content;
    const char* want;
  } kCases[] = {
      {"photo.png", Str(RgbJpeg(8, 8)), "jpg"},
      {"three.jpg", "\xFF\xD8\xFF"s, ""},
      {"empty.jpg", ""s, ""},
      {"image.bmp", "BM\x36\x00\x00\x00"s, "bmp"},
      {"anim.webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, ""},
      {"scan.tif", "II*\x00\x08\x00\x00\x00"s, ""},
      {"any.gif", "GIF8zzzz", "gif"},
      {"old.gif", Str(SmallGif(2, 2)), "gif"},
      {"image.jpg", Str(RgbPng(4, 4)), "png"},
  };
  LogCapture capture;
  for (const auto& c : kCases) {
    auto [format, err] = DetectFileFormat(dir.WriteFile(c.name, c.content));
    EXPECT_EQ(format, c.want) << c.name;
    EXPECT_FALSE(err) << c.name << ": " << err.text();
  }
  EXPECT_TRUE(capture.lines().empty());
}

// A missing file gives the open error's text and exactly one WARN line carrying the
// "!!!DetectFileFormat" prefix followed by that same text.
TEST(DetectFileFormatTest, MissingFileWarnsOnce) {
  core::testing::TempDir dir;
  const std::string path = dir.Join("nope.jpg");
  LogCapture capture;
  auto [format, err] = DetectFileFormat(path);
  EXPECT_EQ(format, "");
  EXPECT_EQ(err.text(), "open " + path + ": no such file or directory");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find("WARN"), std::string::npos);
  EXPECT_NE(capture.lines()[0].find("!!!DetectFileFormat " + err.text()), std::string::npos)
      << capture.lines()[0];
}

// Even on a whole JPEG, detection stops after its four-byte sniff.
TEST(DetectFileFormatTest, ReadsFourBytes) {
  const Bytes jpeg = RgbJpeg(64, 64);
  BytesSource src(jpeg);
  auto [format, err] = DetectSourceFormat(src);
  EXPECT_EQ(format, "jpg");
  EXPECT_FALSE(err);
  EXPECT_EQ(src.bytes_read(), 4u);
}

// A JPEG encoded from RGB input is expected as kYCbCr, and a 16-bit grey PNG still reports kGray.
// The GIF reports its 30x20 screen rather than its 2x2 frame.
TEST(ReadDecodeConfigTest, NamesSizesAndModels) {
  core::testing::TempDir dir;
  testcodec::PngParams palette;
  palette.width = 5;
  palette.height = 3;
  // Colour type 3 is paletted; the 15 samples are all index 1, one per pixel of the 5x3 picture.
  palette.color_type = 3;
  palette.bit_depth = 8;
  palette.palette = {{1, 2, 3}, {4, 5, 6}};
  palette.samples.assign(15, 1);
  testcodec::PngParams rgba;
  rgba.width = 7;
  rgba.height = 2;
  rgba.color_type = 6;
  rgba.samples = Gradient(7, 2, 4);
  testcodec::PngParams gray16;
  gray16.width = 3;
  gray16.height = 9;
  gray16.color_type = 0;
  gray16.bit_depth = 16;
  // Two bytes per pixel, since each grey sample is 16 bits.
  gray16.samples = Gradient(3, 9, 2);

  const struct {
    const char* name;
    Bytes bytes;
    const char* format;
    ColorModel model;
    int width, height;
  } kCases[] = {
      {"gray.jpg", testcodec::EncodeJpeg(33, 17, testcodec::JpegSpace::kGray, Gradient(33, 17, 1)),
       "jpeg", ColorModel::kGray, 33, 17},
      {"rgb.jpg", RgbJpeg(40, 30), "jpeg", ColorModel::kYCbCr, 40, 30},
      {"cmyk.jpg", testcodec::EncodeJpeg(9, 11, testcodec::JpegSpace::kCMYK, Gradient(9, 11, 4)),
       "jpeg", ColorModel::kCMYK, 9, 11},
      {"progressive.jpg",
       testcodec::EncodeJpeg(20, 10, testcodec::JpegSpace::kRGB, Gradient(20, 10, 3), 80, true),
       "jpeg", ColorModel::kYCbCr, 20, 10},
      {"rgb.png", RgbPng(12, 8), "png", ColorModel::kRGB, 12, 8},
      {"palette.png", testcodec::EncodePng(palette), "png", ColorModel::kPaletted, 5, 3},
      {"rgba.png", testcodec::EncodePng(rgba), "png", ColorModel::kRGBA, 7, 2},
      {"gray16.png", testcodec::EncodePng(gray16), "png", ColorModel::kGray, 3, 9},
      {"screen.gif", SmallGif(30, 20), "gif", ColorModel::kPaletted, 30, 20},
  };
  for (const auto& c : kCases) {
    // Stops the case before probing if the test encoder produced no bytes.
    ASSERT_FALSE(c.bytes.empty()) << c.name;
    auto [config, format, err] = readDecodeConfig(dir.WriteFile(c.name, Str(c.bytes)));
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(format, c.format) << c.name;
    EXPECT_EQ(config.color_model, c.model) << c.name;
    EXPECT_EQ(config.width, c.width) << c.name;
    EXPECT_EQ(config.height, c.height) << c.name;
  }
}

// "GIF8zzzz" is named gif by detection, yet the probe and the full decode both reject it with
// ErrUnknownFormat, as they do the BMP, the WebP, the bare PNG signature and the empty file.
TEST(ReadDecodeConfigTest, OtherFormatsAndMissingFilesFail) {
  core::testing::TempDir dir;
  LogCapture capture;
  for (const std::string& content :
       {"BM\x36\x00\x00\x00\x00\x00\x00\x00"s, "RIFF\x24\x00\x00\x00WEBPVP8 "s, "GIF8zzzz"s,
        "\x89PNG"s, ""s}) {
    const std::string path = dir.WriteFile("x", content);
    auto [config, format, err] = readDecodeConfig(path);
    EXPECT_EQ(err, ErrUnknownFormat) << content;
    EXPECT_EQ(format, "");
    auto [image, ierr] = openImage(path);
    EXPECT_EQ(ierr, ErrUnknownFormat) << content;
  }
  const std::string missing = dir.Join("missing.png");
  auto [config, format, err] = readDecodeConfig(missing);
  EXPECT_EQ(err.text(), "open " + missing + ": no such file or directory");
  auto [image, ierr] = openImage(missing);
  // For a missing file both functions return the same open error text.
  EXPECT_EQ(ierr.text(), err.text());
  // The probes return open errors without logging.
  EXPECT_TRUE(capture.lines().empty());
}

// The header probe stops at the header: a probe of a picture of several
// hundred kilobytes touches a few bytes of it.
TEST(ReadDecodeConfigTest, ReadsOnlyTheHeader) {
  // The PNG limit covers the 8-byte signature, the 25-byte IHDR chunk and the next chunk's 8-byte
  // header: 41 bytes, under 64. The GIF limit is 13 + 16 * 3 + 8 = 69.
  const struct {
    const char* name;
    Bytes bytes;
    std::uint64_t max_read;
  } kCases[] = {
      // The JPEG reader works in 4 KiB pieces; the sniffer's 8 bytes come on top.
      {"jpeg",
       testcodec::EncodeJpeg(512, 512, testcodec::JpegSpace::kRGB, Gradient(512, 512, 3), 95),
       4096 + 8},
      // A 60 KB APP1 segment in front of the header is skipped, not read.
      {"jpeg with a large APP1", WithApp1(RgbJpeg(512, 512), 60000), 2 * 4096 + 8},
      // Signature, IHDR and the next chunk's header.
      {"png", RgbPng(512, 512), 64},
      // Screen descriptor and a 16-colour palette: 13 + 48 bytes, plus the sniffer's 8.
      {"gif", NoisyGif(512, 512), 69},
  };
  for (const auto& c : kCases) {
    // Each picture must be larger than its limit, otherwise a probe that read the whole file would
    // still pass.
    ASSERT_GT(c.bytes.size(), 500u) << c.name;
    BytesSource src(c.bytes);
    auto [config, format, err] = DecodeConfig(src);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(config.width, 512) << c.name;
    EXPECT_LE(src.bytes_read(), c.max_read) << c.name;
  }
}

// GetDimensions decodes fully; the GIF again gives its 31x9 screen, and a missing file gives 0, 0
// and an error.
TEST(GetDimensionsTest, DecodedSizes) {
  core::testing::TempDir dir;
  const struct {
    const char* name;
    Bytes bytes;
    int width, height;
  } kCases[] = {
      {"vga.png", RgbPng(640, 480), 640, 480},
      {"wide.jpg", RgbJpeg(321, 7), 321, 7},
      {"screen.gif", SmallGif(31, 9), 31, 9},
  };
  for (const auto& c : kCases) {
    auto [w, h, err] = GetDimensions(dir.WriteFile(c.name, Str(c.bytes)));
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(w, c.width) << c.name;
    EXPECT_EQ(h, c.height) << c.name;
  }
  auto [w, h, err] = GetDimensions(dir.Join("missing.png"));
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_TRUE(err);
}

// A PNG whose header is fine but whose pixel data is damaged: the header probe
// succeeds, decoding fails with the decoder's error.
TEST(GetDimensionsTest, DamagedPngFailsToDecode) {
  core::testing::TempDir dir;
  Bytes png = RgbPng(64, 64);
  // Flip bytes in the middle of the compressed data (behind signature, IHDR and the IDAT header).
  for (std::size_t i = 60; i < 80 && i < png.size(); ++i) png[i] ^= 0x5A;
  const std::string path = dir.WriteFile("damaged.png", Str(png));
  auto [config, format, cerr] = readDecodeConfig(path);
  EXPECT_FALSE(cerr) << cerr.text();
  EXPECT_EQ(format, "png");
  auto [w, h, err] = GetDimensions(path);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  ASSERT_TRUE(err);
  // rfind with position 0 can only match at the start, so this checks that the error text begins
  // with "png: ".
  EXPECT_EQ(err.text().rfind("png: ", 0), 0u) << err.text();
}

}  // namespace
}  // namespace core::img
