// The settings of the trellis quantisation (see trellis.h): how it weighs
// errors, how much it may add to them and how widely it searches.
#ifndef CORE_TOOLS_CJPEG_MOD_TRELLIS_PARAMS_H_
#define CORE_TOOLS_CJPEG_MOD_TRELLIS_PARAMS_H_

#include <string_view>

#include "base/error.h"

namespace core::cjpeg {

// How a block's surroundings hide its errors (the block weight 1 / (2 g A + C2)).
enum class Masking {
  kVariance,  // A = the block's sample variance (SSIM's texture masking)
  kContrast,  // A = MaskingActivity of the luminance: flat parts and edges mask little
};

// How the trellis weighs errors and how much it may add to them (see
// FrequencyWeights, MaskingActivity, Trellis::SetErrorCap). The defaults were
// chosen on photographs against SSIM over R, G and B and butteraugli
// (bench/jpeg_compare.sh, docs/benchmarks.md).
struct TrellisParams {
  // Trellis passes after all blocks were quantised, each priced with the
  // optimised Huffman tables of the levels before it; 0: one trellis inside the
  // block loop instead, priced with the library's example tables.
  int passes = 0;
  float luma_alpha = 0.3f;     // luminance error weight (q[0] / q[k])^alpha
  float chroma_gain = 0.3f;    // chrominance error weight at the lowest frequencies,
  float chroma_cutoff = 2.0f;  // falling as 1 / (1 + (r / cutoff)^4), r = sqrt(u^2 + v^2)
  Masking masking = Masking::kVariance;
  float mask_gain = 1.0f;  // g in the block weight
  // How much of the luminance's masking a colour block adds to its own: 1
  // counts a colour block at a luminance edge as hidden by it, 0 lets the
  // colour block's own texture alone decide.
  float chroma_luma_mask = 1.0f;
  float cap_fraction = 1.0f;  // error cap (Trellis::SetErrorCap); negative: none
  float cap_floor = 2.0f;     // the cap's floor in units of the table's smallest AC step squared
  int window = 0;             // predecessor window (Trellis::SetWindow)
  // With passes 0: the rate model follows the levels chosen so far (the code
  // lengths of their symbol counts, the example tables' as a prior), renewed
  // after strips 1, 2, 4 and 8 and then after every 8th.
  bool adapt = true;
};
const TrellisParams& DefaultTrellisParams();

// Reads comma-separated key=value settings over params: passes=N, alpha=A,
// chroma=GAIN:CUTOFF, mask=variance|contrast, gain=G, cmask=G, cap=FRACTION:FLOOR or
// cap=off, window=N, adapt=0|1.
Error ParseTrellisParams(std::string_view text, TrellisParams& params);

}  // namespace core::cjpeg

#endif  // CORE_TOOLS_CJPEG_MOD_TRELLIS_PARAMS_H_
