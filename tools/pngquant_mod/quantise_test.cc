#include "tools/pngquant_mod/quantise.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <set>

namespace core::pngquant {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 8-bit RGBA of a PNG file, transparency applied; empty when undecodable.
Bytes DecodeRgba8(const Bytes& png) {
  spng_ctx* ctx = spng_ctx_new(0);
  Bytes out;
  std::size_t size = 0;
  if (spng_set_png_buffer(ctx, png.data(), png.size()) == 0 &&
      spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    out.resize(size);
    if (spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0)
      out.clear();
  }
  spng_ctx_free(ctx);
  return out;
}

// A picture of the given number of colours (some translucent) in stripes, on
// a width that is no multiple of a byte's worth of packed indices.
Picture Striped(int colours) {
  Picture p{.width = 37, .height = 23};
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const int c = static_cast<int>((x / 3 + y * 5) % static_cast<std::uint32_t>(colours));
      p.rgba.insert(
          p.rgba.end(),
          {static_cast<std::uint8_t>(c * 255 / colours), static_cast<std::uint8_t>(c * 7),
           static_cast<std::uint8_t>(255 - c), static_cast<std::uint8_t>(c % 3 ? 255 : 128)});
    }
  }
  return p;
}

// Few colours, quantised at the highest quality without dithering, come back
// exactly: the palette and the packed indices (1, 2, 4 and 8 bits) are right.
// The same when the palette is chosen on a sample (a few hundred pixels, which
// hold every colour of up to 11 stripes), and the remap is of every pixel.
TEST(QuantiseTest, FewColoursComeBackExactlyAtEveryIndexWidth) {
  for (const std::size_t sample_pixels : {kSamplePixels, std::size_t{300}}) {
    for (const int colours : {2, 3, 11, 200}) {
      if (sample_pixels < kSamplePixels && colours > 11) continue;
      SCOPED_TRACE(colours);
      SCOPED_TRACE(sample_pixels);
      const Picture p = Striped(colours);
      auto [q, err] = Quantisation::Make(
          p, {.min_quality = 100, .max_quality = 100, .sample_pixels = sample_pixels});
      ASSERT_FALSE(err) << err.text();
      ASSERT_NE(q, nullptr);
      auto [png, remap_err] = q->RemapToPng(false);
      ASSERT_FALSE(remap_err) << remap_err.text();
      EXPECT_EQ(DecodeRgba8(png), p.rgba);
      const std::optional<Picture> decoded = DecodePicture(png);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->rgba, p.rgba);
    }
  }
}

TEST(QuantiseTest, QualityRangeThatCannotBeMetGivesNoPalette) {
  Picture p{.width = 64, .height = 64};
  for (std::uint32_t i = 0; i < 64 * 64; ++i) {
    p.rgba.insert(p.rgba.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 4),
                                 static_cast<std::uint8_t>(i * 7), 255});
  }
  auto [q, err] = Quantisation::Make(p, {.min_quality = 100, .max_quality = 100});
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(q, nullptr);
}

// Every pixel of the sample is a pixel of the picture at the same column, each
// band of tiles comes from its own group of source bands, and every source
// band is represented; a picture within the limit is its own sample.
TEST(QuantiseTest, SampleCoversEveryBandOfThePicture) {
  Picture p{.width = 200, .height = 100};
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      p.rgba.insert(p.rgba.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                   static_cast<std::uint8_t>(x >> 8), 255});
    }
  }
  EXPECT_EQ(SamplePicture(p, 200 * 100).rgba, p.rgba);

  const std::size_t max_pixels = 5000;  // a quarter: groups of four bands
  const Picture s = SamplePicture(p, max_pixels);
  ASSERT_EQ(s.width, p.width);
  EXPECT_LT(std::size_t{s.width} * s.height, std::size_t{p.width} * p.height / 2);
  std::set<std::uint32_t> bands;
  for (std::uint32_t y = 0; y < s.height; ++y) {
    for (std::uint32_t x = 0; x < s.width; ++x) {
      const std::uint8_t* px = s.rgba.data() + (std::size_t{y} * s.width + x) * 4;
      ASSERT_EQ(px[0] | px[2] << 8, static_cast<int>(x)) << x << "," << y;
      const std::uint32_t src_band = px[1] / kSampleTile;
      EXPECT_EQ(src_band / 4, y / kSampleTile) << x << "," << y;
      bands.insert(src_band);
    }
  }
  EXPECT_EQ(bands.size(), (p.height + kSampleTile - 1) / kSampleTile);
}

// What IndexedRgba gives is what a reader of PalettePng's file gets, at any
// deflate level, for a dithered remap of many colours (some translucent) and
// for a plain one of few.
TEST(QuantiseTest, IndexedPixelsAreWhatTheFileShows) {
  Picture photo{.width = 61, .height = 47};
  for (std::uint32_t y = 0; y < photo.height; ++y) {
    for (std::uint32_t x = 0; x < photo.width; ++x) {
      photo.rgba.insert(photo.rgba.end(),
                        {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 5),
                         static_cast<std::uint8_t>((x * y) % 251),
                         static_cast<std::uint8_t>(x < 10 ? 40 + y : 255)});
    }
  }
  struct Case {
    const char* name;
    Picture picture;
    bool dither;
  } cases[] = {{"dithered photo", photo, true}, {"plain stripes", Striped(3), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [q, err] = Quantisation::Make(c.picture, {.min_quality = 0, .max_quality = 90});
    ASSERT_FALSE(err) << err.text();
    ASSERT_NE(q, nullptr);
    auto [indexed, remap_err] = q->Remap(c.dither);
    ASSERT_FALSE(remap_err) << remap_err.text();
    ASSERT_EQ(indexed.indices.size(), std::size_t{c.picture.width} * c.picture.height);
    const Bytes shown = IndexedRgba(indexed);
    for (const int level : {0, kWriteDeflateLevel, 12}) {
      auto [png, png_err] = PalettePng(indexed, level);
      ASSERT_FALSE(png_err) << png_err.text();
      EXPECT_EQ(DecodeRgba8(png), shown) << "level " << level;
    }
  }
}

}  // namespace
}  // namespace core::pngquant
