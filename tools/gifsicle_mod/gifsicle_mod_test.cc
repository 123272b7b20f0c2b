// Our gifsicle against the system's: the same outputs and statuses, except that
// a lossy result that visibly differs from the input is replaced by the
// lossless optimisation, with a line on standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "testing/temp_dir.h"
#include "testing/test_codecs.h"
#include "testing/tools/tool_images.h"
#include "tools/gifsicle_mod/gif_guard.h"
#include "tools/perceptual/bound.h"
#include "tools/perceptual/pictures.h"

namespace core::gifguard {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Args = std::vector<std::string>;
using tooltest::RunTool;

ProcessResult RunSystem(const Args& args) {
  return DefaultProcessRunner().Run(CORE_GIFSICLE_PATH, args, tooltest::ToolsDir(), {});
}

Bytes Read(const std::string& path) {
  const std::string s = core::testing::ReadFileOrDie(path);
  return {s.begin(), s.end()};
}
Bytes Of(const std::string& s) { return {s.begin(), s.end()}; }

// A dithered red-to-blue ramp over 256 palette entries, two frames: the lossy
// step streaks such ramps visibly.
Bytes RampGif() {
  std::vector<std::array<std::uint8_t, 3>> palette;
  for (int i = 0; i < 256; ++i)
    palette.push_back({static_cast<std::uint8_t>(i), 40, static_cast<std::uint8_t>(255 - i)});
  img::testcodec::GifFrame frame{.width = 200, .height = 150};
  std::uint32_t seed = 7;
  for (int y = 0; y < 150; ++y) {
    for (int x = 0; x < 200; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int dither =
          static_cast<int>((seed >> 16) % 9) - 4;  // as a dithering encoder leaves it
      frame.indices.push_back(
          static_cast<std::uint8_t>(std::clamp(x * 255 / 199 + dither, 0, 255)));
    }
  }
  img::testcodec::GifFrame second = frame;
  for (auto& i : second.indices) i = static_cast<std::uint8_t>(255 - i);
  return img::testcodec::EncodeGif(200, 150, palette, {frame, second});
}

// Flat blocks of four colours: the lossy step has nothing to change.
Bytes FlatGif() {
  const std::vector<std::array<std::uint8_t, 3>> palette = {
      {{0, 0, 0}}, {{250, 200, 10}}, {{20, 90, 200}}, {{255, 255, 255}}};
  img::testcodec::GifFrame frame{.width = 120, .height = 80};
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 120; ++x) frame.indices.push_back(static_cast<std::uint8_t>(x / 30));
  return img::testcodec::EncodeGif(120, 80, palette, {frame});
}

// Distance of b from a over all frames; -1 when they cannot be compared.
double DistanceOf(const Bytes& a, const Bytes& b) {
  perceptual::Comparison c;
  if (perceptual::AddGifFrames(a, b, &c)) return -1;
  return c.Distance().value;
}

class GifsicleModTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const Bytes& b) {
    return dir_.WriteFile(name, tooltest::Text(b));
  }
  core::testing::TempDir dir_;
};

// Without the lossy step, or with arguments the check does not understand,
// everything is the system's.
TEST_F(GifsicleModTest, PassesEverythingElseThroughUnchanged) {
  const std::string in = Write("flat.gif", FlatGif());
  const Args cases[] = {
      {"--version"},
      {"-O5", in},
      {"-O5", "-o", dir_.Join("out.gif"), in},
      {"--no-such-option", in},
      {"-O5", "--lossy=30", dir_.Join("missing.gif")},
      {"-O5", "--lossy=30", "--colors", "4", in},  // not checked: passed through
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(args[0] + " ... " + args.back());
    const ProcessResult ours = RunTool("gifsicle", args);
    const ProcessResult theirs = RunSystem(args);
    ASSERT_FALSE(ours.start_error) << ours.start_error.text();
    EXPECT_EQ(ours.exit_status, theirs.exit_status);
    EXPECT_EQ(ours.stdout_bytes, theirs.stdout_bytes);
    EXPECT_EQ(ours.stderr_bytes, theirs.stderr_bytes);
  }
}

TEST_F(GifsicleModTest, LossyResultWithinTheBoundIsKept) {
  const std::string in = Write("flat.gif", FlatGif());
  const std::string out = dir_.Join("out.gif");
  const std::string want = dir_.Join("want.gif");
  const ProcessResult ours = RunTool("gifsicle", {"-O5", "--lossy=30", "-o", out, in});
  const ProcessResult theirs = RunSystem({"-O5", "--lossy=30", "-o", want, in});
  ASSERT_EQ(ours.exit_status, 0) << ours.stderr_bytes;
  ASSERT_EQ(theirs.exit_status, 0) << theirs.stderr_bytes;
  EXPECT_EQ(ours.stderr_bytes, "");
  EXPECT_EQ(Read(out), Read(want));
  const ProcessResult piped = RunTool("gifsicle", {"-O5", "--lossy=30", in});
  EXPECT_EQ(piped.exit_status, 0);
  EXPECT_EQ(Of(piped.stdout_bytes), Read(want));
}

// The ramp's lossy result is visibly streaked: the lossless optimisation is
// given instead, to a file, to standard output, over the input itself, and
// resized (where the lossless result resized the same way is the reference).
TEST_F(GifsicleModTest, DamagedLossyResultGivesTheLosslessResult) {
  const Bytes input = RampGif();
  const std::string in = Write("ramp.gif", input);
  const std::string lossy = dir_.Join("lossy.gif");
  ASSERT_EQ(RunSystem({"-O5", "--lossy=30", "-o", lossy, in}).exit_status, 0);
  ASSERT_GT(DistanceOf(input, Read(lossy)), perceptual::kDefaultBound) << "the case under test";
  const Bytes lossless = Of(RunSystem({"-O5", in}).stdout_bytes);
  const Bytes resized = Of(RunSystem({"-O5", "--resize=100x75", in}).stdout_bytes);
  ASSERT_FALSE(lossless.empty());

  struct Case {
    const char* name;
    Args args;  // IN and OUT stand for the paths
    bool to_stdout;
    const Bytes* want;
  } cases[] = {
      {"to a file", {"-O5", "--lossy=30", "-o", "OUT", "IN"}, false, &lossless},
      {"to standard output", {"-O5", "--lossy=30", "IN"}, true, &lossless},
      {"over the input", {"-O5", "--lossy=30", "-o", "IN", "IN"}, false, &lossless},
      // Halving smooths the dithering out: a stronger lossy step is needed to damage it.
      {"resized", {"-O5", "--lossy=200", "--resize=100x75", "IN"}, true, &resized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = Write("source.gif", input);
    const std::string out = dir_.Join("out.gif");
    Args args = c.args;
    for (std::string& a : args) a = a == "IN" ? source : a == "OUT" ? out : a;
    const ProcessResult r = RunTool("gifsicle", args);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_bytes;
    EXPECT_NE(r.stderr_bytes.find("lossy result not kept: butteraugli distance"), std::string::npos)
        << r.stderr_bytes;
    const Bytes result = c.to_stdout ? Of(r.stdout_bytes) : Read(args[3]);
    EXPECT_EQ(result, *c.want);
    if (c.want == &lossless) {
      EXPECT_EQ(DistanceOf(input, result), 0.0);  // every pixel kept
    }
    EXPECT_EQ(std::ifstream(out + ".gifsicle-mod.in").good(), false);
  }
  EXPECT_EQ(Read(in), input);
}

// A run that fails fails the same way as the system's.
TEST_F(GifsicleModTest, FailuresPassThrough) {
  const Bytes ramp = RampGif();
  const std::string cut = Write("cut.gif", Bytes(ramp.begin(), ramp.begin() + 400));
  const std::string junk = Write("junk.gif", Of("not a gif at all"));
  for (const std::string& in : {cut, junk}) {
    SCOPED_TRACE(in);
    const Args args = {"-O5", "--lossy=30", "-o", dir_.Join("out.gif"), in};
    const ProcessResult ours = RunTool("gifsicle", args);
    const ProcessResult theirs = RunSystem(args);
    EXPECT_EQ(ours.exit_status, theirs.exit_status);
    EXPECT_EQ(ours.stdout_bytes, theirs.stdout_bytes);
    // A cut GIF still gives a (shorter) result; its stderr carries the system's
    // warnings, then possibly ours.
    EXPECT_EQ(ours.stderr_bytes.substr(0, theirs.stderr_bytes.size()), theirs.stderr_bytes);
  }
}

TEST(GifGuardPlanTest, ChecksOnlyCommandLinesItUnderstands) {
  struct Case {
    Args args;
    bool check;
    std::string output;  // "" for standard output
    bool resize;
    Args lossless;
  } cases[] = {
      {{"-O5", "--lossy=30", "-o", "o.gif", "i.gif"}, true, "o.gif", false, {"-O5", "i.gif"}},
      {{"-O5", "--lossy=30", "i.gif"}, true, "", false, {"-O5", "i.gif"}},
      {{"-O5", "--lossy=30", "--output=-", "i.gif"}, true, "", false, {"-O5", "i.gif"}},
      {{"--lossy", "--resize", "8x8", "i.gif"}, true, "", true, {"--resize", "8x8", "i.gif"}},
      {{"-O5", "--lossy=30", "--resize=8x8", "-o", "o.gif", "i.gif"},
       true,
       "o.gif",
       true,
       {"-O5", "--resize=8x8", "i.gif"}},
      {{"-O5", "-o", "o.gif", "i.gif"}, false, "", false, {}},          // not lossy
      {{"-O5", "--lossy=30", "a.gif", "b.gif"}, false, "", false, {}},  // two inputs
      {{"-O5", "--lossy=30", "-"}, false, "", false, {}},               // standard input
      {{"-O5", "--lossy=30", "--crop", "0,0+5x5", "i.gif"}, false, "", false, {}},
      {{"-O5", "--lossy=30", "-o"}, false, "", false, {}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> view(c.args.begin(), c.args.end());
    const Plan plan = MakePlan(view);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(plan.check, c.check);
    if (!c.check) continue;
    EXPECT_EQ(plan.input, "i.gif");
    EXPECT_EQ(plan.output.value_or(""), c.output);
    EXPECT_EQ(plan.resize, c.resize);
    EXPECT_EQ(plan.lossless_args, c.lossless);
  }
}

}  // namespace
}  // namespace core::gifguard
