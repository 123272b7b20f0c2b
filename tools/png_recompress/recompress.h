// Lossless recompression of one PNG file in memory: the image data is inflated,
// unfiltered, filtered again under several strategies, deflated at one of
// libdeflate's strongest levels, and the smallest candidate is kept; at the
// strongest effort it then gets zopfli's slower, stronger deflate. The pixels a
// decoder gets from the result are exactly those of the input.
//
// Two chunk policies, those of the two tools built on this:
//   kKeepAll         every chunk stays where it was; only the image data changes
//                    (its filters and its deflate stream, one IDAT chunk).
//   kImageOnly       only the chunks that make the picture stay (IHDR, PLTE,
//                    tRNS, IDAT, IEND); the colour representation may change
//                    where that loses nothing, e.g. an RGB image of at most 256
//                    colours becomes a palette image.
#ifndef CORE_TOOLS_PNG_RECOMPRESS_RECOMPRESS_H_
#define CORE_TOOLS_PNG_RECOMPRESS_RECOMPRESS_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace core::pngre {

enum class ChunkPolicy { kKeepAll, kImageOnly };

struct Options {
  ChunkPolicy chunks = ChunkPolicy::kKeepAll;
  // 0 stores, 1 fast, 2 normal, 3 strong (the default), 4 strongest and slowest.
  int effort = 3;
  // When not 0: only kSampleBands bands of this many rows, spread over the
  // picture, are written, at the libdeflate level the whole picture would get
  // (never with zopfli, see below). The result is no picture, but its size estimates the
  // whole's; two pictures of the same height given the same value are sampled
  // on the same rows.
  std::uint64_t sample_band_rows = 0;
  // At effort 4: zopfli finishes the kept candidate (ten times the time of the
  // rest or more). The tools turn it on; a caller that only compares sizes
  // leaves it off.
  bool zopfli = false;
};

// The number of bands of a sample (Options::sample_band_rows).
inline constexpr int kSampleBands = 16;

// The sample_band_rows that make a sample of about sample_bytes of png's
// unfiltered image data; 0 when the whole picture is not much larger, or when
// png's header does not read.
std::uint64_t SampleBandRows(std::span<const std::uint8_t> png, std::size_t sample_bytes);

struct Outcome {
  // The recompressed file; empty when skipped.
  std::vector<std::uint8_t> png;
  // Why the file was left as it is although it is a sound PNG (e.g. an
  // unknown critical chunk under kImageOnly); empty otherwise.
  std::string skipped;
  // How the kept candidate was made, for diagnostics ("paeth, palette 8-bit").
  std::string how;
};

// Recompresses the PNG file in input. Damaged input is an error. The result
// may be larger than the input: the caller decides whether to keep it.
Result<Outcome> Recompress(std::span<const std::uint8_t> input, const Options& options);

}  // namespace core::pngre

#endif  // CORE_TOOLS_PNG_RECOMPRESS_RECOMPRESS_H_
