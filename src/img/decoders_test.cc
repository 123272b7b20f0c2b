// Decoding through the probes' byte-buffer entry points: the pixel layout each
// format is turned into, GIF compositing, damaged and hostile data.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "img/formats.h"
#include "testing/test_codecs.h"

namespace core::img {
namespace {

using testcodec::Bytes;
using Rgb = std::array<std::uint8_t, 3>;

testcodec::PngParams Png(int w, int h, int color_type, int bit_depth, Bytes samples) {
  testcodec::PngParams s;
  s.width = w;
  s.height = h;
  s.color_type = color_type;
  s.bit_depth = bit_depth;
  s.samples = std::move(samples);
  return s;
}

TEST(PngDecodeTest, ChannelLayouts) {
  testcodec::PngParams gray_trns = Png(3, 1, 0, 8, {10, 20, 30});
  gray_trns.has_trns_color = true;
  gray_trns.trns_color = {20, 0, 0};
  testcodec::PngParams rgb_trns = Png(2, 1, 2, 8, {1, 2, 3, 4, 5, 6});
  rgb_trns.has_trns_color = true;
  rgb_trns.trns_color = {4, 5, 6};
  testcodec::PngParams palette = Png(3, 1, 3, 8, {2, 0, 1});
  palette.palette = {{10, 11, 12}, {20, 21, 22}, {30, 31, 32}};
  testcodec::PngParams palette_trns = palette;
  palette_trns.palette_alpha = {255, 0};  // index 2 has no entry: opaque

  const struct {
    const char* name;
    testcodec::PngParams params;
    int channels;
    Bytes pixels;
  } kCases[] = {
      {"gray8", Png(2, 2, 0, 8, {0, 85, 170, 255}), 1, {0, 85, 170, 255}},
      // 16-bit samples keep their high byte.
      {"gray16", Png(2, 1, 0, 16, {0x12, 0x34, 0xAB, 0xCD}), 1, {0x12, 0xAB}},
      // 1-bit grey is scaled to 0 and 255.
      {"gray1", Png(4, 1, 0, 1, {0b10100000}), 1, {255, 0, 255, 0}},
      {"gray_trns", gray_trns, 2, {10, 255, 20, 0, 30, 255}},
      {"gray_alpha", Png(2, 1, 4, 8, {7, 8, 9, 10}), 2, {7, 8, 9, 10}},
      {"rgb8", Png(2, 1, 2, 8, {1, 2, 3, 4, 5, 6}), 3, {1, 2, 3, 4, 5, 6}},
      {"rgb_trns", rgb_trns, 4, {1, 2, 3, 255, 4, 5, 6, 0}},
      {"rgba16",
       Png(1, 1, 6, 16, {0x10, 0, 0x20, 0, 0x30, 0, 0x80, 0xFF}),
       4,
       {0x10, 0x20, 0x30, 0x80}},
      {"palette", palette, 3, {30, 31, 32, 10, 11, 12, 20, 21, 22}},
      {"palette_trns", palette_trns, 4, {30, 31, 32, 255, 10, 11, 12, 255, 20, 21, 22, 0}},
  };
  for (const auto& c : kCases) {
    const Bytes png = testcodec::EncodePng(c.params);
    ASSERT_FALSE(png.empty()) << c.name;
    auto [image, err] = DecodeImageBytes(png);
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(image.width, c.params.width) << c.name;
    EXPECT_EQ(image.height, c.params.height) << c.name;
    EXPECT_EQ(image.channels, c.channels) << c.name;
    EXPECT_EQ(image.pixels, c.pixels) << c.name;
  }
}

TEST(PngDecodeTest, InterlacedMatchesPlain) {
  Bytes samples(13 * 11 * 3);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 31);
  testcodec::PngParams plain = Png(13, 11, 2, 8, samples);
  testcodec::PngParams interlaced = plain;
  interlaced.interlaced = true;
  auto [a, aerr] = DecodeImageBytes(testcodec::EncodePng(plain));
  auto [b, berr] = DecodeImageBytes(testcodec::EncodePng(interlaced));
  ASSERT_FALSE(aerr);
  ASSERT_FALSE(berr) << berr.text();
  EXPECT_EQ(a.pixels, samples);
  EXPECT_EQ(b.pixels, samples);
}

// Mean absolute difference per sample.
double MeanDiff(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

Bytes Fill(int w, int h, std::initializer_list<std::uint8_t> px) {
  Bytes out;
  for (int i = 0; i < w * h; ++i) out.insert(out.end(), px);
  return out;
}

TEST(JpegDecodeTest, GrayRgbAndCmykBecomeGrayOrRgb) {
  const int w = 16, h = 16;
  const struct {
    const char* name;
    testcodec::JpegSpace space;
    Bytes samples;
    int channels;
    Bytes want;
    bool progressive;
  } kCases[] = {
      {"gray", testcodec::JpegSpace::kGray, Fill(w, h, {77}), 1, Fill(w, h, {77}), false},
      {"rgb", testcodec::JpegSpace::kRGB, Fill(w, h, {200, 40, 90}), 3, Fill(w, h, {200, 40, 90}),
       false},
      {"progressive", testcodec::JpegSpace::kRGB, Fill(w, h, {20, 140, 220}), 3,
       Fill(w, h, {20, 140, 220}), true},
      // Adobe-style inverted inks: full cyan, no other ink, is (0, 255, 255).
      {"cmyk_cyan", testcodec::JpegSpace::kCMYK, Fill(w, h, {0, 255, 255, 255}), 3,
       Fill(w, h, {0, 255, 255}), false},
      // Half black only: mid grey.
      {"cmyk_grey", testcodec::JpegSpace::kCMYK, Fill(w, h, {255, 255, 255, 128}), 3,
       Fill(w, h, {128, 128, 128}), false},
  };
  for (const auto& c : kCases) {
    const Bytes jpeg = testcodec::EncodeJpeg(w, h, c.space, c.samples, 95, c.progressive);
    ASSERT_FALSE(jpeg.empty()) << c.name;
    auto [image, err] = DecodeImageBytes(jpeg);
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(image.width, w);
    EXPECT_EQ(image.height, h);
    EXPECT_EQ(image.channels, c.channels) << c.name;
    EXPECT_LT(MeanDiff(image.pixels, c.want), 3.0) << c.name;
  }
}

// The first frame of a GIF on its logical screen: transparent canvas, the frame
// at its offset, its transparent index left transparent, later frames ignored.
TEST(GifDecodeTest, FirstFrameCompositedOnScreen) {
  const std::vector<Rgb> global = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  testcodec::GifFrame first;
  first.left = 2;
  first.top = 1;
  first.width = 3;
  first.height = 2;
  first.transparent = 0;
  first.indices = {1, 0, 2,  //
                   3, 1, 0};
  testcodec::GifFrame second;  // covers everything; must not show
  second.width = 6;
  second.height = 4;
  second.indices.assign(24, 3);
  const Bytes gif = testcodec::EncodeGif(6, 4, global, {first, second});
  ASSERT_FALSE(gif.empty());

  auto [image, err] = DecodeImageBytes(gif);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(image.width, 6);
  ASSERT_EQ(image.height, 4);
  ASSERT_EQ(image.channels, 4);
  auto at = [&](int x, int y) {
    const std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * 6 + x) * 4];
    return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  using Px = std::array<std::uint8_t, 4>;
  const Px clear{0, 0, 0, 0}, red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};
  const Px want[4][6] = {
      {clear, clear, clear, clear, clear, clear},
      {clear, clear, red, clear, green, clear},
      {clear, clear, blue, red, clear, clear},
      {clear, clear, clear, clear, clear, clear},
  };
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) EXPECT_EQ(at(x, y), want[y][x]) << x << "," << y;
  }
}

TEST(GifDecodeTest, InterlacedLocalPaletteAndClipping) {
  // An interlaced 1-pixel-wide frame of 10 rows, each row its own colour index,
  // with a local palette; placed so that its last rows fall off the screen.
  testcodec::GifFrame f;
  f.left = 1;
  f.top = 0;
  f.width = 1;
  f.height = 10;
  f.interlaced = true;
  for (int y = 0; y < 10; ++y) f.indices.push_back(static_cast<std::uint8_t>(y));
  for (int i = 0; i < 16; ++i) f.palette.push_back({static_cast<std::uint8_t>(i * 10), 1, 2});
  const Bytes gif = testcodec::EncodeGif(2, 8, {{9, 9, 9}, {9, 9, 9}}, {f});
  ASSERT_FALSE(gif.empty());
  auto [image, err] = DecodeImageBytes(gif);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(image.width, 2);
  ASSERT_EQ(image.height, 8);
  for (int y = 0; y < 8; ++y) {
    const std::uint8_t* left = &image.pixels[static_cast<std::size_t>(y) * 8];
    const std::uint8_t* right = left + 4;
    EXPECT_EQ(left[3], 0) << y;
    EXPECT_EQ(right[0], y * 10) << y;
    EXPECT_EQ(right[3], 255) << y;
  }
}

Bytes Chunk(const char* type, const Bytes& data) {
  Bytes out;
  out.reserve(data.size() + 12);
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(data.size() >> shift));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(type[i]));
  for (std::uint8_t b : data) out.push_back(b);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(crc >> shift));
  return out;
}

// A PNG header for a picture of w x h RGB pixels, followed by the given chunks.
Bytes PngHeader(std::uint32_t w, std::uint32_t h, const Bytes& rest) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const Bytes ihdr = Chunk(
      "IHDR", {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
               static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w),
               static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16),
               static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h), 8, 2, 0, 0, 0});
  out.insert(out.end(), ihdr.begin(), ihdr.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// A GIF whose logical screen and only frame are w x h, with a few bytes of LZW data.
Bytes GifHeader(std::uint16_t w, std::uint16_t h) {
  Bytes out = {'G', 'I', 'F', '8', '9', 'a', static_cast<std::uint8_t>(w),
               static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(h),
               static_cast<std::uint8_t>(h >> 8), 0x80, 0, 0,
               // global palette of 2 colours
               0, 0, 0, 255, 255, 255,
               // image descriptor
               ',', 0, 0, 0, 0, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
               static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), 0,
               // LZW minimum code size, one sub-block, terminator, trailer
               2, 2, 0x4C, 0x01, 0, ';'};
  return out;
}

TEST(DecodeLimitsTest, OversizedAndUnbackedPicturesAreRefused) {
  const Bytes small_png = testcodec::EncodePng(Png(40, 30, 2, 8, Bytes(40 * 30 * 3, 9)));
  const Bytes small_jpeg =
      testcodec::EncodeJpeg(40, 30, testcodec::JpegSpace::kRGB, Bytes(40 * 30 * 3, 9));
  const Bytes small_gif = GifHeader(40, 30);
  // 10000 x 10000 is under the pixel bound, but these files hold a few bytes of data.
  const Bytes big_png = PngHeader(10000, 10000, Chunk("IDAT", {0x78, 0x9C, 0x03, 0x00}));
  const Bytes big_gif = GifHeader(10000, 10000);

  const struct {
    const char* name;
    const Bytes& bytes;
    std::uint64_t max_pixels;
    std::string want;
  } kCases[] = {
      {"png over bound", small_png, 40 * 30 - 1, ErrImageTooLarge.text()},
      {"jpeg over bound", small_jpeg, 40 * 30 - 1, ErrImageTooLarge.text()},
      {"gif over bound", small_gif, 40 * 30 - 1, ErrImageTooLarge.text()},
      {"png unbacked", big_png, kMaxDecodePixels, "png: image data too short for its size"},
      {"gif unbacked", big_gif, kMaxDecodePixels, "gif: image data too short for its size"},
  };
  for (const auto& c : kCases) {
    auto [image, err] = DecodeImageBytes(c.bytes, c.max_pixels);
    EXPECT_EQ(err.text(), c.want) << c.name;
    EXPECT_TRUE(image.pixels.empty()) << c.name;
  }
  // At the bound itself the pictures decode.
  for (const Bytes* b : {&small_png, &small_jpeg}) {
    auto [image, err] = DecodeImageBytes(*b, 40 * 30);
    EXPECT_FALSE(err) << err.text();
  }
  // The header probe reports sizes without any bound.
  auto [config, format, err] = DecodeConfigBytes(big_png);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(config.width, 10000);
}

// Every cut through the picture data fails with an error; none crashes or
// passes a partly decoded picture as whole.
TEST(DecodeLimitsTest, TruncatedDataFails) {
  Bytes samples(48 * 40 * 3);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::uint8_t>((i * 13) ^ (i >> 7));
  std::vector<std::uint8_t> indices(48 * 40);
  for (std::size_t i = 0; i < indices.size(); ++i)
    indices[i] = static_cast<std::uint8_t>((i * 7) % 16);
  std::vector<Rgb> palette;
  for (int i = 0; i < 16; ++i) palette.push_back({static_cast<std::uint8_t>(i * 16), 0, 0});
  testcodec::GifFrame frame;
  frame.width = 48;
  frame.height = 40;
  frame.indices = indices;

  const struct {
    const char* name;
    Bytes bytes;
    std::size_t intact_tail;  // trailing bytes whose loss does not touch the pixels
  } kCases[] = {
      // IEND, and the CRC of the last IDAT: the decoder stops when the
      // compressed stream is complete, so a lost CRC leaves every pixel intact.
      {"png", testcodec::EncodePng(Png(48, 40, 2, 8, samples)), 16},
      {"jpeg", testcodec::EncodeJpeg(48, 40, testcodec::JpegSpace::kRGB, samples), 0},
      {"progressive jpeg",
       testcodec::EncodeJpeg(48, 40, testcodec::JpegSpace::kRGB, samples, 90, true), 0},
      {"gif", testcodec::EncodeGif(48, 40, palette, {frame}), 2},  // block terminator and trailer
  };
  for (const auto& c : kCases) {
    ASSERT_FALSE(c.bytes.empty()) << c.name;
    auto [whole, werr] = DecodeImageBytes(c.bytes);
    ASSERT_FALSE(werr) << c.name << ": " << werr.text();
    for (std::size_t len = 0; len + c.intact_tail < c.bytes.size(); ++len) {
      auto [image, err] = DecodeImageBytes(std::span(c.bytes).first(len));
      EXPECT_TRUE(err) << c.name << " cut at " << len << " of " << c.bytes.size();
    }
  }
}

}  // namespace
}  // namespace core::img
