// Command line of the JPEG encoder tool:
//   cjpeg-mod [options] input.jpg   (the re-encoded JPEG goes to standard output)
#ifndef CORE_TOOLS_CJPEG_MOD_OPTIONS_H_
#define CORE_TOOLS_CJPEG_MOD_OPTIONS_H_

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/cjpeg_mod/trellis_params.h"

namespace core::cjpeg {

// How the coefficients are laid out in scans.
enum class ScanMode {
  kAuto,         // progressive when it is estimated smaller, else one sequential scan
  kSequential,   // always one interleaved sequential scan
  kProgressive,  // always the best progressive script found
};

// Chosen on photographs for the smallest files at equal SSIM (bench).
inline constexpr float kDefaultRdoStrength = 0.02f;
// Chrominance table of -quant-table 3: the first table times 1 at the lowest
// frequency rising to 6 at the highest. The eye (and butteraugli) sees little
// colour detail; chosen on photographs, smaller at equal SSIM over R, G and B
// and at equal butteraugli distance (docs/benchmarks.md).
inline constexpr float kDefaultChromaLow = 1.0f;
inline constexpr float kDefaultChromaHigh = 6.0f;

// Strengths of the DC choice (-dc-rdo), chosen on photographs against SSIM
// over R, G and B and butteraugli (bench, docs/benchmarks.md).
inline constexpr float kDefaultDcStrengthLuma = 0.1f;
inline constexpr float kDefaultDcStrengthChroma = 0.1f;
// Strength of the choice of whole chrominance blocks (-chroma-block-rdo).
inline constexpr float kDefaultChromaBlockStrength = 0.05f;

struct Options {
  int quality = 75;             // 1..100
  bool optimize = false;        // optimised Huffman tables (and progressive scans allowed)
  bool quant_baseline = false;  // quantisation values limited to 1..255
  int sample_h = 2;             // luminance sampling factors; chrominance is always 1x1
  int sample_v = 2;
  int quant_table = 0;  // 0: the usual example tables; 3: table 3 for all components
  ScanMode scans = ScanMode::kAuto;
  // Strength of the rate-distortion choice of coefficients (with -optimize);
  // 0 rounds every coefficient to the nearest level.
  float rdo_strength = kDefaultRdoStrength;
  // With a rate-distortion strength above 0: levels chosen by the trellis
  // (false: only the pass that drops single coefficients). On by default: with
  // its error cap it is smaller at equal SSIM and at equal butteraugli
  // distance (docs/benchmarks.md).
  bool trellis = true;
  // How the trellis weighs and limits errors (-trellis-params).
  TrellisParams trellis_params = DefaultTrellisParams();
  // With -quant-table 3 and YCbCr input: chrominance quantised with a second,
  // coarser table (CoarserTable with these factors); 1 and 1 keep one table
  // for all components.
  float chroma_low = kDefaultChromaLow, chroma_high = kDefaultChromaHigh;
  // With -optimize: DC levels chosen by rate and distortion along each
  // component (ChooseDcLevels) instead of rounded, with these strengths for the
  // luminance and the chrominance components (the exchange rate of bits
  // against the weighted squared error, as rdo_strength is for AC levels).
  // On by default: smaller at equal SSIM and at equal butteraugli distance.
  bool dc_rdo = true;
  float dc_strength_luma = kDefaultDcStrengthLuma;
  float dc_strength_chroma = kDefaultDcStrengthChroma;
  // With -optimize and YCbCr input: chrominance blocks coded with their DC
  // level alone where their AC levels cost more than they give
  // (ChromaBlockChoice), at this strength.
  bool chroma_block_rdo = false;
  float chroma_block_strength = kDefaultChromaBlockStrength;
  std::string input;  // the JPEG file to read
};

// Parses the arguments after the program name. The input file is the last
// argument; every other argument is an option. Errors name the offending argument.
Result<Options> ParseOptions(std::span<const std::string_view> args);

// The usage text printed with a command-line error.
extern const char kUsage[];

}  // namespace core::cjpeg

#endif  // CORE_TOOLS_CJPEG_MOD_OPTIONS_H_
