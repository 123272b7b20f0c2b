// PNG row filters (none, sub, up, average, Paeth) and the strategies that pick
// one filter per row when an image is written.
#ifndef CORE_TOOLS_PNG_RECOMPRESS_FILTERS_H_
#define CORE_TOOLS_PNG_RECOMPRESS_FILTERS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "tools/png_recompress/png_file.h"

namespace core::pngre {

enum class Strategy {
  kNone,     // filter 0 on every row
  kSub,      // filter 1 on every row
  kUp,       // filter 2
  kAverage,  // filter 3
  kPaeth,    // filter 4
  kMinSum,   // per row, the filter with the smallest sum of |signed byte|
  kEntropy,  // per row, the filter whose bytes have the lowest order-0 entropy
  kBrute,    // per row, the filter that deflates smallest after the rows before it
};

const char* StrategyName(Strategy s);

// Filters one row: out[0] receives the filter type, out[1..] the filtered bytes.
// prev is the unfiltered row above (all zero for a pass's first row).
void FilterRow(int type, std::span<const std::uint8_t> row, std::span<const std::uint8_t> prev,
               int stride, std::uint8_t* out);

// Undoes the filters of one pass in place: filtered holds height rows of
// 1 + row_bytes bytes; rows receives height * row_bytes unfiltered bytes.
// An unknown filter type is an error.
Error UnfilterPass(std::span<const std::uint8_t> filtered, std::size_t row_bytes,
                   std::uint32_t height, int stride, std::uint8_t* rows);

// The filtered stream of a whole raster (every pass, filter byte in front of
// each row) under one strategy.
std::vector<std::uint8_t> FilterRaster(const Raster& r, Strategy s);

}  // namespace core::pngre

#endif  // CORE_TOOLS_PNG_RECOMPRESS_FILTERS_H_
