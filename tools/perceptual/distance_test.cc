#include "tools/perceptual/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>

#include "tools/perceptual/bound.h"

namespace core::perceptual {
namespace {

// A photo-like picture: smooth colour gradients under fine texture, opaque.
Rgba Photo(int width, int height) {
  Rgba p{width, height, {}};
  std::uint32_t seed = 99;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int texture = static_cast<int>((seed >> 16) % 9);
      p.pixels.push_back(static_cast<std::uint8_t>(40 + (x * 150) / width + texture));
      p.pixels.push_back(static_cast<std::uint8_t>(60 + (y * 120) / height + texture));
      p.pixels.push_back(static_cast<std::uint8_t>(90 + ((x + y) * 80) / (width + height)));
      p.pixels.push_back(255);
    }
  }
  return p;
}

Rgba Changed(Rgba p, const std::function<void(std::uint8_t*, int x, int y)>& change) {
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      change(p.pixels.data() + (static_cast<std::size_t>(y) * p.width + x) * 4, x, y);
  return p;
}

// The bound sits between what a careful look misses and plain damage.
TEST(DistanceTest, IdenticalLightAndDamagedPictures) {
  const Rgba photo = Photo(160, 120);
  Rgba translucent = photo;
  for (std::size_t i = 3; i < translucent.pixels.size(); i += 4)
    translucent.pixels[i] = static_cast<std::uint8_t>(i % 256);
  struct Case {
    const char* name;
    Rgba original;
    Rgba result;
    double at_least;
    double at_most;
  } cases[] = {
      {"identical", photo, photo, 0, 0},
      {"one level off here and there", photo,
       Changed(photo, [](std::uint8_t* p, int x, int y) { p[1] += (x * 7 + y * 3) % 5 == 0; }),
       0.001, 0.5},
      // A palette of a few levels per channel: flat bands where the gradient was.
      {"posterised", photo,
       Changed(photo,
               [](std::uint8_t* p, int, int) {
                 for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(p[c] / 48 * 48);
               }),
       kDefaultBound, 1000},
      {"colour changed under full transparency",
       Changed(photo, [](std::uint8_t* p, int, int) { p[3] = 0; }),
       Changed(photo, [](std::uint8_t* p, int, int) { p[3] = 0, p[0] = 255 - p[0]; }), 0, 0},
      // Invisible over white, plain over black: the worse background counts.
      {"alpha halved", Changed(photo, [](std::uint8_t* p, int, int) { p[0] = p[1] = p[2] = 255; }),
       Changed(photo, [](std::uint8_t* p, int, int) { p[0] = p[1] = p[2] = 255, p[3] = 128; }),
       kDefaultBound, 1000},
      {"translucent, one level off", translucent,
       Changed(translucent, [](std::uint8_t* p, int x, int) { p[2] += x % 3 == 0; }), 0.001, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [distance, err] = Distance(c.original, c.result);
    ASSERT_FALSE(err) << err.text();
    EXPECT_GE(distance, c.at_least);
    EXPECT_LE(distance, c.at_most);
  }
}

// A picture larger than the budget is measured on its worst tiles: damage in one
// corner is found, and the estimate is the exact distance there.
TEST(DistanceTest, LargePictureIsMeasuredOnItsWorstTiles) {
  const Rgba photo = Photo(640, 480);
  const Rgba damaged = Changed(photo, [](std::uint8_t* p, int x, int y) {
    if (x > 500 && y > 380) p[0] = static_cast<std::uint8_t>(p[0] / 40 * 40);
    if ((x + y) % 11 == 0) p[1] ^= 1;  // everywhere: light, scores low
  });
  constexpr std::uint64_t kSmallBudget = 3 * 320 * 320;
  Comparison sampled(kSmallBudget);
  ASSERT_FALSE(sampled.Add(photo, damaged));
  EXPECT_LE(sampled.measured_pixels(), kSmallBudget);
  EXPECT_GT(sampled.measured_pixels(), 0u);
  auto [estimate, err] = sampled.Distance();
  ASSERT_FALSE(err) << err.text();
  auto [exact, exact_err] = Distance(photo, damaged, kExactBudget);
  ASSERT_FALSE(exact_err) << exact_err.text();
  EXPECT_GT(exact, kDefaultBound);
  EXPECT_NEAR(estimate, exact, exact * 0.1);
}

// Asked to stop above a limit, the measurement answers above the limit exactly
// when the full one does, with a distance between the limit and the full one.
TEST(DistanceTest, StopsAtTheFirstRegionAboveTheLimit) {
  const Rgba photo = Photo(640, 480);
  const Rgba damaged = Changed(photo, [](std::uint8_t* p, int x, int y) {
    if (x < 200 && y < 150) p[0] = static_cast<std::uint8_t>(p[0] / 40 * 40);
    if (x > 400 && y > 300) p[2] = static_cast<std::uint8_t>(p[2] / 24 * 24);
  });
  constexpr std::uint64_t kTiled = 4 * 320 * 320;
  auto [full, err] = Distance(photo, damaged, kTiled);
  ASSERT_FALSE(err) << err.text();
  ASSERT_GT(full, 1.0);
  for (const double limit : {0.5, full * 0.99, full, full + 1}) {
    SCOPED_TRACE(limit);
    auto [d, stop_err] = Distance(photo, damaged, kTiled, limit);
    ASSERT_FALSE(stop_err) << stop_err.text();
    EXPECT_EQ(d > limit, full > limit);
    EXPECT_LE(d, full);
    if (full <= limit) {
      EXPECT_EQ(d, full);
    }
  }
  auto [whole, whole_err] = Distance(photo, damaged, kExactBudget, 0.5);
  ASSERT_FALSE(whole_err) << whole_err.text();
  EXPECT_GT(whole, 0.5);
}

// Frames add up: one damaged frame among clean ones decides; tiny pictures work.
TEST(DistanceTest, FramesAndTinyPictures) {
  const Rgba photo = Photo(64, 48);
  const Rgba posterised = Changed(photo, [](std::uint8_t* p, int, int) { p[2] = p[2] / 64 * 64; });
  Comparison frames;
  ASSERT_FALSE(frames.Add(photo, photo));
  ASSERT_FALSE(frames.Add(photo, posterised));
  ASSERT_FALSE(frames.Add(photo, photo));
  auto [distance, err] = frames.Distance();
  ASSERT_FALSE(err) << err.text();
  auto [single, single_err] = Distance(photo, posterised);
  ASSERT_FALSE(single_err);
  EXPECT_DOUBLE_EQ(distance, single);

  const Rgba dot{1, 1, {10, 20, 30, 255}};
  const Rgba other{1, 1, {250, 20, 30, 255}};
  auto [tiny, tiny_err] = Distance(dot, other);
  ASSERT_FALSE(tiny_err) << tiny_err.text();
  EXPECT_GT(tiny, kDefaultBound);
}

TEST(DistanceTest, MismatchedPicturesAreAnError) {
  const Rgba a = Photo(16, 16);
  const Rgba b = Photo(16, 8);
  EXPECT_TRUE(Distance(a, b).err);
  Rgba short_buffer = a;
  short_buffer.pixels.resize(10);
  EXPECT_TRUE(Distance(a, short_buffer).err);
  EXPECT_TRUE(Distance(Rgba(), Rgba()).err);
}

TEST(BoundTest, RisesAsTheQualityFalls) {
  struct {
    int quality;
    double bound;
  } cases[] = {{100, 2.0}, {98, 2.0}, {67, 2.0}, {38, 3.0}, {10, 4.0}, {1, 4.0}};
  for (const auto& c : cases) EXPECT_NEAR(BoundForQuality(c.quality), c.bound, 0.03) << c.quality;
}

}  // namespace
}  // namespace core::perceptual
