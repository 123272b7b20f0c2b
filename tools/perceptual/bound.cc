#include "tools/perceptual/bound.h"

#include <algorithm>

namespace core::perceptual {

namespace {
constexpr int kFullBoundQuality = 67;  // from here up, the default bound
constexpr int kLowestQuality = 10;     // from here down, the widest bound
}  // namespace

double BoundForQuality(int quality) {
  const int q = std::clamp(quality, kLowestQuality, kFullBoundQuality);
  const double t = double(kFullBoundQuality - q) / double(kFullBoundQuality - kLowestQuality);
  return kDefaultBound + t * (kLowestQualityBound - kDefaultBound);
}

}  // namespace core::perceptual
