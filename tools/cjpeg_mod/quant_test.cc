#include "tools/cjpeg_mod/quant.h"

#include <gtest/gtest.h>

namespace core::cjpeg {
namespace {

// A rate model where every symbol costs 6 bits.
AcCodeLengths FlatLengths() {
  AcCodeLengths l{};
  l.fill(6);
  return l;
}

const QuantTable kTable = ScaleQuantTable(kQuantTable3, 66, true);

int Natural(int zigzag) { return kZigzagToNatural[static_cast<std::size_t>(zigzag)]; }

TEST(QuantizerTest, RoundsToTheNearestLevelWithoutRdo) {
  const Quantizer q(kTable, 0, FlatLengths());
  float coefs[64] = {};
  coefs[0] = -100.4f * 11;  // DC, q = 11
  coefs[1] = 0.49f * 11;    // rounds to 0
  coefs[8] = -0.51f * 11;   // rounds to -1
  coefs[63] = 2.5f * 255;   // rounds away from zero
  Block out{};
  q.Quantize(coefs, 0, out);
  EXPECT_EQ(out[0], -100);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[8], -1);
  EXPECT_EQ(out[63], 3);
}

TEST(QuantizerTest, DropsLoneCoefficientsWhereTextureHidesThem) {
  const Quantizer q(kTable, 0.02f, FlatLengths());
  float coefs[64] = {};
  coefs[0] = 50 * 11;
  // A lone high-frequency coefficient just past the rounding threshold.
  coefs[Natural(40)] = 0.6f * static_cast<float>(kTable[static_cast<std::size_t>(Natural(40))]);
  // A large one that must stay.
  coefs[Natural(2)] = 5.2f * static_cast<float>(kTable[static_cast<std::size_t>(Natural(2))]);

  Block flat{}, textured{};
  q.Quantize(coefs, /*texture=*/0, flat);
  q.Quantize(coefs, /*texture=*/2000, textured);
  EXPECT_EQ(flat[static_cast<std::size_t>(Natural(40))], 1) << "kept where every error shows";
  EXPECT_EQ(textured[static_cast<std::size_t>(Natural(40))], 0) << "dropped in texture";
  for (const Block* b : {&flat, &textured}) {
    EXPECT_EQ((*b)[0], 50);
    EXPECT_EQ((*b)[static_cast<std::size_t>(Natural(2))], 5);
  }
}

TEST(QuantizerTest, KeepsCoefficientsWhoseErrorWouldBeLarge) {
  const Quantizer q(kTable, 0.02f, FlatLengths());
  float coefs[64] = {};
  // Close to a full step: dropping it costs nearly q^2 of squared error.
  coefs[Natural(3)] = 1.45f * static_cast<float>(kTable[static_cast<std::size_t>(Natural(3))]);
  Block out{};
  q.Quantize(coefs, 20, out);
  EXPECT_EQ(out[static_cast<std::size_t>(Natural(3))], 1);
  // Variance from the AC energy.
  float one[64] = {};
  one[5] = 8;
  EXPECT_FLOAT_EQ(Quantizer::Variance(one), 1.0f);
}

}  // namespace
}  // namespace core::cjpeg
