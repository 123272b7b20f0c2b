/*
 * Holds three base tables in natural order and turns them into encoder tables. QualityScaling maps
 * a quality to a percentage, ScaleQuantTable multiplies a base table by it, and CoarserTable can
 * then scale a result further by a factor that rises with frequency. Both scaling steps round and
 * clamp each entry, so no entry is ever 0 and 8-bit tables stay within 255.
 */
#include "tools/cjpeg_mod/quant_table.h"

#include <algorithm>
#include <cmath>

namespace core::cjpeg {

const QuantTable kQuantTable3 = {
    16, 16, 16,  18,  25,  37,  56,  85,   //
    16, 17, 20,  27,  34,  40,  53,  75,   //
    16, 20, 24,  31,  43,  62,  91,  135,  //
    18, 27, 31,  40,  53,  74,  106, 156,  //
    25, 34, 43,  53,  69,  94,  131, 189,  //
    37, 40, 62,  74,  94,  124, 169, 238,  //
    56, 53, 91,  106, 131, 169, 226, 311,  //
    85, 75, 135, 156, 189, 238, 311, 418,
};

const QuantTable kStandardLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,   //
    12, 12, 14, 19, 26,  58,  60,  55,   //
    14, 13, 16, 24, 40,  57,  69,  56,   //
    14, 17, 22, 29, 51,  87,  80,  62,   //
    18, 22, 37, 56, 68,  109, 103, 77,   //
    24, 35, 55, 64, 81,  104, 113, 92,   //
    49, 64, 78, 87, 103, 121, 120, 101,  //
    72, 92, 95, 98, 112, 100, 103, 99,
};

const QuantTable kStandardChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99,  //
    18, 21, 26, 66, 99, 99, 99, 99,  //
    24, 26, 56, 99, 99, 99, 99, 99,  //
    47, 66, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,
};

int QualityScaling(int quality) {
  quality = std::clamp(quality, 1, 100);
  // Integer division truncates: quality 49 gives 5000 / 49 = 102, quality 75 gives 50, and quality
  // 100 gives 0, which ScaleQuantTable raises to 1.
  return quality < 50 ? 5000 / quality : 200 - quality * 2;
}

QuantTable ScaleQuantTable(const QuantTable& base, int percent, bool baseline) {
  QuantTable out{};
  const long max_value = baseline ? 255 : 32767;
  for (std::size_t i = 0; i < base.size(); ++i) {
    // Adding 50 before dividing rounds halves up: 16 * 66 = 1056, and (1056 + 50) / 100 = 11.
    long v = (static_cast<long>(base[i]) * percent + 50) / 100;
    out[i] = static_cast<std::uint16_t>(std::clamp(v, 1L, max_value));
  }
  return out;
}

QuantTable CoarserTable(const QuantTable& table, float low, float high, bool baseline) {
  QuantTable out{};
  const double max_value = baseline ? 255 : 32767;
  // sqrt(98) is the radius of (7, 7), so r runs from 0 at DC to 1 at the highest frequency.
  const double max_radius = std::sqrt(98.0);
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u) {
      const std::size_t i = static_cast<std::size_t>(v * 8 + u);
      const double r = std::sqrt(static_cast<double>(u * u + v * v)) / max_radius;
      // At (1, 0) r is about 0.101, so with low 1 and high 6 the factor is about 1.505.
      const double factor = low + (high - low) * r;
      out[i] =
          static_cast<std::uint16_t>(std::clamp(std::round(table[i] * factor), 1.0, max_value));
    }
  }
  return out;
}

}  // namespace core::cjpeg
