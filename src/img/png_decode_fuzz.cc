// The png decoder on hostile bytes (see decode_fuzz.h).
#include "img/decode_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return core::img::fuzz::DecodeOneInput(data, size, core::img::decoders::PngConfig,
                                         core::img::decoders::PngDecode);
}
