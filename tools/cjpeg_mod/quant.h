// Quantisation of one block of DCT coefficients.
#ifndef CORE_TOOLS_CJPEG_MOD_QUANT_H_
#define CORE_TOOLS_CJPEG_MOD_QUANT_H_

#include "tools/cjpeg_mod/coef_image.h"
#include "tools/cjpeg_mod/quant_table.h"

namespace core::cjpeg {

class Quantizer {
 public:
  // rdo: trade coefficients whose bits buy little visible fidelity for a smaller
  // file (see quant.cc); otherwise every coefficient is rounded to the nearest level.
  Quantizer(bool rdo, const QuantTable& table);

  // samples: the block's 64 level-shifted samples; coefs: their DCT (natural
  // order). Writes the levels to out.
  void Quantize(const float* samples, const float* coefs, Block& out) const;

 private:
  bool rdo_;
  QuantTable table_;
  float reciprocal_[64];
};

}  // namespace core::cjpeg

#endif  // CORE_TOOLS_CJPEG_MOD_QUANT_H_
