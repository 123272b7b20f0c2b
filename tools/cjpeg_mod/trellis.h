// Trellis quantisation: the rate-distortion optimal choice of one block's AC
// levels for a given Huffman rate model.
//
// Every coefficient may take its rounded level or a smaller magnitude (one
// less, and the largest value of each smaller magnitude category), or become
// zero. A dynamic programme over the zigzag positions prices each choice with
// the code length of its run/size symbol (zero-run symbols included), its extra
// bits and the weighted squared error it leaves, and decides where the block
// ends (the end-of-block symbol). The DC level is rounded; it is coded as a
// difference to the neighbour and not part of this choice. An optional cap
// bounds the error any single block may gain over rounding, so that the
// savings are spread thin instead of taken from a few blocks that then show.
#ifndef CORE_TOOLS_CJPEG_MOD_TRELLIS_H_
#define CORE_TOOLS_CJPEG_MOD_TRELLIS_H_

#include <array>
#include <cstdint>

#include "tools/cjpeg_mod/coef_image.h"
#include "tools/cjpeg_mod/quant.h"
#include "tools/cjpeg_mod/quant_table.h"
#include "tools/cjpeg_mod/scan_script.h"
#include "tools/cjpeg_mod/trellis_params.h"

namespace core::cjpeg {

class Trellis {
 public:
  // table: the quantisation table. lengths: the AC code length of each symbol
  // (0 for a symbol the table lacks, priced as a long code). freq_weight: the
  // distortion weight of each coefficient (natural order). per_bit: the
  // weighted squared error that one bit is worth.
  Trellis(const QuantTable& table, const AcCodeLengths& lengths,
          const std::array<float, 64>& freq_weight, float per_bit);

  // Limits the squared error (unweighted, AC coefficients) that the choice may
  // add to plain rounding's: at most fraction times rounding's own error plus
  // floor. A block whose choice exceeds it is chosen again at a quarter of the
  // bit price, and after two such tries keeps its rounded levels. A negative
  // fraction sets no limit (as a new Trellis has none).
  void SetErrorCap(float fraction, float floor);

  // Predecessors searched for each level: the last `window` chosen-level
  // states and the block start (0: all of them).
  void SetWindow(int window) { window_ = window; }

  // Replaces the rate model.
  void SetLengths(const AcCodeLengths& lengths);

  // coefs: the block's DCT (natural order). weight: the block's distortion
  // weight, multiplied into freq_weight. Writes the levels to out.
  void Quantize(const float* coefs, float weight, Block& out) const;

  // The squared error of the AC coefficients of levels beyond that of the
  // rounded levels, and the most that SetErrorCap allows for coefs, computed
  // afresh from the coefficients (Quantize keeps its own running account; these
  // check it from outside).
  double AddedError(const float* coefs, const Block& levels) const;
  double ErrorLimit(const float* coefs) const;

  // The quantity the choice minimises for levels: the weighted squared error
  // of the AC coefficients plus per_bit times the AC bits (symbols, extra bits,
  // zero runs and the end of block).
  double Cost(const float* coefs, float weight, const Block& levels) const;

  // Bits of one AC symbol of the given run and magnitude category, its extra
  // bits and the zero-run symbols in front included.
  int Bits(int run, int size) const;

 private:
  // The coefficients that round to a non-zero level, in zigzag order, and
  // rounding's squared error of the AC coefficients.
  struct Candidates {
    int count;
    int pos[63];      // zigzag position
    int natural[63];  // natural index
    int rounded[63];  // rounded magnitude
    bool negative[63];
    float abs[63], step[63], weight[63], round_sq[63];
    float rounding;
  };
  void Prepare(const float* coefs, float weight, Candidates& cand) const;
  // One choice of the candidates' levels at the given bit price, written to
  // out; returns the squared error it adds to rounding's.
  float Choose(const Candidates& cand, float per_bit, Block& out) const;

  QuantTable table_;
  std::array<float, 64> step_, reciprocal_;
  std::array<std::uint8_t, 256> lengths_;
  // Bits(run, size) for runs 0..62 and sizes 1..15: [run * 16 + size].
  std::array<std::uint16_t, 63 * 16> bits_;
  std::array<float, 64> freq_weight_;
  float per_bit_;
  float cap_fraction_ = -1, cap_floor_ = 0;
  int window_ = 0;
};

// SSIM's stabilising constant for the contrast term of 8-bit samples, (0.03 * 255)^2.
inline constexpr float kSsimC2 = 58.5225f;

// How much an 8x8 block of luminance samples (row-major) hides errors: the
// smallest sample variance of its four 4x4 quarters, so that a block that is
// flat anywhere (an edge beside a flat area, where ringing shows) counts as
// flat, while noise-like texture that fills the block masks.
float MaskingActivity(const float* samples);

// The distortion weight of each coefficient (natural order) of a luminance or
// a chrominance block quantised with table.
std::array<float, 64> FrequencyWeights(const QuantTable& table, bool chroma,
                                       const TrellisParams& params = DefaultTrellisParams());

// Adds the AC symbols that a sequential scan codes for b to counts.
void CountAcSymbols(const Block& b, SymbolCounts& counts);

}  // namespace core::cjpeg

#endif  // CORE_TOOLS_CJPEG_MOD_TRELLIS_H_
