// Re-encoding of a JPEG file: decode, transform and quantise with the chosen
// tables, pick the scan layout, and write a new JPEG that carries the input's
// APPn and COM segments unchanged.
#ifndef CORE_TOOLS_CJPEG_MOD_ENCODER_H_
#define CORE_TOOLS_CJPEG_MOD_ENCODER_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "tools/cjpeg_mod/options.h"

namespace core::cjpeg {

struct EncodeResult {
  std::string jpeg;                   // the new file; empty on error
  std::vector<std::string> warnings;  // the decoder's warnings, each text once, in order
  Error err;                          // a fatal decoding or encoding error
};

// Re-encodes the JPEG file held in input with the settings of options (its
// input field is ignored). Thread-compatible: no shared state.
EncodeResult Reencode(std::span<const std::uint8_t> input, const Options& options);

}  // namespace core::cjpeg

#endif  // CORE_TOOLS_CJPEG_MOD_ENCODER_H_
