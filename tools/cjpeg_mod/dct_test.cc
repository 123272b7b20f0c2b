/*
 * Checks ForwardDct8x8 two ways: against a direct evaluation of the JPEG DCT formula on 20 seeded
 * random blocks, within 2e-3 per coefficient, and on a flat block, which must give only a DC term.
 */
#include "tools/cjpeg_mod/dct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace core::cjpeg {
namespace {

// The DCT as the JPEG standard defines it, straight from the formula.
double Reference(const float* in, int u, int v) {
  const double pi = std::acos(-1.0);
  // The zero frequency gets weight sqrt(0.5), which with the division by 4 makes the transform
  // orthonormal.
  const double cu = u == 0 ? std::sqrt(0.5) : 1.0, cv = v == 0 ? std::sqrt(0.5) : 1.0;
  double s = 0;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      s +=
          in[y * 8 + x] * std::cos((2 * x + 1) * u * pi / 16) * std::cos((2 * y + 1) * v * pi / 16);
    }
  }
  return s * cu * cv / 4;
}

TEST(DctTest, MatchesTheDefinition) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> sample(-128, 127);
  for (int block = 0; block < 20; ++block) {
    float in[64], out[64];
    for (float& v : in) v = sample(rng);
    ForwardDct8x8(in, out);
    for (int v = 0; v < 8; ++v) {
      for (int u = 0; u < 8; ++u)
        EXPECT_NEAR(out[v * 8 + u], Reference(in, u, v), 2e-3) << u << "," << v;
    }
  }
}

TEST(DctTest, FlatBlockHasOnlyDc) {
  float in[64], out[64];
  for (float& v : in) v = -100;
  ForwardDct8x8(in, out);
  // 64 samples of -100 sum to -6400, times cu·cv = 0.5, divided by 4, gives -800.
  EXPECT_NEAR(out[0], -800, 1e-3);  // 8 * mean
  for (int i = 1; i < 64; ++i) EXPECT_NEAR(out[i], 0, 1e-3);
}

}  // namespace
}  // namespace core::cjpeg
