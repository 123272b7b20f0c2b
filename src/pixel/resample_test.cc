/*
 * Checks the resampler from several sides: the kernel's values and partition of unity, agreement
 * with an independent resizer on alpha-free images, exact preservation of flat images and of a
 * kept axis, no colour bleeding from transparent pixels, and the streaming contract of
 * RowResampler. Streamed output must match the whole-image function byte for byte.
 */
#include "pixel/resample.h"

#include <gtest/gtest.h>
#include <stb/stb_image_resize.h>

#include <cstdlib>
#include <random>

namespace core::img {
namespace {

// Every byte, alpha included, comes from a Mersenne Twister seeded with seed, so the same
// arguments always give the same image; stride() times height sizes the buffer as Image lays its
// rows out.
Image Noise(int w, int h, int channels, unsigned seed) {
  Image img{w, h, channels, {}};
  img.pixels.resize(img.stride() * h);
  std::mt19937 rng(seed);
  for (auto& p : img.pixels) p = static_cast<std::uint8_t>(rng() & 255);
  return img;
}

TEST(MitchellKernelTest, KnownValues) {
  struct Case {
    double x, want;
  } cases[] = {
      {0.0, 8.0 / 9.0},     {0.5, 0.5347222222},   {-0.5, 0.5347222222}, {1.0, 1.0 / 18.0},
      {1.5, -0.0347222222}, {-1.5, -0.0347222222}, {2.0, 0.0},           {2.5, 0.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(MitchellKernel(c.x), c.want, 1e-9) << "x=" << c.x;
  // A partition of unity: the integer shifts sum to 1 at every offset.
  for (double f = 0; f < 1; f += 0.125) {
    double sum = 0;
    for (int k = -3; k <= 3; ++k) sum += MitchellKernel(f + k);
    EXPECT_NEAR(sum, 1.0, 1e-12) << "offset " << f;
  }
}

// stb_image_resize's Mitchell filter, linear samples, edges clamped, is an
// independent implementation of the same filter: results agree to rounding.
TEST(ResampleTest, MatchesReferenceResizer) {
  struct Case {
    int in_w, in_h, out_w, out_h, channels;
  } cases[] = {
      {97, 61, 23, 17, 3},     // shrink by ~4
      {640, 480, 120, 90, 3},  // typical thumbnail
      {13, 11, 40, 29, 3},     // enlarge
      {50, 40, 30, 70, 1},     // shrink one axis, enlarge the other
      {300, 7, 31, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h);
    const Image in = Noise(c.in_w, c.in_h, c.channels, 7);
    const Image ours = Resample(in, c.out_w, c.out_h);
    std::vector<std::uint8_t> ref(static_cast<std::size_t>(c.out_w) * c.out_h * c.channels);
    // Stride 0 tells stb the rows are packed. STBIR_ALPHA_CHANNEL_NONE matches this resampler here
    // because every case uses 1 or 3 channels, where it has no alpha channel and does not
    // premultiply.
    ASSERT_TRUE(stbir_resize_uint8_generic(in.pixels.data(), c.in_w, c.in_h, 0, ref.data(), c.out_w,
                                           c.out_h, 0, c.channels, STBIR_ALPHA_CHANNEL_NONE, 0,
                                           STBIR_EDGE_CLAMP, STBIR_FILTER_MITCHELL,
                                           STBIR_COLORSPACE_LINEAR, nullptr));
    ASSERT_EQ(ours.pixels.size(), ref.size());
    int worst = 0;
    for (std::size_t i = 0; i < ref.size(); ++i)
      worst = std::max(worst, std::abs(ours.pixels[i] - ref[i]));
    EXPECT_LE(worst, 1);
  }
}

TEST(ResampleTest, FlatImageStaysFlat) {
  for (int channels : {1, 2, 3, 4}) {
    Image in{83, 59, channels, {}};
    in.pixels.resize(in.stride() * in.height);
    for (std::size_t i = 0; i < in.pixels.size(); ++i)
      in.pixels[i] = static_cast<std::uint8_t>(40 + 50 * (i % channels));
    for (auto [w, h] :
         {std::pair{10, 7}, std::pair{83, 20}, std::pair{200, 150}, std::pair{1, 1}}) {
      const Image out = Resample(in, w, h);
      ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(w) * h * channels);
      for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        ASSERT_EQ(out.pixels[i], 40 + 50 * (i % channels))
            << channels << " channels, " << w << "x" << h;
      }
    }
  }
}

// An axis whose size is kept is copied exactly: a picture that varies only
// across its width keeps every column's value when only the height changes.
TEST(ResampleTest, UnchangedAxisIsCopied) {
  Image in = Noise(64, 1, 3, 3);
  const std::vector<std::uint8_t> row = in.pixels;
  in.height = 48;
  // Repeating the noise row 48 times makes every column constant down the height, so vertical
  // filtering with weights summing to 1 must give the row back unchanged.
  for (int y = 1; y < 48; ++y) in.pixels.insert(in.pixels.end(), row.begin(), row.end());
  const Image out = Resample(in, 64, 5);
  ASSERT_EQ(out.height, 5);
  for (int y = 0; y < 5; ++y) {
    EXPECT_TRUE(std::equal(row.begin(), row.end(), out.pixels.begin() + out.stride() * y))
        << "row " << y;
  }
}

// Transparent pixels carry colour nobody sees; it must not tint the visible
// pixels next to them.
TEST(ResampleTest, TransparentColourDoesNotBleed) {
  Image in{40, 10, 4, {}};
  in.pixels.resize(in.stride() * in.height);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 40; ++x) {
      std::uint8_t* p = &in.pixels[in.stride() * y + 4 * x];
      if (x < 20) {
        p[0] = 200, p[1] = 0, p[2] = 0, p[3] = 255;  // opaque red
      } else {
        p[0] = 0, p[1] = 255, p[2] = 0, p[3] = 0;  // invisible green
      }
    }
  }
  // A 4:1 reduction across the width; row 1 is the middle of the 3 output rows.
  const Image out = Resample(in, 10, 3);
  for (int x = 0; x < 10; ++x) {
    const std::uint8_t* p = &out.pixels[out.stride() * 1 + 4 * x];
    if (p[3] == 0) continue;
    EXPECT_GE(p[0], 195) << "x=" << x;
    EXPECT_LE(p[1], 5) << "x=" << x;
  }
  // Output column 0 draws only on the opaque left half (samples past the edge repeat column 0),
  // and column 9 only on the transparent right half, so their alphas are exactly 255 and 0.
  EXPECT_EQ(out.pixels[out.stride() + 3], 255);        // left edge opaque
  EXPECT_EQ(out.pixels[out.stride() + 4 * 9 + 3], 0);  // right edge transparent
}

TEST(RowResamplerTest, StreamsRowsInOrder) {
  const Image in = Noise(200, 150, 3, 11);
  const Image whole = Resample(in, 37, 23);
  RowResampler r(200, 150, 37, 23, 3);
  std::vector<std::uint8_t> out(37 * 3);
  int y = 0;
  for (int row = 0; row < 150; ++row) {
    ASSERT_TRUE(r.PushRow(in.pixels.data() + in.stride() * row));
    // PushRow refuses a row while an output row waits, so every ready row is drained after each
    // push.
    while (r.PopRow(out.data())) {
      ASSERT_TRUE(std::equal(out.begin(), out.end(), whole.pixels.begin() + whole.stride() * y))
          << "row " << y;
      ++y;
    }
  }
  EXPECT_EQ(y, 23);
  EXPECT_EQ(r.rows_out(), 23);
  EXPECT_FALSE(r.PushRow(in.pixels.data())) << "more rows than the input has";
}

TEST(RowResamplerTest, RefusesRowWhileOutputPending) {
  const Image in = Noise(8, 8, 1, 5);
  // Enlarging 8 rows to 16 makes output rows ready after only a few input rows.
  RowResampler r(8, 8, 16, 16, 1);  // enlarging: several output rows per input row
  std::vector<std::uint8_t> out(16);
  int pushed = 0;
  while (r.PushRow(in.pixels.data() + 8 * pushed)) ++pushed;
  EXPECT_LT(pushed, 8);
  EXPECT_TRUE(r.PopRow(out.data()));
  // y starts at 1 to count the row popped just above.
  int y = 1;
  for (; pushed < 8; ++pushed) {
    while (r.PopRow(out.data())) ++y;
    // Nothing is pending after the drain, so this push must be accepted.
    ASSERT_TRUE(r.PushRow(in.pixels.data() + 8 * pushed));
  }
  while (r.PopRow(out.data())) ++y;
  EXPECT_EQ(y, 16);
}

}  // namespace
}  // namespace core::img
