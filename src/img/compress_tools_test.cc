// The adapters with the real encoders of the build's tool directory. Each tool is
// reached through a wrapper that records its arguments, so the tests see both
// what was run and what came out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/global.h"
#include "base/log.h"
#include "base/subprocess.h"
#include "img/compress.h"
#include "testing/fake_tools.h"
#include "testing/img/compress_fixtures.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/test_codecs.h"
#include "testing/test_images.h"

namespace core::img {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Argv = std::vector<std::string>;

// Tests the image compression adapters against the real encoders built into the tool directory.
// SetUp writes one recording wrapper per name in kTools into the temporary bin_ directory and
// points global::BinDir there. Adapters that find their tools through BinDir therefore run a
// wrapper, which records the argv and then execs the real binary. TakeCalls reads the recorded
// runs and clears them, so each check sees only the runs since the previous one. Each test writes
// its inputs into work_, calls an adapter, then checks the recorded argv and decodes what was
// written.
const char* const kTools[] = {"cjpeg-mod", "pngquant-mod", "advpng",  "advdef",
                              "gifsicle",  "cwebp",        "gif2webp"};

class CompressToolsTest : public ::testing::Test {
 protected:
  // An ASSERT failure here only returns from SetUp; gtest still marks the test failed and skips
  // its body.
  void SetUp() override {
    std::string real = core::testing::BinaryDir() + "/tools";
    for (const char* name : kTools) {
      std::string tool = real + "/" + name;
      ASSERT_EQ(::access(tool.c_str(), X_OK), 0)
          << tool << " is missing: build the tool directory first";
      // "$@" passes every argument through unchanged, and exec replaces the wrapper with the tool,
      // so the tool's exit status and output reach the adapter directly.
      core::testing::WriteRecordingTool(bin_, name, "exec '" + tool + "' \"$@\"");
    }
    // The old value is saved before it is overwritten, because BinDir is global and later tests
    // would otherwise run against this fixture's deleted directory.
    saved_bin_dir_ = global::BinDir;
    global::BinDir = bin_.path();
  }
  void TearDown() override { global::BinDir = saved_bin_dir_; }

  // The runs recorded since the last call, each as {name, args...}.
  std::vector<Argv> TakeCalls() {
    // Reading before forgetting matters: the reverse order would always return nothing.
    std::vector<Argv> calls = core::testing::RecordedCalls(bin_);
    core::testing::ForgetCalls(bin_);
    return calls;
  }

  std::string Read(const std::string& path) { return core::testing::ReadFileOrDie(path); }

  core::testing::TempDir bin_;
  core::testing::TempDir work_;
  core::testing::CapturedLog log_;
  std::string saved_bin_dir_;
};

// Builds the argv expected from the JPEG adapters; only the quality and the input path vary, e.g.
// CjpegArgs("80", jpg) for CjpegAt at 80.
Argv CjpegArgs(const std::string& quality, const std::string& path) {
  return {"cjpeg-mod", "-optimize", "-quant-baseline", "-quality", quality,
          "-sample",   "1x1",       "-quant-table",    "3",        path};
}

TEST_F(CompressToolsTest, JpegRoute) {
  auto rgb = testimg::SyntheticPhoto(320, 240, 3).pixels;
  fixtures::JpegWithMetadata meta =
      fixtures::MakeJpegWithMetadata(false, fixtures::EncodeJpeg(rgb, 320, 240, 95));
  std::string in = work_.WriteFile("in.jpg", meta.bytes);
  std::string out = work_.Join("out.jpg");

  // With no quality given, the recorded argv below shows that Cjpeg uses quality 67.
  auto [bytes, err] = Cjpeg(in, out);
  ASSERT_FALSE(err) << err.text();
  // The argv names only the input; the file at out is checked separately against the returned
  // bytes.
  EXPECT_THAT(TakeCalls(), ElementsAre(CjpegArgs("67", in)));
  EXPECT_EQ(Read(out), bytes);
  fixtures::Decoded d = fixtures::Decode(bytes);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.width, 320);
  EXPECT_EQ(d.height, 240);
  // The input was encoded at 95 and carries metadata, so re-encoding at 67 must shrink it.
  EXPECT_LT(bytes.size(), meta.bytes.size());
  // The encoder copies the metadata; the adapter drops XMP and the thumbnail.
  EXPECT_THAT(bytes, HasSubstr(std::string("Exif\0\0II*\0", 10)));
  EXPECT_THAT(bytes, Not(HasSubstr("http://ns.adobe.com/xap")));
  EXPECT_THAT(bytes, Not(HasSubstr("thumb")));

  // DoCjpeg takes the quality directly and has no output path. At 30, below the default 67, the
  // result must be smaller still.
  auto [q30, err30] = DoCjpeg(in, 30);
  ASSERT_FALSE(err30) << err30.text();
  EXPECT_THAT(TakeCalls(), ElementsAre(CjpegArgs("30", in)));
  EXPECT_TRUE(fixtures::Decode(q30).ok);
  EXPECT_LT(q30.size(), bytes.size());
}

// Lossless mode: each format's result decodes to exactly the input's pixels, and
// no lossy step runs on the way.
TEST_F(CompressToolsTest, LosslessModeKeepsEveryPixel) {
  const auto rgb = testimg::SyntheticPhoto(200, 150, 3).pixels;
  fixtures::JpegWithMetadata meta =
      fixtures::MakeJpegWithMetadata(false, fixtures::EncodeJpeg(rgb, 200, 150, 92));
  struct Case {
    const char* name;
    std::string input;
    std::function<Error(const std::string&, const std::string&)> run;
    // The placeholders are needed because the real paths are only known inside the loop.
    Argv wantCall;  // the one tool run ({} for none), with IN and OUT for the paths
  };
  const Case cases[] = {
      {"jpeg",
       meta.bytes,
       [](const std::string& in, const std::string& out) { return JpegLossless(in, out).err; },
       {}},
      {"png",
       fixtures::EncodePng(rgb, 200, 150),
       [](const std::string& in, const std::string& out) {
         // Quality 0 with the lossless flag: only the optimiser runs, with no pngquant-mod step
         // before it.
         return CompressPngWith(in, out, 0, true).err;
       },
       {"advpng", "-z", "-3", "OUT"}},
      {"png with gAMA",
       fixtures::EncodePng(rgb, 200, 150, "gAMA"),
       [](const std::string& in, const std::string& out) {
         // The same call, but a gAMA chunk in the input switches the optimiser from advpng to
         // advdef.
         return CompressPngWith(in, out, 0, true).err;
       },
       {"advdef", "-z", "-3", "OUT"}},
      {"gif",
       fixtures::EncodeGif(rgb, 200, 150),
       [](const std::string& in, const std::string& out) {
         GifOption option{.OutputPath = out, .Lossless = true};
         return DoGifsicle(in, &option).err;
       },
       {"gifsicle", "-O5", "-o", "OUT", "IN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the same two file names, so each case overwrites the previous case's
    // files.
    const std::string in = work_.WriteFile("in.img", c.input);
    const std::string out = work_.Join("out.img");
    ASSERT_FALSE(c.run(in, out));
    Argv want = c.wantCall;
    // Swaps IN and OUT for this case's paths and leaves every other argument as it is.
    for (std::string& a : want) a = a == "IN" ? in : a == "OUT" ? out : a;
    if (want.empty()) {
      EXPECT_THAT(TakeCalls(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(TakeCalls(), ElementsAre(want));
    }
    const std::string result = Read(out);
    const fixtures::Decoded before = fixtures::Decode(c.input);
    const fixtures::Decoded after = fixtures::Decode(result);
    ASSERT_TRUE(before.ok && after.ok);
    EXPECT_EQ(after.width, 200);
    EXPECT_EQ(after.height, 150);
    EXPECT_TRUE(after.rgba == before.rgba) << "pixels differ";
    // LE rather than LT: a lossless result may come out the same size as its input.
    EXPECT_LE(result.size(), c.input.size());
    // The adapter must not write to its input file.
    EXPECT_EQ(Read(in), c.input);
  }
}

TEST_F(CompressToolsTest, LosslessJpegMetadataAndScans) {
  const auto rgb = testimg::SyntheticPhoto(200, 150, 3).pixels;
  fixtures::JpegWithMetadata meta =
      fixtures::MakeJpegWithMetadata(false, fixtures::EncodeJpeg(rgb, 200, 150, 92));
  const std::string in = work_.WriteFile("in.jpg", meta.bytes);
  const std::string out = work_.Join("out.jpg");
  auto [bytes, err] = JpegLossless(in, out);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(Read(out), bytes);
  EXPECT_THAT(bytes, HasSubstr(std::string("Exif\0\0II*\0", 10)));
  EXPECT_THAT(bytes, Not(HasSubstr("http://ns.adobe.com/xap")));
  EXPECT_THAT(bytes, Not(HasSubstr("thumb")));
  EXPECT_THAT(bytes, HasSubstr("\xFF\xC2"));  // progressive frame

  // Damaged data is an error and writes nothing.
  const std::string cut = work_.WriteFile("cut.jpg", meta.bytes.substr(0, meta.bytes.size() / 2));
  const std::string cutOut = work_.Join("cut-out.jpg");
  EXPECT_TRUE(JpegLossless(cut, cutOut).err);
  // access fails when the output file is absent, so nothing was left behind.
  EXPECT_NE(::access(cutOut.c_str(), F_OK), 0);
}

// The lossless routes on real pictures: every .jpg, .png and .gif file directly in
// the folder CORE_LOSSLESS_CORPUS names (skipped when unset), e.g. pictures from
// Debian packages. Each result decodes to the input's pixels (first frame for GIF).
TEST_F(CompressToolsTest, LosslessModeOnCorpusFolder) {
  const char* dir = std::getenv("CORE_LOSSLESS_CORPUS");
  if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "CORE_LOSSLESS_CORPUS not set";
  int checked = 0;
  // directory_iterator does not descend into subfolders, so only files directly in the folder are
  // tried.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string path = entry.path().string();
    const std::string ext = entry.path().extension().string();
    // The output keeps the input's extension, e.g. out.png for a .png input.
    const std::string out = work_.Join("out" + ext);
    Error err;
    if (ext == ".jpg" || ext == ".jpeg") {
      err = JpegLossless(path, out).err;
    } else if (ext == ".png") {
      err = CompressPngWith(path, out, 0, true).err;
    } else if (ext == ".gif") {
      GifOption option{.OutputPath = out, .Lossless = true};
      err = DoGifsicle(path, &option).err;
    } else {
      // Files with any other extension are skipped and not counted.
      continue;
    }
    SCOPED_TRACE(path);
    ASSERT_FALSE(err) << err.text();
    const std::string input = Read(path);
    const std::string result = Read(out);
    const fixtures::Decoded before = fixtures::Decode(input);
    const fixtures::Decoded after = fixtures::Decode(result);
    ASSERT_TRUE(before.ok && after.ok);
    EXPECT_TRUE(after.rgba == before.rgba) << "pixels differ";
    // Prints one tab-separated line per file, giving the path, the input size and the result size,
    // for comparing savings.
    std::printf("%s\t%zu\t%zu\n", path.c_str(), input.size(), result.size());
    ++checked;
  }
  // Fails when the folder holds no .jpg, .jpeg, .png or .gif file, so an empty corpus cannot pass.
  EXPECT_GT(checked, 0);
}

// A quality reaches each encoder in its own argument, and only then.
TEST_F(CompressToolsTest, QualityArguments) {
  const auto rgb = testimg::SyntheticPhoto(160, 120, 3).pixels;
  const std::string jpg = work_.WriteFile("in.jpg", fixtures::EncodeJpeg(rgb, 160, 120, 95));
  const std::string png = work_.WriteFile("in.png", fixtures::EncodePng(rgb, 160, 120));
  const std::string out = work_.Join("out");

  auto [q80, err80] = CjpegAt(jpg, out, 80);
  ASSERT_FALSE(err80) << err80.text();
  EXPECT_THAT(TakeCalls(), ElementsAre(CjpegArgs("80", jpg)));
  EXPECT_EQ(Read(out), q80);

  ASSERT_FALSE(CompressPngWith(png, out, 50, false).err);
  // At quality 50 pngquant-mod gets the range 10-50, and advpng then runs on the output in place.
  EXPECT_THAT(TakeCalls(),
              ElementsAre(Argv{"pngquant-mod", png, "--output=" + out, "--quality=10-50", "-f"},
                          Argv{"advpng", "-z", "-3", out}));
  // Below 10 the lower bound falls to the quality itself: 5 gives 5-5, not 10-5.
  ASSERT_FALSE(CompressPngWith(png, out, 5, false).err);
  EXPECT_THAT(TakeCalls(),
              Contains(Argv{"pngquant-mod", png, "--output=" + out, "--quality=5-5", "-f"}));

  ASSERT_FALSE(CompressWebpAt(jpg, out, false, 60).err);
  EXPECT_THAT(TakeCalls(), ElementsAre(Argv{"cwebp", "-q", "60", "-o", out, "--", jpg}));
  ASSERT_FALSE(CompressWebpAt(jpg, out, true, 60).err);
  // The lossless flag replaces "-q 60", so the quality is dropped entirely.
  EXPECT_THAT(TakeCalls(), ElementsAre(Argv{"cwebp", "-lossless", "-o", out, "--", jpg}));
}

TEST_F(CompressToolsTest, PngRouteKeepsColourChunksAndPicksTheOptimiser) {
  struct Case {
    std::string chunk;
    std::string optimiser;
  } cases[] = {{"", "advpng"}, {"gAMA", "advdef"}, {"sRGB", "advdef"}};
  for (const Case& c : cases) {
    std::string input =
        fixtures::EncodePng(testimg::SyntheticPhoto(160, 120, 3).pixels, 160, 120, c.chunk);
    std::string in = work_.WriteFile("in.png", input);
    std::string out = work_.Join("out.png");
    auto [report, err] = CompressPng(in, out);
    ASSERT_FALSE(err) << c.chunk << ": " << err.text();
    // Without an explicit quality the pngquant range is 10-98.
    EXPECT_THAT(TakeCalls(),
                ElementsAre(Argv{"pngquant-mod", in, "--output=" + out, "--quality=10-98", "-f"},
                            Argv{c.optimiser, "-z", "-3", out}))
        << c.chunk;
    std::string result = Read(out);
    fixtures::Decoded d = fixtures::Decode(result);
    EXPECT_TRUE(d.ok) << c.chunk;
    EXPECT_EQ(d.width, 160);
    EXPECT_EQ(d.height, 120);
    EXPECT_LT(result.size(), input.size()) << c.chunk;
    // The colour chunk must survive both pngquant-mod and the optimiser.
    if (!c.chunk.empty()) {
      EXPECT_THAT(fixtures::PngChunkTypes(result), Contains(c.chunk));
    }
  }
}

TEST_F(CompressToolsTest, GifRoute) {
  std::string input = fixtures::EncodeGif(testimg::SyntheticPhoto(160, 120, 3).pixels, 160, 120);
  std::string in = work_.WriteFile("in.gif", input);
  std::string out = work_.Join("out.gif");

  auto [report, err] = Gifsicle(in, out);
  ASSERT_FALSE(err) << err.text();
  // The default GIF route asks for --lossy=30.
  EXPECT_THAT(TakeCalls(), ElementsAre(Argv{"gifsicle", "-O5", "--lossy=30", "-o", out, in}));
  std::string result = Read(out);
  fixtures::Decoded d = fixtures::Decode(result);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 120);
  EXPECT_LT(result.size(), input.size());

  // With a null option there is no output path, and the result comes back only as bytes.
  auto [stdout_gif, err2] = DoGifsicle(in, nullptr);
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_TRUE(fixtures::Decode(stdout_gif).ok);

  // An empty OutputPath with a width and height returns bytes scaled to 80x60.
  GifOption resize{.OutputPath = "", .Width = 80, .Height = 60};
  auto [small, err3] = DoGifsicle(in, &resize);
  ASSERT_FALSE(err3) << err3.text();
  fixtures::Decoded ds = fixtures::Decode(small);
  EXPECT_TRUE(ds.ok);
  EXPECT_EQ(ds.width, 80);
  EXPECT_EQ(ds.height, 60);
}

// A dithered ramp that the lossy step would streak visibly: the GIF route
// gives gifsicle's lossless optimisation instead (the tool says so on standard
// error, which the adapter tolerates), so every pixel stays as it was.
TEST_F(CompressToolsTest, GifRouteKeepsEveryPixelWhereTheLossyStepWouldShow) {
  std::vector<std::array<std::uint8_t, 3>> palette;
  // The palette is a 256-entry ramp: red rises with the index, blue falls, green stays at 40.
  for (int i = 0; i < 256; ++i)
    palette.push_back({static_cast<std::uint8_t>(i), 40, static_cast<std::uint8_t>(255 - i)});
  img::testcodec::GifFrame frame{.width = 200, .height = 150};
  std::uint32_t seed = 7;
  for (int y = 0; y < 150; ++y) {
    for (int x = 0; x < 200; ++x) {
      // A linear congruential step. (seed >> 16) % 9 lies in 0..8, so dither is -4..4.
      seed = seed * 1103515245u + 12345u;
      const int dither = static_cast<int>((seed >> 16) % 9) - 4;
      frame.indices.push_back(
          static_cast<std::uint8_t>(std::clamp(x * 255 / 199 + dither, 0, 255)));
    }
  }
  const std::vector<std::uint8_t> gif = img::testcodec::EncodeGif(200, 150, palette, {frame});
  const std::string input(gif.begin(), gif.end());
  const std::string in = work_.WriteFile("ramp.gif", input);
  const std::string out = work_.Join("out.gif");
  const fixtures::Decoded before = fixtures::Decode(input);
  // The case under test: the system's gifsicle alone changes the pixels.
  const ProcessResult lossy = DefaultProcessRunner().Run(
      "/usr/bin/gifsicle", {"-O5", "--lossy=30", "-o", out, in}, work_.path(), {});
  ASSERT_EQ(lossy.exit_status, 0) << lossy.stderr_bytes;
  // Precondition: if the plain lossy run kept the pixels, the equality checked below would prove
  // nothing.
  ASSERT_FALSE(fixtures::Decode(Read(out)).rgba == before.rgba);

  auto [report, err] = Gifsicle(in, out);
  ASSERT_FALSE(err) << err.text();
  // The recorded argv is the same as in the system run. The difference in result comes from the
  // tool reached through the wrapper.
  EXPECT_THAT(TakeCalls(), ElementsAre(Argv{"gifsicle", "-O5", "--lossy=30", "-o", out, in}));
  const fixtures::Decoded after = fixtures::Decode(Read(out));
  ASSERT_TRUE(before.ok && after.ok);
  EXPECT_TRUE(after.rgba == before.rgba) << "pixels differ";
}

TEST_F(CompressToolsTest, WebpRoute) {
  auto rgb = testimg::SyntheticPhoto(96, 64, 3).pixels;
  std::string jpg = work_.WriteFile("in.jpg", fixtures::EncodeJpeg(rgb, 96, 64, 90));
  std::string png = work_.WriteFile("in.png", fixtures::EncodePng(rgb, 96, 64));
  std::string gif = work_.WriteFile("in.gif", fixtures::EncodeGif(rgb, 96, 64));
  struct Case {
    std::string in;
    bool lossless;
    Argv want_prefix;
  } cases[] = {
      {jpg, false, {"cwebp"}},
      {png, true, {"cwebp", "-lossless"}},
      {gif, false, {"gif2webp", "-lossy"}},
      {gif, true, {"gif2webp"}},
  };
  for (const Case& c : cases) {
    std::string out = work_.Join("out.webp");
    // Removes any earlier case's output, so Read sees only this run's file.
    std::remove(out.c_str());
    auto [bytes, err] = CompressWebp(c.in, out, c.lossless);
    ASSERT_FALSE(err) << c.in << ": " << err.text();
    Argv want = c.want_prefix;
    // "--" ends the options, so an input path starting with "-" is not taken as one.
    want.insert(want.end(), {"-o", out, "--", c.in});
    EXPECT_THAT(TakeCalls(), ElementsAre(want));
    std::string webp = Read(out);
    // A RIFF header needs 12 bytes: "RIFF", a 4-byte size, then "WEBP".
    ASSERT_GT(webp.size(), 12u);
    EXPECT_EQ(webp.substr(0, 4), "RIFF");
    EXPECT_EQ(webp.substr(8, 4), "WEBP");
    // Decodes, with the picture's size.
    std::string png_out = work_.Join("back.png");
    // The system dwebp converts the result to PNG, so the shared PNG decoder can check its size.
    ProcessResult r = DefaultProcessRunner().Run("/usr/bin/dwebp", {out, "-o", png_out}, "", {});
    ASSERT_FALSE(r.start_error) << r.start_error.text();
    EXPECT_EQ(r.exit_status, 0) << r.stderr_bytes;
    fixtures::Decoded d = fixtures::Decode(Read(png_out));
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.width, 96);
    EXPECT_EQ(d.height, 64);
  }
}

// 29 bytes declaring a 65535x65535 screen and frame. Without the address-space
// limit the encoder tries to allocate gigabytes; with it, it fails at once.
TEST_F(CompressToolsTest, HugeDeclaredGifFailsUnderTheLimit) {
  // The test depends on the tool limit being exactly 4 GiB (4 << 30 bytes).
  ASSERT_EQ(global::ToolAddressSpaceLimit, std::uint64_t{4} << 30);
  // The length 29 is given explicitly because the literal contains NUL bytes, which would
  // otherwise end the string early.
  std::string huge(
      "GIF89a\xff\xff\xff\xff\x00\x00\x00,"
      "\x00\x00\x00\x00\xff\xff\xff\xff\x00\x02\x02\x4c\x01\x00;",
      29);
  std::string in = work_.WriteFile("huge.gif", huge);
  std::string out = work_.Join("out.gif");
  auto [report, err] = Gifsicle(in, out);
  ASSERT_TRUE(err);
  // The error text carries the exit status and then the tool's standard error.
  EXPECT_THAT(err.text(), HasSubstr("exit status 1|"));
  EXPECT_THAT(err.text(), HasSubstr("huge GIF"));
  EXPECT_THAT(err.text(), HasSubstr("Out of memory"));
  struct rusage usage;
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  // ru_maxrss covers the largest waited-for child; 1 << 20 KiB is 1 GiB, well under what the
  // declared screen would need.
  EXPECT_LT(usage.ru_maxrss, 1L << 20) << "largest child's resident set, KiB";
}

TEST_F(CompressToolsTest, ConcurrentRunsOnDifferentFiles) {
  constexpr int kRuns = 4;
  std::vector<std::string> ins, outs;
  for (int i = 0; i < kRuns; ++i) {
    // Seeds i + 1 give each run a different picture, so mixed-up outputs would not compare equal.
    auto rgb = testimg::SyntheticPhoto(128, 96, 3, static_cast<std::uint32_t>(i + 1)).pixels;
    ins.push_back(
        work_.WriteFile("in" + std::to_string(i) + ".jpg", fixtures::EncodeJpeg(rgb, 128, 96, 95)));
    outs.push_back(work_.Join("out" + std::to_string(i) + ".jpg"));
  }
  // The vector is sized up front, so each thread writes only its own slot and nothing is
  // reallocated while threads run.
  std::vector<Result<std::string>> results(kRuns);
  {
    // jthread joins when destroyed, so all runs have finished when this block ends and before the
    // results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i)
      threads.emplace_back([&, i] { results[i] = Cjpeg(ins[i], outs[i]); });
  }
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_FALSE(results[i].err) << results[i].err.text();
    EXPECT_EQ(Read(outs[i]), results[i].value);
    EXPECT_TRUE(fixtures::Decode(results[i].value).ok);
  }
  // Exactly one recorded run per thread: four concurrent runs, none lost.
  EXPECT_EQ(TakeCalls().size(), static_cast<std::size_t>(kRuns));
}

}  // namespace
}  // namespace core::img
