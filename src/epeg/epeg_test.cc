#include "epeg/epeg.h"

#include <gtest/gtest.h>

#include "epeg/epeg_codec.h"

namespace core::epeg {
namespace {

TEST(CalcThumbnailSizeTest, Table) {
  struct Case {
    int w, h, size;
    ScaleType type;
    int want_w, want_h;
  } cases[] = {
      // Fit the longer side.
      {1200, 800, 120, ScaleTypeFitMax, 120, 80},
      {800, 1200, 120, ScaleTypeFitMax, 80, 120},
      {1200, 1199, 120, ScaleTypeFitMax, 120, 119},
      {1199, 1200, 120, ScaleTypeFitMax, 119, 120},
      {100, 50, 120, ScaleTypeFitMax, 100, 50},    // never enlarged
      {120, 120, 120, ScaleTypeFitMax, 120, 120},  // not above the size
      {1200, 1200, 120, ScaleTypeFitMax, 120, 120},
      {1000, 1, 120, ScaleTypeFitMax, 120, 0},  // truncation; the codec clamps to 1
      {7, 1000, 120, ScaleTypeFitMax, 0, 120},
      {1201, 800, 120, ScaleTypeFitMax, 120, 79},  // 800 * 120 / 1201 = 79.9
      // Fit the shorter side, once the longer one is too long.
      {1200, 800, 120, ScaleTypeFitMin, 180, 120},
      {800, 1200, 120, ScaleTypeFitMin, 120, 180},
      {130, 50, 120, ScaleTypeFitMin, 312, 120},  // the codec clamps to 130 x 50
      {1200, 1200, 120, ScaleTypeFitMin, 120, 120},
      {100, 50, 120, ScaleTypeFitMin, 100, 50},
      // Every other scale type acts as FitMax.
      {1200, 800, 120, 2, 120, 80},
      {1200, 800, 120, -1, 120, 80},
      // Large pictures do not overflow the product.
      {65535, 65000, 60000, ScaleTypeFitMax, 60000, 59510},
  };
  for (const Case& c : cases) {
    const ThumbnailSize got = calcThumbnailSize(c.w, c.h, c.size, c.type);
    EXPECT_EQ(got.thumbWidth, c.want_w)
        << c.w << "x" << c.h << " size " << c.size << " type " << c.type;
    EXPECT_EQ(got.thumbHeight, c.want_h)
        << c.w << "x" << c.h << " size " << c.size << " type " << c.type;
  }
}

// The decode scale is the smallest n/8 that still covers the wanted size.
TEST(EpegScaleTest, SmallestCoveringScale) {
  struct Case {
    int sw, sh, w, h, want;
  } cases[] = {
      {1200, 800, 120, 80, 1},                                  // 150 x 100 covers 120 x 80
      {1200, 800, 151, 80, 2},                                  // 150 is too narrow
      {4000, 3000, 2000, 1500, 4},                              // exactly half
      {4000, 3000, 2001, 1500, 5}, {4000, 3000, 4000, 100, 8},  // one side full size
      {6000, 4000, 3000, 2000, 4}, {100, 100, 13, 13, 1},       // ceil(100 / 8) = 13
      {100, 100, 14, 14, 2},       {1, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(epegScaleNumerator(c.sw, c.sh, c.w, c.h), c.want)
        << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace core::epeg
