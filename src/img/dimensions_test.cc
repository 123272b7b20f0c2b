#include "img/dimensions.h"

#include <gtest/gtest.h>

#include "img/formats.h"
#include "testing/test_codecs.h"
#include "testing/test_images.h"

namespace core::img {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FitStoredInBoxTest, FitsTheShownPictureKeepingProportionsNeverEnlarging) {
  struct Case {
    const char* name;
    Size stored;
    int orientation;
    std::uint64_t max_w, max_h;
    Size want;  // stored dimensions to ask for
  } cases[] = {
      // The page's 5640 x 3172 photo into 800 x 600: 800 x 450, not 800 x 600.
      {"landscape into box", {5640, 3172}, 1, 800, 600, {800, 450}},
      {"height decides", {1000, 1000}, 1, 800, 600, {600, 600}},
      {"inside the box stays", {640, 480}, 1, 800, 600, {640, 480}},
      {"exactly the box stays", {800, 600}, 1, 800, 600, {800, 600}},
      {"small never enlarged", {100, 50}, 1, 4000, 3000, {100, 50}},
      {"no bound at all", {5640, 3172}, 1, 0, 0, {5640, 3172}},
      {"width alone", {5640, 3172}, 1, 1000, 0, {1000, 562}},
      {"height alone", {5640, 3172}, 1, 0, 1000, {1778, 1000}},
      {"width alone, already narrower", {640, 4800}, 1, 1000, 0, {640, 4800}},
      {"rounds to nearest", {1000, 333}, 1, 500, 500, {500, 167}},
      {"thin side kept at 1 pixel", {10000, 1}, 1, 100, 100, {100, 1}},
      // Stored 600 x 300, shown 300 x 600 (orientation 6): the box 150 x 300
      // takes the shown picture whole at half size; stored that is 300 x 150.
      {"orientation 6 from the issue", {600, 300}, 6, 150, 300, {300, 150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Size got = FitStoredInBox(c.stored, c.orientation, c.max_w, c.max_h);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
  }
}

TEST(FitStoredInBoxTest, EveryOrientationFitsAsShown) {
  // Stored 4000 x 2000 into a 1000 x 1000 box: shown wide (1 to 4) it becomes
  // 1000 x 500; shown tall (5 to 8), 500 x 1000, which is 1000 x 500 stored too.
  // Into a 1000 x 400 box the orientation decides which side meets the box.
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    const bool tall = o >= 5;
    EXPECT_EQ(FitStoredInBox({4000, 2000}, o, 1000, 1000), (Size{1000, 500}));
    const Size wide_box = FitStoredInBox({4000, 2000}, o, 1000, 400);
    EXPECT_EQ(wide_box, (tall ? Size{400, 200} : Size{800, 400}));
    const Size shown = ShownSize(wide_box, o);
    EXPECT_LE(shown.width, 1000);
    EXPECT_LE(shown.height, 400);
    EXPECT_EQ(ShownSize({4000, 2000}, o), (tall ? Size{2000, 4000} : Size{4000, 2000}));
    // Inside the box: its own stored dimensions, whatever the orientation.
    EXPECT_EQ(FitStoredInBox({300, 200}, o, 300, 300), (Size{300, 200}));
  }
}

TEST(ProbePictureSizeTest, ReadsStoredAndShownSizes) {
  const Image photo = testimg::SyntheticPhoto(60, 30, 3);
  struct Case {
    const char* name;
    Bytes bytes;
    Size stored;
    int orientation;
    Size shown;
  } cases[] = {
      {"jpeg without exif", testimg::EncodeJpeg(photo), {60, 30}, 1, {60, 30}},
      {"jpeg orientation 6",
       testimg::EncodeJpeg(photo, {.app1 = testimg::ExifOrientation(6)}),
       {60, 30},
       6,
       {30, 60}},
      {"jpeg orientation 3",
       testimg::EncodeJpeg(photo, {.app1 = testimg::ExifOrientation(3)}),
       {60, 30},
       3,
       {60, 30}},
      {"jpeg orientation 8",
       testimg::EncodeJpeg(photo, {.app1 = testimg::ExifOrientation(8)}),
       {60, 30},
       8,
       {30, 60}},
      {"orientation out of range counts as 1",
       testimg::EncodeJpeg(photo, {.app1 = testimg::ExifOrientation(9)}),
       {60, 30},
       1,
       {60, 30}},
      {"damaged exif counts as 1",
       testimg::EncodeJpeg(photo, {.app1 = std::string("Exif\0\0MM\0\x2A\xFF\xFF\xFF\xF0", 14)}),
       {60, 30},
       1,
       {60, 30}},
      {"png",
       testcodec::EncodePng(
           {.width = 7, .height = 9, .color_type = 0, .bit_depth = 8, .samples = Bytes(63, 128)}),
       {7, 9},
       1,
       {7, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    const PictureSize got = ProbePictureSizeBytes(c.bytes);
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.stored, c.stored);
    EXPECT_EQ(got.orientation, c.orientation);
    EXPECT_EQ(got.shown, c.shown);
  }
}

// A WebP file's first 30 bytes: RIFF header, then the first chunk's tag, size and payload start.
Bytes WebpHead(const char* tag, const Bytes& payload) {
  const std::string head =
      std::string("RIFF\x64\0\0\0WEBP", 12) + tag + std::string("\x32\0\0\0", 4);
  Bytes b(head.begin(), head.end());
  for (std::uint8_t v : payload) b.push_back(v);
  if (b.size() < 30) b.resize(30);
  return b;
}

TEST(ProbePictureSizeTest, ReadsWebpCanvasSizes) {
  // 300 x 200 in each of the three kinds of first chunk.
  const std::uint32_t l = (300 - 1) | (200 - 1) << 14;
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      // flags, 3 reserved, width - 1 and height - 1 in 24 bits each.
      {"extended", WebpHead("VP8X", {0x08, 0, 0, 0, 299 & 255, 299 >> 8, 0, 199, 0, 0})},
      // signature 0x2F, then 14 bits each of width - 1 and height - 1.
      {"lossless", WebpHead("VP8L", {0x2F, std::uint8_t(l), std::uint8_t(l >> 8),
                                     std::uint8_t(l >> 16), std::uint8_t(l >> 24)})},
      // frame tag, start code 9D 01 2A, 14-bit width and height.
      {"lossy",
       WebpHead("VP8 ", {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A, 300 & 255, 300 >> 8, 200, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PictureSize got = ProbePictureSizeBytes(c.bytes);
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.stored, (Size{300, 200}));
    EXPECT_EQ(got.shown, (Size{300, 200}));
  }
  // Cut short or with a wrong signature: no size.
  Bytes cut = cases[0].bytes;
  cut.resize(24);
  EXPECT_TRUE(ProbePictureSizeBytes(cut).err == ErrUnknownFormat);
  Bytes bad = cases[2].bytes;
  bad[23] = 0;
  EXPECT_TRUE(ProbePictureSizeBytes(bad).err == ErrUnknownFormat);
}

TEST(ProbePictureSizeTest, RefusesWhatIsNoPicture) {
  const Bytes webp = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'};
  EXPECT_TRUE(ProbePictureSizeBytes(webp).err == ErrUnknownFormat);
  EXPECT_TRUE(ProbePictureSizeBytes({}).err);
  const Bytes cut = {0xFF, 0xD8, 0xFF};
  EXPECT_TRUE(ProbePictureSizeBytes(cut).err);
  EXPECT_TRUE(ProbePictureSize("/nonexistent/dir/a.jpg").err);
}

}  // namespace
}  // namespace core::img
