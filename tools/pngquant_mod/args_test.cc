/*
 * Table-driven checks of FindFiles and ParseDirectRun. Each case lists an argument vector with the
 * expected file pairs or parse result. The second test also requires every accepted direct run to
 * name the same files as FindFiles, which keeps the two parsers consistent.
 */
#include "tools/pngquant_mod/args.h"

#include <gtest/gtest.h>

namespace core::pngquant {
namespace {

TEST(PngquantArgsTest, FindsInputsAndOutputs) {
  using Pairs = std::vector<FilePair>;
  // Each case pairs arguments with the pairs expected in order; an empty want means nothing is
  // found on disk.
  const struct {
    std::vector<std::string_view> args;
    Pairs want;
  } cases[] = {
      // The PNG adapter's vector.
      {{"/d/in.png", "--output=/d/out.png", "--quality=10-98", "-f"},
       {{"/d/in.png", "/d/out.png"}}},
      {{"--output", "o.png", "--quality", "10-98", "i.png"}, {{"i.png", "o.png"}}},
      {{"-o", "o.png", "-Q", "50-60", "-s", "3", "i.png"}, {{"i.png", "o.png"}}},
      {{"-fo", "o.png", "i.png"}, {{"i.png", "o.png"}}},
      {{"-oo.png", "i.png"}, {{"i.png", "o.png"}}},
      {{"64", "i.png", "-o", "o.png"},
       {{"i.png", "o.png"}}},  // a leading number is the colour count
      {{"--", "-odd.png", "--output=x"},
       {{"-odd.png", "-odd-fs8.png"}, {"--output=x", "--output=x-fs8.png"}}},
      // Without --output: pngquant's own names.
      {{"a.png", "B.PNG", "c"},
       {{"a.png", "a-fs8.png"}, {"B.PNG", "B-fs8.png"}, {"c", "c-fs8.png"}}},
      {{"--nofs", "a.png"}, {{"a.png", "a-or8.png"}}},
      {{"--floyd=0", "a.png"}, {{"a.png", "a-or8.png"}}},
      {{"--ext", ".q.png", "a.png"}, {{"a.png", "a.q.png"}}},
      {{"--ext=.png", "--force", "a.png"}, {{"a.png", "a.png"}}},
      // Nothing on disk to mend.
      {{"-"}, {}},
      {{"--output=-", "a.png"}, {}},
      {{"-o", "o.png", "a.png", "b.png"}, {}},
      {{"--quality=10-98"}, {}},
  };
  for (const auto& c : cases) {
    const Pairs got = FindFiles(c.args);
    // The size is asserted first so the indexed comparisons below stay in range; the first
    // argument labels the failing case.
    ASSERT_EQ(got.size(), c.want.size()) << c.args.front();
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].input, c.want[i].input);
      EXPECT_EQ(got[i].output, c.want[i].output);
    }
  }
}

// Which command lines are quantised in process: the route's, and small
// variations of it; everything else must reach pngquant unchanged.
TEST(PngquantArgsTest, OnlyOneFileIntoAnotherWithForceRunsInProcess) {
  // The defaults repeat those of DirectRun, so a case only spells out the fields it changes.
  const struct {
    std::vector<std::string_view> args;
    bool direct;
    int min = 0, max = 100, speed = 4;
    bool dither = true;
  } cases[] = {
      {{"/d/in.png", "--output=/d/out.png", "--quality=10-98", "-f"}, true, 10, 98},
      {{"-f", "--output", "o.png", "--quality", "0-100", "i.png"}, true, 0, 100},
      {{"-Q", "5-50", "-s", "7", "--nofs", "--force", "-o", "o.png", "i.png"},
       true,
       5,
       50,
       7,
       false},
      {{"--floyd=0", "-f", "-o", "o.png", "i.png"}, true, 0, 100, 4, false},
      {{"i.png", "-o", "i.png", "-f"}, true},                   // the target-size search's own file
      {{"i.png", "--output=o.png", "--quality=10-98"}, false},  // without --force
      {{"i.png", "--quality=10-98", "-f"}, false},              // pngquant's own name
      {{"i.png", "--output=-", "-f"}, false},
      {{"-", "--output=o.png", "-f"}, false},
      {{"a.png", "b.png", "--output=o.png", "-f"}, false},
      {{"64", "i.png", "--output=o.png", "-f"}, false},  // a colour count
      {{"i.png", "--output=o.png", "--quality=98-10", "-f"}, false},
      {{"i.png", "--output=o.png", "--quality=80", "-f"}, false},
      {{"i.png", "--output=o.png", "--quality=10-101", "-f"}, false},
      {{"i.png", "--output=o.png", "--speed=0", "-f"}, false},
      {{"i.png", "--output=o.png", "--floyd=0.5", "-f"}, false},
      {{"i.png", "--output=o.png", "--skip-if-larger", "-f"}, false},
      {{"i.png", "--output=o.png", "-v", "-f"}, false},
      {{"i.png", "--output=o.png", "--quality"}, false},
      {{"--version"}, false},
  };
  for (const auto& c : cases) {
    std::string line;
    // The joined command line labels every failure.
    for (std::string_view a : c.args) line += std::string(a) + " ";
    const std::optional<DirectRun> run = ParseDirectRun(c.args);
    ASSERT_EQ(run.has_value(), c.direct) << line;
    if (!run) continue;
    // An accepted run must name the same files as FindFiles; at(0) throws if FindFiles found none.
    EXPECT_EQ(run->files.input, FindFiles(c.args).at(0).input) << line;
    EXPECT_EQ(run->files.output, FindFiles(c.args).at(0).output) << line;
    EXPECT_EQ(run->min_quality, c.min) << line;
    EXPECT_EQ(run->max_quality, c.max) << line;
    EXPECT_EQ(run->speed, c.speed) << line;
    EXPECT_EQ(run->dither, c.dither) << line;
  }
}

}  // namespace
}  // namespace core::pngquant
