// The row order of an interlaced GIF frame, shared by every GIF reader.
//
// Thread safety: a pure function.
#ifndef CORE_IMG_GIF_INTERLACE_H_
#define CORE_IMG_GIF_INTERLACE_H_

namespace core::img {

// Canvas row of frame row i, for interlaced frames stored in four passes
// (every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from 1);
// -1 when i is not a row of a frame `height` rows high.
inline int InterlacedRow(int i, int height) {
  constexpr int kStart[4] = {0, 4, 2, 1};
  constexpr int kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    const int rows =
        kStart[pass] < height ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
    if (i < rows) return kStart[pass] + i * kStep[pass];
    i -= rows;
  }
  return -1;
}

}  // namespace core::img

#endif  // CORE_IMG_GIF_INTERLACE_H_
