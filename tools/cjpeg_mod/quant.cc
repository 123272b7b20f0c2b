#include "tools/cjpeg_mod/quant.h"

#include <cmath>

namespace core::cjpeg {

Quantizer::Quantizer(bool rdo, const QuantTable& table) : rdo_(rdo), table_(table) {
  for (int i = 0; i < 64; ++i) reciprocal_[i] = 1.0f / static_cast<float>(table[static_cast<std::size_t>(i)]);
}

void Quantizer::Quantize(const float* samples, const float* coefs, Block& out) const {
  (void)samples;
  (void)rdo_;
  for (int i = 0; i < 64; ++i) {
    const float v = coefs[i] * reciprocal_[i];
    out[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(v + std::copysign(0.5f, v));
  }
}

}  // namespace core::cjpeg
