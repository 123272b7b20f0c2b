#include "tools/cjpeg_mod/scan_script.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

namespace core::cjpeg {
namespace {

double KraftSum(const std::array<std::uint8_t, 256>& lengths) {
  double sum = 0;
  for (auto l : lengths) {
    if (l) sum += std::ldexp(1.0, -l);
  }
  return sum;
}

TEST(HuffmanTest, LengthsAreLimitedAndLeaveTheAllOnesCodeFree) {
  SymbolCounts skewed{};
  std::uint32_t a = 1, b = 1;
  for (int i = 0; i < 40; ++i) {  // Fibonacci counts: the unlimited code would need ~40 bits
    skewed[static_cast<std::size_t>(i)] = a;
    const std::uint32_t next = a + b;
    a = b;
    b = next;
  }
  SymbolCounts uniform{};
  uniform.fill(1000);
  SymbolCounts single{};
  single[0x11] = 5;
  for (const SymbolCounts* counts : {&skewed, &uniform, &single}) {
    const auto lengths = HuffmanCodeLengths(*counts);
    for (std::size_t i = 0; i < 256; ++i) {
      EXPECT_EQ((*counts)[i] > 0, lengths[i] > 0) << i;
      EXPECT_LE(lengths[i], 16);
    }
    EXPECT_LE(KraftSum(lengths), 1.0 - std::ldexp(1.0, -16));
  }
  EXPECT_EQ(HuffmanCodeLengths(single)[0x11], 1);
  EXPECT_EQ(HuffmanCodedBits(single), 5);
  // 256 equally likely symbols: 8 bits each, except those pushed to 9 by the reserved code.
  const std::int64_t bits = HuffmanCodedBits(uniform);
  EXPECT_GT(bits, 256 * 1000 * 8);
  EXPECT_LT(bits, 256 * 1000 * 8 + 2 * 1000 * 9);
}

CoefImage RandomImage(int planes, int w, int h, double density, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution nonzero(density);
  std::geometric_distribution<int> magnitude(0.4);
  CoefImage img;
  img.planes.resize(static_cast<std::size_t>(planes));
  for (int p = 0; p < planes; ++p) {
    CoefPlane& plane = img.planes[static_cast<std::size_t>(p)];
    plane.Allocate(w, h);
    plane.dc_table = plane.ac_table = p == 0 ? 0 : 1;
    for (Block& b : plane.storage) {
      b[0] = static_cast<std::int16_t>(rng() % 200);
      for (int k = 1; k < 64; ++k) {
        // Fewer non-zero coefficients at high frequencies, as in photographs.
        if (nonzero(rng) && rng() % 64 >= static_cast<unsigned>(k)) {
          const int m = 1 + magnitude(rng);
          b[static_cast<std::size_t>(kZigzagToNatural[static_cast<std::size_t>(k)])] =
              static_cast<std::int16_t>(rng() % 2 ? m : -m);
        }
      }
    }
  }
  return img;
}

// Every coefficient of every plane must be sent exactly once down to Al = 0,
// each refinement continuing where the previous scan stopped, DC first.
void ExpectCompleteScript(const ScanChoice& choice, int planes) {
  ASSERT_TRUE(choice.progressive);
  ASSERT_FALSE(choice.script.empty());
  std::map<std::pair<int, int>, int> next_ah;  // (plane, k) -> Al of its last scan, -1 before any
  for (int p = 0; p < planes; ++p) {
    for (int k = 0; k < 64; ++k) next_ah[{p, k}] = -1;
  }
  for (const ScanSpec& s : choice.script) {
    if (s.Ss > 0) {
      ASSERT_EQ(s.components.size(), 1u) << "AC scans hold one component";
    }
    for (int c : s.components) {
      for (int k = s.Ss; k <= s.Se; ++k) {
        int& last = next_ah[{c, k}];
        if (k > 0) {
          const int dc_al = next_ah[{c, 0}];
          ASSERT_GE(dc_al, 0) << "AC before DC";
        }
        if (last < 0) {
          EXPECT_EQ(s.Ah, 0);
        } else {
          EXPECT_EQ(s.Ah, last);
          EXPECT_EQ(s.Al, last - 1);
        }
        last = s.Al;
      }
    }
  }
  for (const auto& [key, al] : next_ah) EXPECT_EQ(al, 0) << key.first << "," << key.second;
}

TEST(ScanScriptTest, ProgressiveScriptSendsEveryCoefficientOnce) {
  for (double density : {0.02, 0.3, 0.9}) {
    const CoefImage img = RandomImage(3, 40, 30, density, 3);
    ExpectCompleteScript(ChooseScans(img, ScanMode::kProgressive), 3);
  }
  ExpectCompleteScript(ChooseScans(RandomImage(1, 10, 10, 0.2, 4), ScanMode::kProgressive), 1);
}

TEST(ScanScriptTest, SequentialModeAsksForOneScan) {
  const ScanChoice c = ChooseScans(RandomImage(3, 8, 8, 0.3, 5), ScanMode::kSequential);
  EXPECT_FALSE(c.progressive);
  EXPECT_TRUE(c.script.empty());
}

TEST(ScanScriptTest, AutoPicksTheSmallerEstimate) {
  // Mostly empty blocks: progressive end-of-band runs win clearly.
  const ScanChoice sparse = ChooseScans(RandomImage(3, 200, 100, 0.002, 6), ScanMode::kAuto);
  EXPECT_TRUE(sparse.progressive);
  EXPECT_LT(sparse.progressive_bytes, sparse.sequential_bytes * 9 / 10);
  // One block: the extra tables and scan headers of a progressive file cost more.
  const ScanChoice tiny = ChooseScans(RandomImage(3, 1, 1, 0.5, 7), ScanMode::kAuto);
  EXPECT_FALSE(tiny.progressive);
  EXPECT_LT(tiny.sequential_bytes, tiny.progressive_bytes);
}

}  // namespace
}  // namespace core::cjpeg
