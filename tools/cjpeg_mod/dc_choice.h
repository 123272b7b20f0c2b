// Rate-distortion choice of the DC levels along a component's coding order.
//
// A block's DC level is coded as the difference to the previous block's level
// (a magnitude category symbol from the DC Huffman table plus that many extra
// bits), so each level's price depends on its neighbour. A Viterbi pass over
// the blocks in coding order tries, per block, the rounded level and one step
// either side, and keeps the path of least weighted squared error plus per_bit
// times the coded bits. On smooth pictures, where most of the bits of a file
// are DC differences, this turns small differences into zeros.
#ifndef CORE_TOOLS_CJPEG_MOD_DC_CHOICE_H_
#define CORE_TOOLS_CJPEG_MOD_DC_CHOICE_H_

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "tools/cjpeg_mod/coef_image.h"
#include "tools/cjpeg_mod/scan_script.h"

namespace core::cjpeg {

// Code length of each DC magnitude category (0..11); 0 for a category the
// table lacks, priced as a long code.
using DcCodeLengths = std::array<std::uint8_t, 12>;

// What the choice needs of one block besides its current level.
struct DcSample {
  float coef = 0;    // the unquantised DC coefficient (DCT units)
  float weight = 0;  // distortion weight of the block's error
};

// Adds the DC categories that plane's blocks code, in raster order starting
// from a prediction of 0, to counts.
void CountDcSymbols(const CoefPlane& plane, SymbolCounts& counts);

// Code lengths of the optimal DC table for counts.
DcCodeLengths DcLengths(const SymbolCounts& counts);

// Bits of one DC difference: its category's code and its extra bits.
int DcBits(const DcCodeLengths& lengths, int diff);

// The quantity the choice minimises for levels[i] (raster order, prediction
// starting at 0): sum of weight * (coef - level * q)^2 plus per_bit times the bits.
double DcCost(std::span<const DcSample> samples, std::span<const std::int16_t> levels, int q,
              const DcCodeLengths& lengths, float per_bit);

// Replaces the DC level of every block of plane (raster order, which is the
// coding order when every component has the same sampling) by the cheapest
// path of levels within one step of each coefficient's rounded level
// (rounded as Quantizer does), whatever levels the plane held before; the
// prices of the plane's current levels can thus be refined in passes.
// samples: one per block, raster order.
void ChooseDcLevels(CoefPlane& plane, std::span<const DcSample> samples, int q,
                    const DcCodeLengths& lengths, float per_bit);

}  // namespace core::cjpeg

#endif  // CORE_TOOLS_CJPEG_MOD_DC_CHOICE_H_
