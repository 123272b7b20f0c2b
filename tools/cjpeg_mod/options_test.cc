/*
 * Tests ParseOptions through a helper that passes a vector as the span. One test uses the argument
 * vector of an adapter, one covers the defaults and each remaining option, and one runs a table of
 * bad command lines, comparing each error text exactly, so changing the wording of an error
 * message breaks these tests.
 */
#include "tools/cjpeg_mod/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::cjpeg {
namespace {

// The vector converts to the span for the call and lives until ParseOptions returns; no view
// dangles afterwards, because the input path is copied into a std::string.
Result<Options> Parse(std::vector<std::string_view> args) { return ParseOptions(args); }

// A path containing a space is still a single argument, and it is the input only because it comes
// last.
TEST(CjpegOptionsTest, AcceptsTheAdapterArgumentVector) {
  auto [o, err] = Parse({"-optimize", "-quant-baseline", "-quality", "67", "-sample", "1x1",
                         "-quant-table", "3", "/photos/in put.jpg"});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(o.quality, 67);
  EXPECT_TRUE(o.optimize);
  EXPECT_TRUE(o.quant_baseline);
  EXPECT_EQ(o.sample_h, 1);
  EXPECT_EQ(o.sample_v, 1);
  EXPECT_EQ(o.quant_table, 3);
  EXPECT_EQ(o.scans, ScanMode::kAuto);
  // Exact float equality holds because the default is copied without arithmetic.
  EXPECT_EQ(o.rdo_strength, kDefaultRdoStrength);
  EXPECT_EQ(o.input, "/photos/in put.jpg");
}

TEST(CjpegOptionsTest, DefaultsAndOtherOptions) {
  auto [d, err] = Parse({"a.jpg"});
  ASSERT_FALSE(err);
  EXPECT_EQ(d.quality, 75);
  EXPECT_FALSE(d.optimize);
  EXPECT_FALSE(d.quant_baseline);
  EXPECT_EQ(d.sample_h, 2);
  EXPECT_EQ(d.sample_v, 2);
  EXPECT_EQ(d.quant_table, 0);
  EXPECT_TRUE(d.trellis);

  auto [o, err2] =
      Parse({"-scans", "progressive", "-no-rdo", "-sample", "2x1", "-quality", "100", "b.jpg"});
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_EQ(o.scans, ScanMode::kProgressive);
  EXPECT_EQ(o.rdo_strength, 0);
  // 1.5 is exactly representable as a float, so the parsed value compares equal.
  EXPECT_EQ(Parse({"-rdo-strength", "1.5", "b.jpg"}).value.rdo_strength, 1.5f);
  EXPECT_EQ(o.sample_h, 2);
  EXPECT_EQ(o.sample_v, 1);
  EXPECT_EQ(o.quality, 100);
  EXPECT_EQ(Parse({"-scans", "sequential", "b.jpg"}).value.scans, ScanMode::kSequential);
  EXPECT_FALSE(Parse({"-no-trellis", "b.jpg"}).value.trellis);
  EXPECT_TRUE(Parse({"-trellis", "b.jpg"}).value.trellis);
  EXPECT_EQ(d.chroma_low, kDefaultChromaLow);
  EXPECT_EQ(d.chroma_high, kDefaultChromaHigh);
  const Options c = Parse({"-chroma-quant", "1.5,8", "b.jpg"}).value;
  EXPECT_EQ(c.chroma_low, 1.5f);
  EXPECT_EQ(c.chroma_high, 8.0f);
  EXPECT_TRUE(d.dc_rdo);
  EXPECT_FALSE(Parse({"-no-dc-rdo", "b.jpg"}).value.dc_rdo);
  // Of two opposite flags, the later one wins.
  EXPECT_TRUE(Parse({"-no-dc-rdo", "-dc-rdo", "b.jpg"}).value.dc_rdo);
  const Options dc = Parse({"-dc-rdo-strength", "0.3,0", "b.jpg"}).value;
  EXPECT_EQ(dc.dc_strength_luma, 0.3f);
  EXPECT_EQ(dc.dc_strength_chroma, 0.0f);
  EXPECT_FALSE(d.chroma_block_rdo);
  const Options cb = Parse({"-chroma-block-rdo", "-chroma-block-strength", "2", "b.jpg"}).value;
  EXPECT_TRUE(cb.chroma_block_rdo);
  EXPECT_EQ(cb.chroma_block_strength, 2.0f);
}

TEST(CjpegOptionsTest, RejectsBadCommandLines) {
  const struct {
    std::vector<std::string_view> args;
    std::string error;
  } cases[] = {
      {{}, "no input file"},
      {{"-optimize"}, "no input file after the options: -optimize"},
      {{"-quality", "67"}, "missing value: -quality"},  // "67" is taken for the file
      {{"-quality", "a.jpg"}, "missing value: -quality"},
      {{"-quality", "0", "a.jpg"}, "bad quality: 0"},
      {{"-quality", "101", "a.jpg"}, "bad quality: 101"},
      {{"-quality", "6x", "a.jpg"}, "bad quality: 6x"},
      {{"-sample", "1x3", "a.jpg"}, "bad sampling factors: 1x3"},
      {{"-sample", "11", "a.jpg"}, "bad sampling factors: 11"},
      {{"-quant-table", "2", "a.jpg"}, "unsupported quantisation table: 2"},
      {{"-scans", "fast", "a.jpg"}, "bad scan mode: fast"},
      {{"-rdo-strength", "-1", "a.jpg"}, "bad rate-distortion strength: -1"},
      {{"-rdo-strength", "x", "a.jpg"}, "bad rate-distortion strength: x"},
      {{"-chroma-quant", "2", "a.jpg"}, "bad chrominance factors: 2"},
      {{"-chroma-quant", "1,9", "a.jpg"}, "bad chrominance factors: 1,9"},
      {{"-chroma-quant", "0.5,2", "a.jpg"}, "bad chrominance factors: 0.5,2"},
      {{"-chroma-quant", ",2", "a.jpg"}, "bad chrominance factors: ,2"},
      {{"-dc-rdo-strength", "0.1", "a.jpg"}, "bad DC strengths: 0.1"},
      {{"-dc-rdo-strength", "0.1,11", "a.jpg"}, "bad DC strengths: 0.1,11"},
      {{"-chroma-block-strength", "-1", "a.jpg"}, "bad chrominance block strength: -1"},
      {{"-progressive", "a.jpg"}, "unknown option: -progressive"},
      {{"--optimize", "a.jpg"}, "unknown option: --optimize"},
      {{"a.jpg", "b.jpg"}, "more than one input file: a.jpg"},
  };
  // ASSERT_TRUE stops at the first case that parses without error and reports the expected text
  // for that case.
  for (const auto& c : cases) {
    auto [o, err] = Parse(c.args);
    ASSERT_TRUE(err) << c.error;
    // The whole text is compared, including the offending argument after the colon.
    EXPECT_EQ(err.text(), c.error);
  }
}

}  // namespace
}  // namespace core::cjpeg
