// pngquant-mod and the PNG route as the PNG adapter runs it: pngquant-mod with
// the adapter's arguments, then advdef on the result, from the tool directory.
#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>

#include "img/png_meta.h"
#include "testing/temp_dir.h"
#include "testing/test_codecs.h"
#include "testing/tools/tool_images.h"
#include "tools/pngquant_mod/lossless_choice.h"

namespace core::pngquant {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tooltest::RunTool;

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void Put4(Bytes& b, std::size_t at, const char* s) {
  std::copy(s, s + 4, b.begin() + static_cast<std::ptrdiff_t>(at));
}

// A small but well-formed RGB display profile (header, one white-point tag),
// enough for PNG readers to accept it as an ICC profile.
Bytes IccProfile() {
  Bytes p(128 + 4 + 12 + 20, 0);
  Put32(p, 0, static_cast<std::uint32_t>(p.size()));
  Put32(p, 8, 0x02100000);  // version 2.1
  Put4(p, 12, "mntr");
  Put4(p, 16, "RGB ");
  Put4(p, 20, "XYZ ");
  Put4(p, 36, "acsp");
  Put32(p, 68, 0x0000F6D6);  // D50 illuminant
  Put32(p, 72, 0x00010000);
  Put32(p, 76, 0x0000D32D);
  Put32(p, 128, 1);  // one tag
  Put4(p, 132, "wtpt");
  Put32(p, 136, 144);
  Put32(p, 140, 20);
  Put4(p, 144, "XYZ ");
  Put32(p, 152, 0x0000F6D6);
  Put32(p, 156, 0x00010000);
  Put32(p, 160, 0x0000D32D);
  return p;
}

img::PNGChunk IccpChunk() {
  const Bytes profile = IccProfile();
  uLongf len = compressBound(static_cast<uLong>(profile.size()));
  Bytes z(len);
  compress(z.data(), &len, profile.data(), static_cast<uLong>(profile.size()));
  z.resize(len);
  Bytes data = tooltest::Bytes(std::string("wide gamut\0\0", 12));
  data.insert(data.end(), z.begin(), z.end());
  return img::NewPNGChunk("iCCP", data).value;
}

Bytes WithChunks(const Bytes& png, const std::vector<img::PNGChunk>& extra) {
  auto chunks = img::ParsePNGChunks(png).value;
  for (const auto& c : extra) EXPECT_FALSE(img::InsertPNGChunkBeforeImageData(chunks, c));
  return img::PNGFileBytes(chunks);
}

// The chunk of the given type in a PNG file, serialised; empty when absent.
Bytes ChunkBytes(const Bytes& png, const std::string& type) {
  auto [chunks, err] = img::ParsePNGChunks(png);
  EXPECT_FALSE(err) << err.text();
  auto i = img::FindPNGChunk(chunks, type);
  return i ? chunks[*i].Bytes() : Bytes{};
}

// A picture that quantising pays for: smooth colours under fine noise, which
// costs a lossless encoding several bits a sample, and whose quantised result
// still looks like it (the alpha varies only a little).
Bytes NoisyPng(int width, int height, int channels) {
  img::testcodec::PngParams p{
      .width = width, .height = height, .color_type = channels == 4 ? 6 : 2};
  std::uint32_t seed = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        seed = seed * 1103515245u + 12345u;
        const int noise = static_cast<int>((seed >> 16) % 24);
        const int base = c == 3 ? 230 : x * 120 / width + y * (c + 1) * 25 / height;
        p.samples.push_back(static_cast<std::uint8_t>(base + (c == 3 ? noise / 6 : noise)));
      }
    }
  }
  return img::testcodec::EncodePng(p);
}

// Every pixel as 16-bit RGBA, transparency applied; empty when undecodable.
Bytes DecodeRgba16(const Bytes& png) {
  spng_ctx* ctx = spng_ctx_new(0);
  Bytes out;
  std::size_t size = 0;
  if (spng_set_png_buffer(ctx, png.data(), png.size()) == 0 &&
      spng_decoded_image_size(ctx, SPNG_FMT_RGBA16, &size) == 0) {
    out.resize(size);
    if (spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS) != 0)
      out.clear();
  }
  spng_ctx_free(ctx);
  return out;
}

Bytes Read(const std::string& path) {
  const std::string s = core::testing::ReadFileOrDie(path);
  return {s.begin(), s.end()};
}

class PngquantModTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const Bytes& b) {
    return dir_.WriteFile(name, tooltest::Text(b));
  }
  core::testing::TempDir dir_;
};

TEST_F(PngquantModTest, IccProfileSurvivesThePngRoute) {
  const img::PNGChunk iccp = IccpChunk();
  const Bytes input = WithChunks(NoisyPng(96, 64, 3), {iccp});
  const std::string in = Write("in.png", input);
  const std::string out = dir_.Join("out.png");

  const ProcessResult q = RunTool("pngquant-mod", {in, "--output=" + out, "--quality=10-98", "-f"});
  ASSERT_FALSE(q.start_error) << q.start_error.text();
  ASSERT_EQ(q.exit_status, 0) << q.stderr_bytes;
  EXPECT_EQ(q.stderr_bytes, "");
  Bytes quantised = Read(out);
  EXPECT_EQ(ChunkBytes(quantised, "iCCP"), iccp.Bytes());
  EXPECT_FALSE(ChunkBytes(quantised, "PLTE").empty()) << "not quantised";

  // A PNG with a colour profile is finished with advdef, which keeps its chunks.
  const ProcessResult a = RunTool("advdef", {"-z", "-3", out});
  ASSERT_EQ(a.exit_status, 0) << a.stderr_bytes;
  EXPECT_EQ(a.stderr_bytes, "");
  const Bytes final_png = Read(out);
  EXPECT_EQ(ChunkBytes(final_png, "iCCP"), iccp.Bytes());
  for (const auto& c : img::ParsePNGChunks(final_png).value)
    EXPECT_TRUE(c.IsValid()) << c.TypeName();
}

TEST_F(PngquantModTest, GammaAndChromaticitiesEndUpAsInTheInput) {
  const img::PNGChunk gama = img::NewPNGChunk("gAMA", {0, 0, 0xB1, 0x8F}).value;
  const img::PNGChunk chrm =
      img::NewPNGChunk("cHRM",
                       {0, 0, 0x7A, 0x26, 0, 0, 0x80, 0x84, 0, 0, 0xFA, 0,    0, 0, 0x80, 0xE8,
                        0, 0, 0x75, 0x30, 0, 0, 0xEA, 0x60, 0, 0, 0x3A, 0x98, 0, 0, 0x17, 0x70})
          .value;
  const std::string in = Write("g.png", WithChunks(NoisyPng(64, 64, 4), {gama, chrm}));
  const std::string out = dir_.Join("g-out.png");
  const ProcessResult q = RunTool("pngquant-mod", {in, "--output=" + out, "--quality=10-98", "-f"});
  ASSERT_EQ(q.exit_status, 0) << q.stderr_bytes;
  const Bytes png = Read(out);
  EXPECT_EQ(ChunkBytes(png, "gAMA"), gama.Bytes());
  EXPECT_EQ(ChunkBytes(png, "cHRM"), chrm.Bytes());
}

TEST_F(PngquantModTest, PassesStatusAndMessagesThroughUnchanged) {
  // 6000 distinct colours cannot be shown with 256 at quality 100: status 99.
  const std::string in = Write("many.png", tooltest::MakePng(100, 60, 3));
  const std::vector<std::string> args = {in, "--output=" + dir_.Join("never.png"),
                                         "--quality=100-100", "-f"};
  const ProcessResult ours = RunTool("pngquant-mod", args);
  const ProcessResult theirs =
      DefaultProcessRunner().Run("/usr/bin/pngquant", args, tooltest::ToolsDir(), {});
  EXPECT_EQ(ours.exit_status, 99);
  EXPECT_EQ(ours.exit_status, theirs.exit_status);
  EXPECT_EQ(ours.stdout_bytes, theirs.stdout_bytes);
  EXPECT_EQ(ours.stderr_bytes, theirs.stderr_bytes);
  EXPECT_FALSE(std::ifstream(dir_.Join("never.png")).good());

  // A file that does not decode is left to pngquant even on the route's command line.
  const Bytes whole = tooltest::MakePng(100, 60, 3);
  const std::string cut = Write("cut.png", Bytes(whole.begin(), whole.begin() + 200));
  for (const std::vector<std::string>& other : std::vector<std::vector<std::string>>{
           {"--version"},
           {"--no-such-option", in},
           {dir_.Join("missing.png"), "-o", dir_.Join("m.png")},
           {cut, "--output=" + dir_.Join("cut-out.png"), "--quality=10-98", "-f"}}) {
    const ProcessResult o = RunTool("pngquant-mod", other);
    const ProcessResult t =
        DefaultProcessRunner().Run("/usr/bin/pngquant", other, tooltest::ToolsDir(), {});
    EXPECT_EQ(o.exit_status, t.exit_status) << other[0];
    EXPECT_EQ(o.stdout_bytes, t.stdout_bytes) << other[0];
    EXPECT_EQ(o.stderr_bytes, t.stderr_bytes) << other[0];
  }
}

// Images that already have few colours are quantised without dithering, which
// here keeps every pixel as it was; or, when even that does not pay, not at all
// (status 99, the output holding the input's bytes).
TEST_F(PngquantModTest, FewColourImagesAreNotDithered) {
  img::testcodec::PngParams palette{.width = 64, .height = 48, .color_type = 3};
  for (int i = 0; i < 64 * 48; ++i)
    palette.samples.push_back(static_cast<std::uint8_t>((i / 7 + i / 64) % 40));
  for (int i = 0; i < 40; ++i)
    palette.palette.push_back(
        {static_cast<std::uint8_t>(i * 6), 80, static_cast<std::uint8_t>(250 - i)});
  img::testcodec::PngParams rgb{.width = 64, .height = 48, .color_type = 2};
  for (int i = 0; i < 64 * 48; ++i) {
    const std::uint8_t v = static_cast<std::uint8_t>((i % 64 / 8) * 30);
    rgb.samples.insert(rgb.samples.end(), {v, static_cast<std::uint8_t>(255 - v), 9});
  }
  for (const auto& [name, params] : {std::pair{"palette", palette}, std::pair{"rgb", rgb}}) {
    const Bytes input = img::testcodec::EncodePng(params);
    const std::string in = Write(std::string(name) + ".png", input);
    const std::string out = dir_.Join(std::string(name) + "-out.png");
    const ProcessResult q =
        RunTool("pngquant-mod", {in, "--output=" + out, "--quality=10-98", "-f"});
    ASSERT_TRUE(q.exit_status == 0 || q.exit_status == 99) << name << ": " << q.stderr_bytes;
    if (q.exit_status == 99) {
      EXPECT_EQ(Read(out), input) << name;
    } else {
      EXPECT_EQ(q.stderr_bytes, "") << name;
    }
    EXPECT_EQ(DecodeRgba16(Read(out)), DecodeRgba16(input)) << name;
    EXPECT_EQ(Read(in), input) << name;
  }
}

// A smooth gradient of thousands of colours (x, 2y, (x + y) / 2), with noise of
// the given amplitude in its top left corner of patch x patch pixels.
Bytes GradientPng(int patch, int amplitude) {
  img::testcodec::PngParams smooth{.width = 256, .height = 128, .color_type = 2};
  std::uint32_t seed = 12345;
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 256; ++x) {
      for (const int v : {x, y * 2, (x + y) / 2}) {
        int noise = 0;
        if (x < patch && y < patch) {
          seed = seed * 1103515245u + 12345u;
          noise = static_cast<int>((seed >> 16) % static_cast<std::uint32_t>(amplitude + 1));
        }
        smooth.samples.push_back(static_cast<std::uint8_t>(std::min(255, v + noise)));
      }
    }
  }
  return img::testcodec::EncodePng(smooth);
}

// Bytes of png after the route's recompression (our advpng -z -3).
std::size_t RecompressedSize(core::testing::TempDir& dir, const Bytes& png) {
  const std::string path = dir.WriteFile("recompressed.png", tooltest::Text(png));
  const ProcessResult a = RunTool("advpng", {"-z", "-3", path});
  EXPECT_EQ(a.exit_status, 0) << a.stderr_bytes;
  return Read(path).size();
}

// The gradient deflates to almost nothing once filtered, while both its
// dithered and its plain quantisation do not: the input is kept. The route's
// target-size search names the same file as input and output.
TEST_F(PngquantModTest, QuantisedResultNotSmallerThanLosslessGivesWay) {
  const Bytes input = GradientPng(0, 0);
  const std::string in = Write("smooth.png", input);
  const ProcessResult q = RunTool("pngquant-mod", {in, "--output=" + in, "--quality=10-98", "-f"});
  EXPECT_EQ(q.exit_status, 99) << q.stderr_bytes;
  EXPECT_NE(q.stderr_bytes.find("bytes quantised, "), std::string::npos) << q.stderr_bytes;
  EXPECT_NE(q.stderr_bytes.find(" without dithering, against "), std::string::npos)
      << q.stderr_bytes;
  EXPECT_EQ(Read(in), input);
}

// With a noisy corner the input no longer deflates to nothing, yet the
// dithering noise over the smooth rest still costs more than the input: the
// gradient is quantised again without dithering. That plain quantisation is
// far smaller than both, but it bands the gradient visibly, so it is given up
// too (the guard speaks only of a result that would otherwise be kept: so the
// plain one was made and beat the input) and the input stays.
TEST_F(PngquantModTest, DitheredResultLosingToLosslessIsQuantisedAgainWithoutDithering) {
  const Bytes input = GradientPng(64, 16);
  const std::string in = Write("corner.png", input);

  // The case this test is about: the system's pngquant, dithering as usual,
  // ends larger than the input after recompression; without dithering smaller.
  const std::string dithered = dir_.Join("dithered.png");
  const std::string plain = dir_.Join("plain.png");
  for (const auto& [path, extra] : {std::pair{dithered, "-f"}, std::pair{plain, "--nofs"}}) {
    const ProcessResult d = DefaultProcessRunner().Run(
        CORE_PNGQUANT_PATH, {in, "--output=" + path, "--quality=10-98", "-f", extra}, dir_.path(),
        {});
    ASSERT_EQ(d.exit_status, 0) << d.stderr_bytes;
  }
  const std::size_t lossless = RecompressedSize(dir_, input);
  ASSERT_GT(RecompressedSize(dir_, Read(dithered)), lossless);
  ASSERT_LT(RecompressedSize(dir_, Read(plain)), lossless);

  for (const bool same_file : {false, true}) {
    SCOPED_TRACE(same_file ? "output is the input" : "separate output");
    const std::string out = same_file ? Write("corner-same.png", input) : dir_.Join("out.png");
    const std::string source = same_file ? out : in;
    const ProcessResult q =
        RunTool("pngquant-mod", {source, "--output=" + out, "--quality=10-98", "-f"});
    ASSERT_EQ(q.exit_status, 99) << q.stderr_bytes;
    EXPECT_NE(q.stderr_bytes.find("not quantised: quantised result visibly differs"),
              std::string::npos)
        << q.stderr_bytes;
    EXPECT_EQ(Read(out), input);
    EXPECT_EQ(Read(in), input);
  }
}

// Over pictures of every kind: the route (pngquant-mod, then advpng or advdef as the adapter
// chooses) never ends larger than its input, a result that is given up
// (status 99) holds the input's pixels, and the input stays as it was.
TEST_F(PngquantModTest, RouteResultIsNeverLargerThanItsInput) {
  img::testcodec::PngParams grey_alpha{.width = 120, .height = 90, .color_type = 4};
  for (int i = 0; i < 120 * 90; ++i) {
    grey_alpha.samples.push_back(static_cast<std::uint8_t>((i % 120 / 10) * 20));
    grey_alpha.samples.push_back(static_cast<std::uint8_t>(i / 120 % 2 ? 255 : 90));
  }
  img::testcodec::PngParams deep{.width = 80, .height = 60, .color_type = 2, .bit_depth = 16};
  for (int i = 0; i < 80 * 60 * 3; ++i) {
    const int v = (i * 37) % 65536;
    deep.samples.push_back(static_cast<std::uint8_t>(v >> 8));
    deep.samples.push_back(static_cast<std::uint8_t>(v));
  }
  const struct {
    const char* name;
    Bytes png;
    bool profile;  // finished with advdef, as the adapter does for colour chunks
  } cases[] = {
      {"large-noisy", NoisyPng(1280, 900, 4), false},
      {"noisy-icc", WithChunks(NoisyPng(96, 64, 3), {IccpChunk()}), true},
      {"smooth", GradientPng(0, 0), false},
      {"grey-alpha", img::testcodec::EncodePng(grey_alpha), false},
      {"16-bit", img::testcodec::EncodePng(deep), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Write(std::string(c.name) + ".png", c.png);
    const std::string out = dir_.Join(std::string(c.name) + "-out.png");
    const ProcessResult q =
        RunTool("pngquant-mod", {in, "--output=" + out, "--quality=10-98", "-f"});
    ASSERT_FALSE(q.start_error) << q.start_error.text();
    ASSERT_TRUE(q.exit_status == 0 || q.exit_status == 99) << q.stderr_bytes;
    if (q.exit_status == 0) {
      EXPECT_EQ(q.stderr_bytes, "");
      EXPECT_FALSE(ChunkBytes(Read(out), "PLTE").empty()) << "not quantised";
    } else {
      Write(std::string(c.name) + "-out.png", c.png);  // as the adapter does
    }
    const ProcessResult a = RunTool(c.profile ? "advdef" : "advpng", {"-z", "-3", out});
    ASSERT_EQ(a.exit_status, 0) << a.stderr_bytes;
    const Bytes result = Read(out);
    EXPECT_LE(result.size(), c.png.size());
    if (q.exit_status == 99) {
      EXPECT_EQ(DecodeRgba16(result), DecodeRgba16(c.png));
    }
    EXPECT_EQ(Read(in), c.png);
  }
}

// The input is recompressed once per effort however many quantised files it is
// weighed against; sizes handed in are taken as they are.
TEST(LosslessChoiceTest, InputSizesAreKeptBetweenChoices) {
  const Bytes input = GradientPng(64, 16);
  img::testcodec::PngParams palette{.width = 256, .height = 128, .color_type = 3};
  for (int i = 0; i < 256 * 128; ++i) palette.samples.push_back(static_cast<std::uint8_t>(i % 7));
  for (int i = 0; i < 7; ++i)
    palette.palette.push_back({static_cast<std::uint8_t>(i * 30), 90, 200});
  const Bytes quantised = img::testcodec::EncodePng(palette);

  LosslessSizes sizes;
  const auto [kept, err] = ChooseLossless(input, quantised, &sizes);
  ASSERT_FALSE(err) << err.text();
  const std::optional<std::size_t>& used = kept.estimated ? sizes.estimate : sizes.exact;
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(*used, kept.lossless);
  const auto [fresh, fresh_err] = ChooseLossless(input, quantised);
  ASSERT_FALSE(fresh_err) << fresh_err.text();
  EXPECT_EQ(fresh.lossless, kept.lossless);
  EXPECT_EQ(fresh.quantised, kept.quantised);
  EXPECT_EQ(fresh.keep_input, kept.keep_input);

  LosslessSizes tiny{.estimate = 1, .exact = 1};
  const auto [forced, forced_err] = ChooseLossless(input, quantised, &tiny);
  ASSERT_FALSE(forced_err) << forced_err.text();
  EXPECT_TRUE(forced.keep_input);
  EXPECT_EQ(forced.lossless, 1u);
}

}  // namespace
}  // namespace core::pngquant
