#include "tools/cjpeg_mod/chroma_block.h"

#include <gtest/gtest.h>

namespace core::cjpeg {
namespace {

const QuantTable kTable = ScaleQuantTable(kQuantTable3, 66, true);

AcCodeLengths Lengths() {
  AcCodeLengths l{};
  l[0x00] = 4;
  l[0xF0] = 11;
  for (int run = 0; run < 16; ++run) {
    for (int size = 1; size <= 10; ++size)
      l[static_cast<std::size_t>(run << 4 | size)] = static_cast<std::uint8_t>(2 + run + size);
  }
  return l;
}

TEST(ChromaBlockTest, PricesTheAcLevelsBeyondAnEmptyBlock) {
  const ChromaBlockChoice choice(kTable, Lengths(), 1.0f);
  Block b{};
  b[0] = 40;  // the DC level is not part of the price
  EXPECT_EQ(choice.AcBits(b), 0);
  b[static_cast<std::size_t>(kZigzagToNatural[3])] = -2;  // run 2, size 2
  EXPECT_EQ(choice.AcBits(b), (2 + 2 + 2) + 2);
  b[63] = 1;  // run 59 (three ZRL, then run 11, size 1), and no end of block
  EXPECT_EQ(choice.AcBits(b), (2 + 2 + 2) + 2 + 3 * 11 + (2 + 11 + 1) + 1 - 4);
}

TEST(ChromaBlockTest, DropsTheAcOnlyWhereItsErrorIsWorthFewerBitsThanItCosts) {
  // A block with two small AC levels and some detail below one step.
  float coefs[64] = {};
  coefs[0] = 300;
  coefs[1] = 1.2f * kTable[1];
  coefs[8] = -0.9f * kTable[8];
  coefs[9] = 0.3f * kTable[9];
  Block levels{};
  levels[0] = static_cast<std::int16_t>(300 / kTable[0]);
  levels[1] = 1;
  levels[8] = -1;
  struct Case {
    float weight, per_bit;
    bool dropped;
  };
  const Case cases[] = {{1.0f / 58.5f, 0.01f, false},
                        {1.0f / 58.5f, 1000.0f, true},
                        {1e-6f, 0.5f, true},
                        {1.0f, 0.5f, false}};
  for (const Case& c : cases) {
    const ChromaBlockChoice choice(kTable, Lengths(), c.per_bit);
    Block b = levels;
    EXPECT_EQ(choice.Apply(coefs, c.weight, b), c.dropped) << c.weight << " " << c.per_bit;
    EXPECT_EQ(b[0], levels[0]);
    Block expected = levels;
    if (c.dropped) expected[1] = expected[8] = 0;
    EXPECT_EQ(b, expected);
  }
  // A block without AC levels has nothing to drop.
  Block dc_only{};
  dc_only[0] = 7;
  EXPECT_FALSE(ChromaBlockChoice(kTable, Lengths(), 1000.0f).Apply(coefs, 1.0f, dc_only));
}

}  // namespace
}  // namespace core::cjpeg
