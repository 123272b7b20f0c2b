// Quantisation tables of the JPEG encoder tool and their scaling by quality.
#ifndef CORE_TOOLS_CJPEG_MOD_QUANT_TABLE_H_
#define CORE_TOOLS_CJPEG_MOD_QUANT_TABLE_H_

#include <array>
#include <cstdint>

namespace core::cjpeg {

// 64 quantisation values in natural (row-major) order.
using QuantTable = std::array<std::uint16_t, 64>;

// Table 3: one table for luminance and chrominance alike, flatter in the low
// frequencies than the usual example tables.
extern const QuantTable kQuantTable3;

// The usual example tables for luminance and chrominance (table 0).
extern const QuantTable kStandardLuminance;
extern const QuantTable kStandardChrominance;

// Percentage by which a base table is scaled for a quality in 1..100 (values
// outside are clamped): below 50, 5000 / quality; otherwise 200 - 2 * quality.
int QualityScaling(int quality);

// base scaled by percent with rounding, each value limited to 1..32767, or to
// 1..255 when baseline is true (8-bit tables, readable by every decoder).
QuantTable ScaleQuantTable(const QuantTable& base, int percent, bool baseline);

// A coarser copy of table for chrominance: each value multiplied by a factor
// that grows linearly with the frequency radius sqrt(u^2 + v^2), from low at
// the DC coefficient to high at the highest frequency (7, 7). Rounded and
// limited as in ScaleQuantTable.
QuantTable CoarserTable(const QuantTable& table, float low, float high, bool baseline);

}  // namespace core::cjpeg

#endif  // CORE_TOOLS_CJPEG_MOD_QUANT_TABLE_H_
