// Choice of the scan layout for a JPEG file with optimised Huffman tables.
//
// The sizes of candidate scans are estimated from the quantised coefficients by
// counting the Huffman symbols and extra bits each scan would emit, then pricing
// the symbols with the code lengths of an optimal length-limited Huffman table,
// exactly as an encoder with optimised tables builds it. Scans of a progressive
// file are independent in size (each gets its own tables), so the best script
// is assembled per component from the cheapest choice of successive
// approximation depth and spectral split.
#ifndef CORE_TOOLS_CJPEG_MOD_SCAN_SCRIPT_H_
#define CORE_TOOLS_CJPEG_MOD_SCAN_SCRIPT_H_

#include <array>
#include <cstdint>
#include <vector>

#include "tools/cjpeg_mod/coef_image.h"
#include "tools/cjpeg_mod/options.h"

namespace core::cjpeg {

struct ScanSpec {
  std::vector<int> components;  // plane indices
  int Ss = 0, Se = 63, Ah = 0, Al = 0;
};

struct ScanChoice {
  bool progressive = false;
  std::vector<ScanSpec> script;        // empty for one sequential scan
  std::int64_t sequential_bytes = 0;   // estimated AC data + table/scan headers
  std::int64_t progressive_bytes = 0;  // the same for the chosen progressive script
};

// Symbol frequencies of one Huffman table.
using SymbolCounts = std::array<std::uint32_t, 256>;

// Code lengths (0 = unused symbol) of the optimal Huffman code for counts,
// limited to 16 bits with one code point reserved, as JPEG requires.
std::array<std::uint8_t, 256> HuffmanCodeLengths(const SymbolCounts& counts);

// Bits of all symbols coded with HuffmanCodeLengths(counts).
std::int64_t HuffmanCodedBits(const SymbolCounts& counts);

// Picks the scan layout for mode. kSequential always gives the sequential scan;
// kProgressive the best progressive script; kAuto the smaller of both estimates.
ScanChoice ChooseScans(const CoefImage& image, ScanMode mode);

}  // namespace core::cjpeg

#endif  // CORE_TOOLS_CJPEG_MOD_SCAN_SCRIPT_H_
