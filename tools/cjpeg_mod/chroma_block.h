// Rate-distortion choice of whole colour blocks: a chrominance block whose AC
// levels cost more bits than the error they remove is worth is coded with its
// DC level alone, as a subsampled encoder codes every colour block's detail.
// The AC choice per coefficient (Quantizer, Trellis) drops single small
// levels; this one weighs the block's AC as a whole, larger levels included.
#ifndef CORE_TOOLS_CJPEG_MOD_CHROMA_BLOCK_H_
#define CORE_TOOLS_CJPEG_MOD_CHROMA_BLOCK_H_

#include "tools/cjpeg_mod/coef_image.h"
#include "tools/cjpeg_mod/quant.h"
#include "tools/cjpeg_mod/quant_table.h"

namespace core::cjpeg {

class ChromaBlockChoice {
 public:
  // table: the block's quantisation table. lengths: the AC code length of each
  // symbol (0: missing, priced as a long code). per_bit: the weighted squared
  // error one bit is worth.
  ChromaBlockChoice(const QuantTable& table, const AcCodeLengths& lengths, float per_bit);

  // The AC bits of levels beyond those of a block without AC (its end of block).
  int AcBits(const Block& levels) const;

  // coefs: the block's DCT (natural order); levels: its chosen levels; weight:
  // the block's distortion weight. Sets every AC level to zero when the
  // weighted error that adds is worth fewer bits than the levels cost; returns
  // whether it did.
  bool Apply(const float* coefs, float weight, Block& levels) const;

 private:
  QuantTable table_;
  AcCodeLengths lengths_;
  float per_bit_;
};

}  // namespace core::cjpeg

#endif  // CORE_TOOLS_CJPEG_MOD_CHROMA_BLOCK_H_
