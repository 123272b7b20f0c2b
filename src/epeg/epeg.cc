#include "epeg/epeg.h"

#include <cstdint>

namespace core::epeg {
namespace {

// a * b / c in 64 bits, so that large pictures cannot overflow the product;
// a zero divisor gives 0 rather than a crash.
int mulDiv(int a, int b, int c) {
  if (c == 0) return 0;
  return static_cast<int>(static_cast<std::int64_t>(a) * b / c);
}

}  // namespace

ThumbnailSize calcThumbnailSize(int w, int h, int size, ScaleType scaleType) {
  if (scaleType == ScaleTypeFitMin) {
    if (w > h) {
      if (w > size) return {mulDiv(w, size, h), size};
    } else if (h > size) {
      return {size, mulDiv(h, size, w)};
    }
    return {w, h};
  }
  if (w > h) {
    if (w > size) return {size, mulDiv(h, size, w)};
  } else if (h > size) {
    return {mulDiv(w, size, h), size};
  }
  return {w, h};
}

}  // namespace core::epeg
