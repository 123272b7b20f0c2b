#include "tools/cjpeg_mod/quant.h"

#include <cmath>

namespace core::cjpeg {

namespace {

// SSIM's stabilising constant for the contrast term of 8-bit samples, (0.03 * 255)^2.
constexpr float kC2 = 58.5225f;
}  // namespace

Quantizer::Quantizer(const QuantTable& table, float strength, const AcCodeLengths& ac_lengths)
    : table_(table), strength_(strength), lengths_(ac_lengths) {
  for (int i = 0; i < 64; ++i)
    reciprocal_[i] = 1.0f / static_cast<float>(table[static_cast<std::size_t>(i)]);
}

float Quantizer::Variance(const float* coefs) {
  float e = 0;
  for (int i = 1; i < 64; ++i) e += coefs[i] * coefs[i];
  return e / 64;
}

int Quantizer::Cost(int run, int size) const {
  int bits = size;
  for (; run > 15; run -= 16) bits += lengths_[0xF0] ? lengths_[0xF0] : kMissingCodeLength;
  const int len = lengths_[static_cast<std::size_t>(run << 4 | size)];
  return bits + (len ? len : kMissingCodeLength);
}

void Quantizer::Quantize(const float* coefs, float texture, Block& out) const {
  for (int i = 0; i < 64; ++i) {
    const float v = coefs[i] * reciprocal_[i];
    out[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(v + std::copysign(0.5f, v));
  }
  if (strength_ <= 0) return;

  // Structural similarity of a region falls by about its squared error over
  // (2 variance + C2): an error in a flat region costs far more than the same
  // error in texture. A coefficient of level +-1 is dropped when the similarity
  // it buys per bit is below the strength's exchange rate. The pass runs from
  // the highest frequency down, so that the run lengths after a coefficient are
  // already final when it is judged.
  const float weight = 1.0f / (2 * texture + kC2);
  const float per_bit =
      strength_ * static_cast<float>(table_[0]) * static_cast<float>(table_[0]) / kC2;
  // Zigzag positions of the non-zero AC coefficients, with a sentinel 0 in front.
  int pos[64];
  int count = 1;
  bool any_one = false;
  pos[0] = 0;
  for (int k = 1; k < 64; ++k) {
    const int level = out[static_cast<std::size_t>(kZigzagToNatural[static_cast<std::size_t>(k)])];
    if (level != 0) {
      pos[count++] = k;
      any_one |= level == 1 || level == -1;
    }
  }
  if (!any_one) return;
  int next = -1;      // zigzag position of the next kept non-zero coefficient
  int next_size = 0;  // its magnitude category
  for (int i = count - 1; i >= 1; --i) {
    const int k = pos[i];
    const std::size_t n = static_cast<std::size_t>(kZigzagToNatural[static_cast<std::size_t>(k)]);
    const int level = out[n];
    if (level == 1 || level == -1) {
      // Earlier coefficients are still undecided, so the run in front is final.
      const int run = k - pos[i - 1] - 1;
      int saved = Cost(run, 1);
      if (next > 0) {
        // The next coefficient's run grows by this one's run plus one.
        const int next_run = next - k - 1;
        saved -= Cost(run + 1 + next_run, next_size) - Cost(next_run, next_size);
      }
      const float c = coefs[n];
      const float q = static_cast<float>(table_[n]);
      const float err_kept = c - static_cast<float>(level) * q;
      const float added_error = c * c - err_kept * err_kept;
      if (saved > 0 && added_error * weight < per_bit * static_cast<float>(saved)) {
        out[n] = 0;
        continue;
      }
    }
    next = k;
    next_size = MagnitudeCategory(level);
  }
}

}  // namespace core::cjpeg
