// Turning a stored picture upright by its EXIF orientation (tag 0x0112).
//
// The value says where the stored picture's first row and first column belong
// when it is shown: 1 as stored, 2 mirrored left to right, 3 turned half a
// turn, 4 mirrored top to bottom, 5 mirrored along the main diagonal, 6 turned
// a quarter turn clockwise, 7 mirrored along the other diagonal, 8 turned a
// quarter turn anticlockwise. Values 5 to 8 swap width and height.
//
// Thread safety: pure functions.
#ifndef CORE_PIXEL_ORIENT_H_
#define CORE_PIXEL_ORIENT_H_

#include "pixel/image.h"

namespace core::img {

// True for the orientations that show the picture with width and height swapped (5 to 8).
inline bool SwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// The picture as it is shown. Values outside 1 to 8 count as 1 (a copy of `in`).
Image Orient(const Image& in, int orientation);

}  // namespace core::img

#endif  // CORE_PIXEL_ORIENT_H_
