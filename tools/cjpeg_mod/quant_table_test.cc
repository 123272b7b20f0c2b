/*
 * Pins the quality-to-percentage rule, including clamping of out-of-range qualities, and the
 * rounding and limits of ScaleQuantTable. It also checks that table 3 is symmetric, and that
 * CoarserTable leaves DC alone and raises entries in step with the frequency radius.
 */
#include "tools/cjpeg_mod/quant_table.h"

#include <gtest/gtest.h>

namespace core::cjpeg {
namespace {

TEST(QuantTableTest, QualityScalingFollowsTheIjgRule) {
  const struct {
    int quality, percent;
  } cases[] = {{1, 5000}, {10, 500}, {25, 200}, {49, 102},  {50, 100}, {67, 66},
               {75, 50},  {100, 0},  {0, 5000}, {-3, 5000}, {120, 0}};
  for (const auto& c : cases) EXPECT_EQ(QualityScaling(c.quality), c.percent) << c.quality;
}

TEST(QuantTableTest, ScalingRoundsAndClamps) {
  const QuantTable q67 = ScaleQuantTable(kQuantTable3, 66, /*baseline=*/true);
  EXPECT_EQ(q67[0], 11);    // 16 * 0.66 = 10.56
  EXPECT_EQ(q67[3], 12);    // 18 * 0.66 = 11.88
  EXPECT_EQ(q67[7], 56);    // 85 * 0.66 = 56.1
  EXPECT_EQ(q67[63], 255);  // 418 * 0.66 = 275.9, limited to 8 bits
  EXPECT_EQ(ScaleQuantTable(kQuantTable3, 66, /*baseline=*/false)[63], 276);

  // Percent 0 rounds every entry to 0, which the clamp lifts to 1.
  const QuantTable best = ScaleQuantTable(kQuantTable3, QualityScaling(100), true);
  for (auto v : best) EXPECT_EQ(v, 1);
  const QuantTable worst = ScaleQuantTable(kQuantTable3, QualityScaling(1), false);
  // 16 * 5000 / 100 = 800, and 418 * 50 = 20900, so neither entry reaches the 32767 limit.
  EXPECT_EQ(worst[0], 800);
  EXPECT_EQ(worst[63], 20900);
  // Even the smallest entry, 16 * 50 = 800, exceeds 255, so all 64 entries clamp.
  for (auto v : ScaleQuantTable(kQuantTable3, QualityScaling(1), true)) EXPECT_EQ(v, 255);
}

TEST(QuantTableTest, Table3IsSymmetricAndFlatAtLowFrequencies) {
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) EXPECT_EQ(kQuantTable3[y * 8 + x], kQuantTable3[x * 8 + y]);
  }
  EXPECT_EQ(kQuantTable3[0], 16);
  EXPECT_EQ(kQuantTable3[9], 17);
  EXPECT_EQ(kQuantTable3[63], 418);
}

TEST(QuantTableTest, CoarserTableGrowsWithTheFrequencyRadius) {
  const QuantTable base = ScaleQuantTable(kQuantTable3, 66, true);
  // A factor of 1 everywhere reproduces the table exactly, because round() leaves integers
  // unchanged.
  const QuantTable same = CoarserTable(base, 1, 1, true);
  EXPECT_EQ(same, base);
  const QuantTable c = CoarserTable(base, 1, 6, true);
  EXPECT_EQ(c[0], base[0]);  // DC: factor 1
  EXPECT_EQ(c[1], 17);       // (1, 0): 11 * (1 + 5 / sqrt(98)) = 16.6
  EXPECT_EQ(c[7], 254);      // (7, 0): 56 * (1 + 35 / sqrt(98)) = 254.0
  // base[63] is already 255 from the 8-bit clamp, and 255 * 6 = 1530 is shown unclamped on the
  // next line.
  EXPECT_EQ(c[63], 255);     // 255 * 6, limited to 8 bits
  EXPECT_EQ(CoarserTable(base, 1, 6, false)[63], 1530);
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u) {
      const std::size_t i = static_cast<std::size_t>(v * 8 + u);
      EXPECT_GE(c[i], base[i]) << i;
      // The factor depends only on u^2 + v^2, so transposed positions of a symmetric base get
      // equal values.
      EXPECT_EQ(c[i], c[static_cast<std::size_t>(u * 8 + v)]) << i;  // table 3 is symmetric
    }
  }
  EXPECT_EQ(CoarserTable(base, 2, 2, true)[0], 2 * base[0]);
}

}  // namespace
}  // namespace core::cjpeg
