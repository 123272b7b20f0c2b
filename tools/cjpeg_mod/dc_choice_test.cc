#include "tools/cjpeg_mod/dc_choice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

namespace core::cjpeg {
namespace {

constexpr int kQ = 11;

// A DC table shaped like a photograph's: short codes for small differences.
DcCodeLengths PhotoLengths() { return {2, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11}; }

struct Fixture {
  CoefPlane plane;
  std::vector<DcSample> samples;
  std::vector<std::int16_t> rounded;
};

// A plane of w x h blocks whose DC coefficients follow dc(x, y), each with the
// given weight, and whose levels are the rounded ones.
template <typename F>
Fixture MakePlane(int w, int h, F dc, float weight = 1.0f / 58.5225f) {
  Fixture f;
  f.plane.Allocate(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float c = dc(x, y);
      f.samples.push_back({c, weight});
      const float v = c * (1.0f / kQ);
      const auto level = static_cast<std::int16_t>(v + std::copysign(0.5f, v));
      f.plane.at(x, y)[0] = level;
      f.rounded.push_back(level);
    }
  }
  return f;
}

std::vector<std::int16_t> Levels(const CoefPlane& p) {
  std::vector<std::int16_t> out;
  p.ForEachBlock([&](const Block& b) { out.push_back(b[0]); });
  return out;
}

TEST(DcChoiceTest, StaysWithinOneStepAndNeverCostsMoreThanRounding) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0, 1);
  struct Case {
    const char* name;
    std::function<Fixture()> make;
  };
  const Case cases[] = {
      {"slow gradient",
       [] { return MakePlane(40, 12, [](int x, int y) { return 3.1f * x + 1.7f * y - 200; }); }},
      {"noisy flat",
       [&] { return MakePlane(40, 12, [&](int, int) { return 40 + 9 * noise(rng); }); }},
      {"edges",
       [] { return MakePlane(40, 12, [](int x, int) { return x % 10 < 5 ? -500.0f : 480.0f; }); }},
      {"textured (light weight)",
       [&] {
         return MakePlane(
             40, 12, [&](int, int) { return 200 * noise(rng); }, 1.0f / 5000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const float per_bit : {0.5f, 4.0f, 40.0f}) {
      Fixture f = c.make();
      // Twice, as the encoder does: the second pass starts from the first's levels.
      ChooseDcLevels(f.plane, f.samples, kQ, PhotoLengths(), per_bit);
      ChooseDcLevels(f.plane, f.samples, kQ, PhotoLengths(), per_bit);
      const std::vector<std::int16_t> chosen = Levels(f.plane);
      for (std::size_t i = 0; i < chosen.size(); ++i)
        ASSERT_LE(std::abs(chosen[i] - f.rounded[i]), 1) << "block " << i;
      EXPECT_LE(DcCost(f.samples, chosen, kQ, PhotoLengths(), per_bit),
                DcCost(f.samples, f.rounded, kQ, PhotoLengths(), per_bit) + 1e-6)
          << "per_bit " << per_bit;
    }
  }
}

// On a handful of blocks every path of levels within one step can be tried:
// the choice is the cheapest of them.
TEST(DcChoiceTest, FindsTheCheapestPathOfSmallPlanes) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-60, 60);
  for (int trial = 0; trial < 20; ++trial) {
    Fixture f = MakePlane(4, 2, [&](int, int) { return value(rng); });
    const float per_bit = trial % 2 ? 3.0f : 0.3f;
    ChooseDcLevels(f.plane, f.samples, kQ, PhotoLengths(), per_bit);
    const double chosen = DcCost(f.samples, Levels(f.plane), kQ, PhotoLengths(), per_bit);
    double best = 1e30;
    std::vector<std::int16_t> levels(8);
    for (int path = 0; path < 6561; ++path) {  // 3^8
      for (int i = 0, p = path; i < 8; ++i, p /= 3)
        levels[static_cast<std::size_t>(i)] =
            static_cast<std::int16_t>(f.rounded[static_cast<std::size_t>(i)] + p % 3 - 1);
      best = std::min(best, DcCost(f.samples, levels, kQ, PhotoLengths(), per_bit));
    }
    EXPECT_NEAR(chosen, best, 1e-6 * std::max(1.0, best)) << "trial " << trial;
  }
}

TEST(DcChoiceTest, FreeBitsKeepTheRoundedLevelsAndDearBitsFlattenSmallSteps) {
  // Levels 0, 1, 0, 1, ... from values just either side of half a step.
  const auto make = [] {
    return MakePlane(8, 1, [](int x, int) { return x % 2 ? 0.55f * kQ : 0.45f * kQ; });
  };
  Fixture f = make(), free = make();
  ChooseDcLevels(free.plane, free.samples, kQ, PhotoLengths(), 0.0f);
  EXPECT_EQ(Levels(free.plane), f.rounded);
  ChooseDcLevels(f.plane, f.samples, kQ, PhotoLengths(), 1.0f);
  const std::vector<std::int16_t> chosen = Levels(f.plane);
  for (std::size_t i = 1; i < chosen.size(); ++i) EXPECT_EQ(chosen[i], chosen[0]) << i;
}

TEST(DcChoiceTest, CountsAndPricesDifferencesInRasterOrder) {
  CoefPlane p;
  p.Allocate(3, 2);
  const int levels[] = {5, 5, 4, -3, 0, 1};  // differences 5, 0, -1, -7, 3, 1
  for (int i = 0; i < 6; ++i) p.at(i % 3, i / 3)[0] = static_cast<std::int16_t>(levels[i]);
  SymbolCounts counts{};
  CountDcSymbols(p, counts);
  EXPECT_EQ(counts[0], 1u);
  EXPECT_EQ(counts[1], 2u);
  EXPECT_EQ(counts[2], 1u);
  EXPECT_EQ(counts[3], 2u);
  const DcCodeLengths lengths = DcLengths(counts);
  EXPECT_GT(lengths[3], 0);
  EXPECT_EQ(DcBits(lengths, -7), lengths[3] + 3);
  EXPECT_EQ(DcBits(lengths, 0), lengths[0]);
  EXPECT_EQ(DcBits(lengths, 100), 16 + 7);  // category 7 is missing from the table
}

}  // namespace
}  // namespace core::cjpeg
