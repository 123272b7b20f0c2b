// Quantisation of one block of DCT coefficients, with an optional
// rate-distortion pass that drops coefficients whose bits buy little fidelity
// as structural similarity (SSIM) sees it.
#ifndef CORE_TOOLS_CJPEG_MOD_QUANT_H_
#define CORE_TOOLS_CJPEG_MOD_QUANT_H_

#include <array>
#include <bit>
#include <cstdint>

#include "tools/cjpeg_mod/coef_image.h"
#include "tools/cjpeg_mod/quant_table.h"

namespace core::cjpeg {

// Code length of each AC Huffman symbol (run << 4 | size); the rate model.
using AcCodeLengths = std::array<std::uint8_t, 256>;

// A Huffman symbol missing from the rate model's table is priced as a long code.
inline constexpr int kMissingCodeLength = 16;

// The magnitude category of a level or a DC difference: the bit count of |v|,
// which is the size half of its Huffman symbol.
constexpr int MagnitudeCategory(int v) {
  const unsigned m = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
  return m == 0 ? 0 : 32 - std::countl_zero(m);
}

// Calls f(symbol, size) for each AC Huffman symbol of a block coded in one
// sequential scan, in coding order: 0xF0 (size 0) for every run of 16 zeros
// before a level, run << 4 | size for each level (size extra bits follow it),
// and 0x00 (size 0) when the block ends in zeros.
template <typename F>
void ForEachAcSymbol(const Block& b, F&& f) {
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    const int v = b[static_cast<std::size_t>(kZigzagToNatural[static_cast<std::size_t>(k)])];
    if (v == 0) {
      ++run;
      continue;
    }
    for (; run > 15; run -= 16) f(0xF0, 0);
    const int size = MagnitudeCategory(v);
    f(run << 4 | size, size);
    run = 0;
  }
  if (run > 0) f(0x00, 0);
}

class Quantizer {
 public:
  // table: the quantisation table. strength: 0 rounds every coefficient to the
  // nearest level; above 0 enables the rate-distortion pass, weighing bits saved
  // (priced with ac_lengths) against the loss of similarity, larger values
  // trading more fidelity for bits.
  Quantizer(const QuantTable& table, float strength, const AcCodeLengths& ac_lengths);

  // coefs: the block's DCT (natural order). texture: the variance of the samples
  // that the block's pixels are seen among (its own plus, for colour blocks, the
  // brightness variance at the same place); flat surroundings make every error
  // visible, textured ones hide it. Writes the levels to out.
  void Quantize(const float* coefs, float texture, Block& out) const;

  // Sample variance of a block from its DCT: the AC energy / 64.
  static float Variance(const float* coefs);

 private:
  // Bits of one coefficient of the given magnitude category after run zeros.
  int Cost(int run, int size) const;

  QuantTable table_;
  float reciprocal_[64];
  float strength_;
  AcCodeLengths lengths_;
};

}  // namespace core::cjpeg

#endif  // CORE_TOOLS_CJPEG_MOD_QUANT_H_
