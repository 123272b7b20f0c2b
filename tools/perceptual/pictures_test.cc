#include "tools/perceptual/pictures.h"

#include <gtest/gtest.h>

#include "testing/test_codecs.h"

namespace core::perceptual {
namespace {

using img::testcodec::Bytes;
using img::testcodec::GifFrame;

TEST(DecodePngTest, PaletteWithTransparencyAndDamage) {
  img::testcodec::PngParams p{.width = 2, .height = 1, .color_type = 3};
  p.samples = {0, 1};
  p.palette = {{{10, 20, 30}}, {{200, 100, 50}}};
  p.palette_alpha = {0};
  const Bytes png = img::testcodec::EncodePng(p);
  auto [rgba, err] = DecodePng(png);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(rgba.width, 2);
  EXPECT_EQ(rgba.height, 1);
  EXPECT_EQ(rgba.pixels, (std::vector<std::uint8_t>{10, 20, 30, 0, 200, 100, 50, 255}));

  EXPECT_TRUE(DecodePng(std::span(png).first(png.size() - 20)).err);
  EXPECT_TRUE(DecodePng({}).err);
}

// Frames are shown as composited: a transparent pixel of a later frame shows
// what the earlier ones left there; a frame outside the canvas is clipped.
TEST(GifFramesTest, FramesAreCompositedOnTheCanvas) {
  const std::vector<std::array<std::uint8_t, 3>> palette = {
      {{0, 0, 0}}, {{255, 0, 0}}, {{0, 255, 0}}, {{0, 0, 255}}};
  GifFrame first{.left = 0, .top = 0, .width = 2, .height = 2, .indices = {1, 1, 1, 1}};
  GifFrame second{
      .left = 1, .top = 1, .width = 2, .height = 2, .transparent = 0, .indices = {2, 0, 0, 3}};
  const Bytes gif = img::testcodec::EncodeGif(3, 2, palette, {first, second});
  auto [frames, err] = GifFrames::Open(gif);
  ASSERT_FALSE(err) << err.text();
  const Rgba* shown = nullptr;
  bool done = false;
  ASSERT_FALSE(frames->Next(&shown, &done));
  ASSERT_FALSE(done);
  const std::vector<std::uint8_t> red{255, 0, 0, 255}, green{0, 255, 0, 255}, clear{0, 0, 0, 0};
  auto pixel = [&](int x, int y) {
    const auto* p = shown->pixels.data() + (y * shown->width + x) * 4;
    return std::vector<std::uint8_t>(p, p + 4);
  };
  EXPECT_EQ(pixel(0, 0), red);
  EXPECT_EQ(pixel(2, 0), clear);
  ASSERT_FALSE(frames->Next(&shown, &done));
  ASSERT_FALSE(done);
  EXPECT_EQ(pixel(0, 0), red);
  EXPECT_EQ(pixel(1, 1), green);
  EXPECT_EQ(pixel(2, 1), clear);  // transparent in the second frame, nothing below
  EXPECT_EQ(pixel(1, 0), red);
  ASSERT_FALSE(frames->Next(&shown, &done));
  EXPECT_TRUE(done);

  // Pairs of GIFs: the same frames compare to 0; another frame count, a cut
  // file or another canvas size cannot be compared.
  Comparison same;
  ASSERT_FALSE(AddGifFrames(gif, gif, &same));
  EXPECT_EQ(same.Distance().value, 0.0);
  const Bytes one_frame = img::testcodec::EncodeGif(3, 2, palette, {first});
  const Bytes wider = img::testcodec::EncodeGif(4, 2, palette, {first, second});
  for (const Bytes& other : {one_frame, wider, Bytes(gif.begin(), gif.end() - 8)}) {
    Comparison c;
    EXPECT_TRUE(AddGifFrames(gif, other, &c));
  }
}

}  // namespace
}  // namespace core::perceptual
