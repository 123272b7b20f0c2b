// The lossless choice of pngquant-mod: the colour count taken from the decoded
// picture, and a choice left open after the quick estimate.
#include "tools/pngquant_mod/lossless_choice.h"

#include <gtest/gtest.h>

#include "testing/test_codecs.h"
#include "tools/pngquant_mod/quantise.h"

namespace core::pngquant {
namespace {

using Bytes = std::vector<std::uint8_t>;
using img::testcodec::PngParams;

// An 8-bit RGB or RGBA picture of width x height whose pixel i has colour
// i % colours (alpha varying with it when rgba).
PngParams Colours(int colours, bool rgba, int width = 40, int height = 30) {
  PngParams p{.width = width, .height = height, .color_type = rgba ? 6 : 2};
  for (int i = 0; i < width * height; ++i) {
    const int c = i % colours;
    p.samples.insert(p.samples.end(),
                     {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                      static_cast<std::uint8_t>(c * 3)});
    if (rgba) p.samples.push_back(static_cast<std::uint8_t>(255 - c % 7));
  }
  return p;
}

// HasFewColours answers as FewColoursReason does, for every kind of input
// whose answer it takes from the picture and for those it leaves to the file.
TEST(LosslessChoiceTest, ColourCountFromThePictureAgreesWithTheFile) {
  PngParams palette{.width = 16, .height = 8, .color_type = 3};
  palette.palette = {{1, 2, 3}, {200, 100, 0}};
  for (int i = 0; i < 16 * 8; ++i) palette.samples.push_back(static_cast<std::uint8_t>(i % 2));
  PngParams interlaced = Colours(20, false);
  interlaced.interlaced = true;
  PngParams deep{.width = 10, .height = 10, .color_type = 2, .bit_depth = 16};
  deep.samples.assign(10 * 10 * 6, 0);
  PngParams keyed = Colours(50, false);
  keyed.has_trns_color = true;
  keyed.trns_color = {3, 0, 9};
  // A key no 8-bit sample can match: no palette, although few colours show.
  PngParams wide_key = Colours(50, false);
  wide_key.has_trns_color = true;
  wide_key.trns_color = {256, 0, 0};
  PngParams grey{.width = 10, .height = 10, .color_type = 0};
  grey.samples.assign(100, 7);
  struct Case {
    const char* name;
    PngParams png;
    bool few;
  } cases[] = {
      {"palette", palette, true},
      {"rgb of 256 colours", Colours(256, false), true},
      {"rgb of 257 colours", Colours(257, false), false},
      {"rgba of 256 colours", Colours(256, true, 64, 64), true},
      {"rgba of many colours", Colours(1000, true, 64, 64), false},
      {"interlaced rgb of few colours", interlaced, false},
      {"16-bit rgb", deep, false},
      {"rgb with a colour key", keyed, true},
      {"rgb with a key beyond 8 bits", wide_key, false},
      {"grey", grey, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes png = img::testcodec::EncodePng(c.png);
    const std::optional<Picture> picture = DecodePicture(png);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(FewColoursReason(png).has_value(), c.few);
    EXPECT_EQ(HasFewColours(png, picture->rgba), c.few);
  }
}

// A close call is left open by the quick estimate alone, and finishing it with
// the sizes kept gives what one full choice gives; a clear win is settled at
// once.
TEST(LosslessChoiceTest, EstimateOnlyLeavesACloseCallOpen) {
  // The same pixels as an RGB file and as a palette file: a close call.
  const PngParams rgb = Colours(200, false, 120, 90);
  const Bytes input = img::testcodec::EncodePng(rgb);
  const std::optional<Picture> picture = DecodePicture(input);
  ASSERT_TRUE(picture.has_value());
  auto [q, err] = Quantisation::Make(*picture, {.min_quality = 100, .max_quality = 100});
  ASSERT_FALSE(err) << err.text();
  ASSERT_NE(q, nullptr);
  auto [same, remap_err] = q->RemapToPng(false);
  ASSERT_FALSE(remap_err) << remap_err.text();

  LosslessSizes input_sizes, quantised_sizes;
  auto [open, open_err] = ChooseLossless(input, same, &input_sizes, &quantised_sizes, true);
  ASSERT_FALSE(open_err) << open_err.text();
  EXPECT_FALSE(open.settled);
  EXPECT_FALSE(input_sizes.exact.has_value());
  auto [finished, finish_err] = ChooseLossless(input, same, &input_sizes, &quantised_sizes);
  ASSERT_FALSE(finish_err) << finish_err.text();
  auto [fresh, fresh_err] = ChooseLossless(input, same);
  ASSERT_FALSE(fresh_err) << fresh_err.text();
  EXPECT_TRUE(finished.settled);
  EXPECT_EQ(finished.keep_input, fresh.keep_input);
  EXPECT_EQ(finished.quantised, fresh.quantised);
  EXPECT_EQ(finished.lossless, fresh.lossless);

  // Two colours of the 200 left: far smaller at once.
  auto [q2, err2] = Quantisation::Make(*picture, {.min_quality = 0, .max_quality = 1});
  ASSERT_FALSE(err2) << err2.text();
  ASSERT_NE(q2, nullptr);
  auto [small, small_err] = q2->RemapToPng(false);
  ASSERT_FALSE(small_err) << small_err.text();
  auto [clear, clear_err] = ChooseLossless(input, small, nullptr, nullptr, true);
  ASSERT_FALSE(clear_err) << clear_err.text();
  EXPECT_TRUE(clear.settled);
  EXPECT_FALSE(clear.keep_input);
}

}  // namespace
}  // namespace core::pngquant
