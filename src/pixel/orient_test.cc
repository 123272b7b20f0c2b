#include "pixel/orient.h"

#include <gtest/gtest.h>

namespace core::img {
namespace {

// A 3 x 2 grey picture whose every pixel holds its own index (0 to 5).
Image Numbered() {
  Image img{3, 2, 1, {0, 1, 2, 3, 4, 5}};
  return img;
}

enum Corner { kTopLeft, kTopRight, kBottomLeft, kBottomRight };

std::uint8_t At(const Image& img, Corner c) {
  const int x = (c == kTopRight || c == kBottomRight) ? img.width - 1 : 0;
  const int y = (c == kBottomLeft || c == kBottomRight) ? img.height - 1 : 0;
  return img.pixels[static_cast<std::size_t>(y) * img.width + x];
}

TEST(OrientTest, StoredCornersLandWhereTheTagSays) {
  // Where the stored first row and first column are shown, as the tag defines
  // it, gives where the stored top-left (0) and top-right (2) pixels appear.
  struct Case {
    int orientation;
    int w, h;
    Corner top_left_shows_at, top_right_shows_at;
  } cases[] = {
      {1, 3, 2, kTopLeft, kTopRight},        // row 0 top, column 0 left
      {2, 3, 2, kTopRight, kTopLeft},        // row 0 top, column 0 right
      {3, 3, 2, kBottomRight, kBottomLeft},  // row 0 bottom, column 0 right
      {4, 3, 2, kBottomLeft, kBottomRight},  // row 0 bottom, column 0 left
      {5, 2, 3, kTopLeft, kBottomLeft},      // row 0 left, column 0 top
      {6, 2, 3, kTopRight, kBottomRight},    // row 0 right, column 0 top
      {7, 2, 3, kBottomRight, kTopRight},    // row 0 right, column 0 bottom
      {8, 2, 3, kBottomLeft, kTopLeft},      // row 0 left, column 0 bottom
      {0, 3, 2, kTopLeft, kTopRight},        // out of range: as stored
      {9, 3, 2, kTopLeft, kTopRight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const Image out = Orient(Numbered(), c.orientation);
    ASSERT_EQ(out.width, c.w);
    ASSERT_EQ(out.height, c.h);
    ASSERT_EQ(out.pixels.size(), 6u);
    EXPECT_EQ(At(out, c.top_left_shows_at), 0);
    EXPECT_EQ(At(out, c.top_right_shows_at), 2);
    EXPECT_EQ(SwapsSides(c.orientation), c.w == 2);
  }
}

TEST(OrientTest, TurnsUndoEachOtherAndKeepEveryChannel) {
  Image rgba{5, 3, 4, {}};
  for (std::size_t i = 0; i < 5 * 3 * 4; ++i) rgba.pixels.push_back(static_cast<std::uint8_t>(i));
  // Quarter turns one way and the other, and every mirror done twice.
  EXPECT_EQ(Orient(Orient(rgba, 6), 8).pixels, rgba.pixels);
  EXPECT_EQ(Orient(Orient(rgba, 3), 3).pixels, rgba.pixels);
  for (int mirror : {2, 4, 5, 7}) {
    EXPECT_EQ(Orient(Orient(rgba, mirror), mirror).pixels, rgba.pixels) << mirror;
  }
  EXPECT_EQ(Orient(Orient(Orient(Orient(rgba, 6), 6), 6), 6).pixels, rgba.pixels);
}

}  // namespace
}  // namespace core::img
