// Thumbnail sizing for the scaled JPEG re-encoder.
#ifndef CORE_EPEG_EPEG_H_
#define CORE_EPEG_EPEG_H_

namespace core::epeg {

// How a bounding size applies to a picture.
using ScaleType = int;
// The longer side is brought down to the bounding size; never enlarged.
inline constexpr ScaleType ScaleTypeFitMax = 0;
// When the longer side exceeds the bounding size, the shorter side is set to it
// (the longer side may then exceed the bounding size).
inline constexpr ScaleType ScaleTypeFitMin = 1;

struct ThumbnailSize {
  int thumbWidth = 0;
  int thumbHeight = 0;
};

// The thumbnail's dimensions for a w x h picture. Integer arithmetic, the
// multiplication first, divisions truncating toward zero. A square picture
// counts as taller than wide. Every scale type other than ScaleTypeFitMin acts
// as ScaleTypeFitMax. Dimensions are not validated: a zero or negative side is
// the caller's business (the codec clamps what it is given).
ThumbnailSize calcThumbnailSize(int w, int h, int size, ScaleType scaleType);

}  // namespace core::epeg

#endif  // CORE_EPEG_EPEG_H_
