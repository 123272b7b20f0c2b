/*
 * Tests Trellis against brute force, plain rounding, a single-coefficient quantiser and extreme
 * bit prices, and checks FrequencyWeights, MaskingActivity, ParseTrellisParams and CountAcSymbols.
 * Every test uses the one scaled table kTable and, for rates, PhotoLengths. Random fixtures use
 * fixed seeds, so their counts and thresholds repeat. Costs are compared through Trellis::Cost
 * with small slack, because Quantize accumulates in float and Cost in double.
 */
#include "tools/cjpeg_mod/trellis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace core::cjpeg {
namespace {

const QuantTable kTable = ScaleQuantTable(kQuantTable3, 66, true);

int Natural(int zigzag) { return kZigzagToNatural[static_cast<std::size_t>(zigzag)]; }
// Quantisation step of the coefficient at a zigzag position.
float Q(int zigzag) {
  return static_cast<float>(kTable[static_cast<std::size_t>(Natural(zigzag))]);
}

// A rate model shaped like a photograph's: short codes for short runs of
// small magnitudes, longer ones further out, some symbols missing.
AcCodeLengths PhotoLengths() {
  // Example: run 0, size 1 gets 3 bits; run 2, size 1 gets 4; run 14, size 1 gets 10. Runs above
  // 10 with sizes above 4 stay 0.
  AcCodeLengths l{};
  l[0x00] = 4;
  l[0xF0] = 11;
  for (int run = 0; run < 16; ++run) {
    for (int size = 1; size <= 10; ++size) {
      if (run > 10 && size > 4) continue;  // missing: priced as a long code
      l[static_cast<std::size_t>(run << 4 | size)] =
          static_cast<std::uint8_t>(std::min(16, 2 + run / 2 + size));
    }
  }
  return l;
}

std::array<float, 64> Ones() {
  std::array<float, 64> w;
  w.fill(1.0f);
  return w;
}

// Reference rounding by division, half away from zero, DC included.
Block Rounded(const float* coefs) {
  Block b{};
  for (int i = 0; i < 64; ++i) {
    const float v = coefs[i] / static_cast<float>(kTable[static_cast<std::size_t>(i)]);
    b[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(v + std::copysign(0.5f, v));
  }
  return b;
}

// Photograph-like blocks: energy falling with frequency, random signs.
std::vector<std::array<float, 64>> RandomBlocks(int n, float scale) {
  // Fixed seed: the thresholds in the tests below depend on this exact sequence.
  std::mt19937 rng(17);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::array<float, 64>> blocks(static_cast<std::size_t>(n));
  for (auto& b : blocks) {
    // AC deviation is scale / (1 + u + v): scale / 2 beside the DC and scale / 15 at the highest
    // frequency; the DC is drawn separately with deviation 300.
    for (int v = 0; v < 8; ++v) {
      for (int u = 0; u < 8; ++u)
        b[static_cast<std::size_t>(v * 8 + u)] =
            normal(rng) * scale / (1.0f + static_cast<float>(u + v));
    }
    b[0] = normal(rng) * 300;
  }
  return blocks;
}

TEST(TrellisTest, NeverCostsMoreThanRoundingOrTheSingleCoefficientPass) {
  const AcCodeLengths lengths = PhotoLengths();
  const Quantizer single(kTable, 0.02f, lengths);
  for (const float per_bit : {0.5f, 5.0f, 50.0f}) {
    const Trellis t(kTable, lengths, Ones(), per_bit);
    for (const float scale : {8.0f, 40.0f, 200.0f}) {
      for (const auto& coefs : RandomBlocks(200, scale)) {
        Block chosen{}, old{};
        t.Quantize(coefs.data(), 0.05f, chosen);
        single.Quantize(coefs.data(), 10.0f, old);
        // All three blocks are scored by the same Trellis and weight, so only their levels differ;
        // 1e-3 absorbs float against double accumulation.
        const double cost = t.Cost(coefs.data(), 0.05f, chosen);
        EXPECT_LE(cost, t.Cost(coefs.data(), 0.05f, Rounded(coefs.data())) + 1e-3);
        EXPECT_LE(cost, t.Cost(coefs.data(), 0.05f, old) + 1e-3);
        EXPECT_EQ(chosen[0], Rounded(coefs.data())[0]) << "the DC level is rounded";
        for (int i = 1; i < 64; ++i) {
          const int r = Rounded(coefs.data())[static_cast<std::size_t>(i)];
          const int c = chosen[static_cast<std::size_t>(i)];
          // Each AC level must be zero or keep the rounded sign with no larger magnitude, which
          // also forbids a non-zero level where rounding gives zero.
          EXPECT_TRUE(c == 0 || (c * r > 0 && std::abs(c) <= std::abs(r))) << "only towards zero";
        }
      }
    }
  }
}

// On blocks small enough to try every combination of levels, the trellis finds
// the cheapest one.
TEST(TrellisTest, FindsTheCheapestLevelsOfSmallBlocks) {
  const AcCodeLengths lengths = PhotoLengths();
  const Trellis t(kTable, lengths, Ones(), 3.0f);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> position(1, 63);
  std::uniform_real_distribution<float> level(0.55f, 3.4f);
  for (int trial = 0; trial < 300; ++trial) {
    float coefs[64] = {};
    std::vector<int> nat;
    // Up to four distinct positions; a repeated draw is skipped, so some trials have fewer.
    for (int i = 0; i < 4; ++i) {
      const int k = position(rng);
      const int n = Natural(k);
      if (coefs[n] != 0) continue;
      // 0.55 to 3.4 steps round to magnitude 1, 2 or 3, whose level lists (3, 2, 1; 2, 1; 1) plus
      // zero cover every option, so the trellis answer must be exact.
      coefs[n] = level(rng) * Q(k) * (trial % 2 ? 1.0f : -1.0f);
      nat.push_back(n);
    }
    const Block rounded = Rounded(coefs);
    double best = 1e30;
    // Two bits per position encode magnitudes 0 to 3: 4^n combinations, 256 for four positions.
    const int combos = 1 << (2 * static_cast<int>(nat.size()));
    for (int m = 0; m < combos; ++m) {
      Block b = rounded;
      bool valid = true;
      for (std::size_t i = 0; i < nat.size(); ++i) {
        const int mag = (m >> (2 * i)) & 3;
        const int r = rounded[static_cast<std::size_t>(nat[i])];
        // Magnitudes above the rounded one are outside the trellis's choices and are left out.
        if (mag > std::abs(r)) valid = false;
        b[static_cast<std::size_t>(nat[i])] = static_cast<std::int16_t>(r < 0 ? -mag : mag);
      }
      if (valid) best = std::min(best, t.Cost(coefs, 0.02f, b));
    }
    Block chosen{};
    t.Quantize(coefs, 0.02f, chosen);
    EXPECT_NEAR(t.Cost(coefs, 0.02f, chosen), best, 1e-3 * best) << "trial " << trial;
  }
}

TEST(TrellisTest, ZeroAndSubThresholdBlocksEndAtOnce) {
  const Trellis t(kTable, PhotoLengths(), Ones(), 1.0f);
  float coefs[64] = {};
  Block out;
  // Prefilled with 7 so the check shows that every entry, DC included, is written.
  out.fill(7);
  t.Quantize(coefs, 1.0f, out);
  EXPECT_EQ(out, Block{});
  // 0.49 of a step rounds to zero everywhere, so there are no candidates at all.
  for (int k = 1; k < 64; ++k) coefs[Natural(k)] = 0.49f * Q(k) * (k % 2 ? 1.0f : -1.0f);
  t.Quantize(coefs, 1.0f, out);
  EXPECT_EQ(out, Block{});
  // EOB alone: 4 bits.
  EXPECT_NEAR(t.Cost(coefs, 0.0f, out), 4.0, 1e-9);
}

TEST(TrellisTest, FreeBitsKeepTheRoundedLevelsAndDearBitsDropThem) {
  const AcCodeLengths lengths = PhotoLengths();
  for (const auto& coefs : RandomBlocks(50, 60.0f)) {
    Block cheap{}, dear{};
    // At 1e-6 per bit any error saving outweighs the bits, so rounding wins; at 1e9 no saving pays
    // for a symbol and only the DC stays.
    Trellis(kTable, lengths, Ones(), 1e-6f).Quantize(coefs.data(), 1.0f, cheap);
    EXPECT_EQ(cheap, Rounded(coefs.data()));
    Trellis(kTable, lengths, Ones(), 1e9f).Quantize(coefs.data(), 1.0f, dear);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(dear[static_cast<std::size_t>(i)], 0);
  }
}

TEST(TrellisTest, HighChromaFrequenciesAreDroppedWhereLuminanceKeepsThem) {
  // Alpha 0 makes every luminance weight (q0 / qk)^0 = 1; passes is not read by FrequencyWeights.
  const TrellisParams params{.passes = 1, .luma_alpha = 0, .chroma_gain = 1, .chroma_cutoff = 3};
  const std::array<float, 64> luma = FrequencyWeights(kTable, false, params);
  const std::array<float, 64> chroma = FrequencyWeights(kTable, true, params);
  for (int i = 1; i < 64; ++i) {
    EXPECT_EQ(luma[static_cast<std::size_t>(i)], 1.0f);
    // Falling along rows and columns.
    if (i % 8) {
      EXPECT_LE(chroma[static_cast<std::size_t>(i)], chroma[static_cast<std::size_t>(i - 1)]);
    }
    if (i >= 8) {
      EXPECT_LE(chroma[static_cast<std::size_t>(i)], chroma[static_cast<std::size_t>(i - 8)]);
    }
  }
  // One coefficient at the highest frequency, past its rounding threshold: its
  // error saved (1.6 q^2) is worth more than its 39 bits to luminance.
  float coefs[64] = {};
  // Rounds to level 1: zero leaves 1.69 q² of error, level 1 leaves 0.09 q².
  coefs[63] = 1.3f * static_cast<float>(kTable[63]);
  const float per_bit = 0.3f * static_cast<float>(kTable[63] * kTable[63]) / 16;
  Block l{}, c{};
  Trellis(kTable, PhotoLengths(), luma, per_bit).Quantize(coefs, 1.0f, l);
  // At (7, 7) with cutoff 3 the chroma weight is 1 / (1 + (98 / 9)²), about 1 / 120, shrinking the
  // 1.6 q² saving to about 0.013 q², below the bits' price, while luminance weighs it fully.
  Trellis(kTable, PhotoLengths(), chroma, per_bit).Quantize(coefs, 1.0f, c);
  EXPECT_EQ(l[63], 1);
  EXPECT_EQ(c[63], 0);
}

// With dear bits the trellis drops much of a block; the cap bounds what any
// single block loses beyond rounding, and a cap of nothing keeps rounding.
TEST(TrellisTest, ErrorCapBoundsEveryBlocksAddedError) {
  const AcCodeLengths lengths = PhotoLengths();
  const float step = Q(1);
  // At 200 per bit many blocks drop far more than rounding's error, so the cap has blocks to act
  // on.
  Trellis uncapped(kTable, lengths, Ones(), 200.0f);
  // The copies share table, rates and weights and differ only in their cap.
  Trellis capped = uncapped;
  capped.SetErrorCap(0.5f, 1.0f * step * step);
  Trellis none = uncapped;
  // A zero cap allows no added error, so every block that adds any falls back to its rounded
  // levels.
  none.SetErrorCap(0.0f, 0.0f);
  int over = 0, changed = 0;
  for (const float scale : {20.0f, 80.0f, 300.0f}) {
    for (const auto& coefs : RandomBlocks(200, scale)) {
      Block free_choice{}, bounded{}, kept{};
      uncapped.Quantize(coefs.data(), 1.0f, free_choice);
      capped.Quantize(coefs.data(), 1.0f, bounded);
      none.Quantize(coefs.data(), 1.0f, kept);
      // ErrorLimit is double while Quantize's own limit is float, hence the relative and absolute
      // slack below.
      const double limit = capped.ErrorLimit(coefs.data());
      over += capped.AddedError(coefs.data(), free_choice) > limit;
      EXPECT_LE(capped.AddedError(coefs.data(), bounded), limit * (1 + 1e-5) + 1e-3);
      changed += bounded != Rounded(coefs.data());
      EXPECT_EQ(kept, Rounded(coefs.data()));
    }
  }
  EXPECT_GT(over, 50) << "the fixture must need the cap";
  EXPECT_GT(changed, 50) << "capped blocks still trade bits for error";
}

TEST(TrellisTest, MaskingActivityIsLowWhereAnyQuarterIsFlat) {
  float edge[64], noise[64], flat[64];
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-40.0f, 40.0f);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      edge[y * 8 + x] = x < 6 ? -60.0f : 60.0f;  // a step beside flat ground
      noise[y * 8 + x] = u(rng);
      flat[y * 8 + x] = 12.0f;
    }
  }
  EXPECT_EQ(MaskingActivity(flat), 0.0f);
  EXPECT_EQ(MaskingActivity(edge), 0.0f) << "the left quarters are flat";
  EXPECT_GT(Quantizer::Variance(noise), 0.0f);
  // Uniform noise on ±40 has variance 80² / 12 ≈ 533, so even the quietest 16-sample quarter stays
  // above 200 with this seed.
  EXPECT_GT(MaskingActivity(noise), 200.0f);
}

TEST(TrellisTest, ParsesSettings) {
  TrellisParams p;
  ASSERT_FALSE(ParseTrellisParams(
      "passes=1,alpha=0.5,chroma=0.4:3,mask=contrast,gain=0.2,cap=0.5:2,window=6,adapt=1", p));
  EXPECT_EQ(p.passes, 1);
  EXPECT_EQ(p.luma_alpha, 0.5f);
  EXPECT_EQ(p.chroma_gain, 0.4f);
  EXPECT_EQ(p.chroma_cutoff, 3.0f);
  EXPECT_EQ(p.masking, Masking::kContrast);
  EXPECT_EQ(p.mask_gain, 0.2f);
  EXPECT_EQ(p.cap_fraction, 0.5f);
  EXPECT_EQ(p.cap_floor, 2.0f);
  EXPECT_EQ(p.window, 6);
  EXPECT_TRUE(p.adapt);
  // Read over p, so keys not named, such as window 6, keep their earlier values.
  ASSERT_FALSE(ParseTrellisParams("cap=off,mask=variance", p));
  EXPECT_LT(p.cap_fraction, 0.0f);
  EXPECT_EQ(p.masking, Masking::kVariance);
  // Each breaks one rule: passes above 4, not a number, cap without colon, negative cap fraction,
  // unknown mask, chroma without colon, window above 63, non-finite alpha, unknown key, empty
  // value, adapt other than 0 or 1.
  for (const char* bad : {"passes=5", "passes=x", "cap=1", "cap=-1:0", "mask=edge", "chroma=1",
                          "window=64", "alpha=nan", "speed=2", "gain=", "adapt=2"}) {
    TrellisParams q = p;
    EXPECT_TRUE(ParseTrellisParams(bad, q)) << bad;
    EXPECT_EQ(q.window, p.window) << bad << ": a refused text changes nothing";
  }
}

TEST(TrellisTest, CountsTheSymbolsOfASequentialScan) {
  Block b{};
  b[0] = 9;                                      // DC: not counted
  b[static_cast<std::size_t>(Natural(1))] = -3;  // run 0, size 2
  // Run 18 from zigzag 1 to 20: one ZRL covers 16 zeros, leaving run 2.
  b[static_cast<std::size_t>(Natural(20))] = 1;  // run 18: ZRL, then run 2 size 1
  SymbolCounts counts{};
  CountAcSymbols(b, counts);
  EXPECT_EQ(counts[0x02], 1u);
  EXPECT_EQ(counts[0xF0], 1u);
  EXPECT_EQ(counts[0x21], 1u);
  EXPECT_EQ(counts[0x00], 1u);  // EOB
  // The run before zigzag 63 is 63 - 20 - 1 = 42: two ZRL take 32 zeros, leaving run 10, and 5 has
  // category 3, hence symbol 0xA3.
  b[63] = 5;
  SymbolCounts full{};
  CountAcSymbols(b, full);
  EXPECT_EQ(full[0x00], 0u) << "no EOB after the 63rd coefficient";
  EXPECT_EQ(full[0xF0], 3u) << "42 zeros before the 63rd: two more ZRL symbols";
  EXPECT_EQ(full[0xA3], 1u);
}

}  // namespace
}  // namespace core::cjpeg
