// The perceptual guard of pngquant-mod: the quality range it reads, and the
// tool giving up a quantised result that visibly differs from its input.
#include "tools/pngquant_mod/perceptual_guard.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/test_codecs.h"
#include "testing/tools/tool_images.h"
#include "tools/perceptual/bound.h"
#include "tools/perceptual/distance.h"
#include "tools/perceptual/pictures.h"

namespace core::pngquant {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tooltest::RunTool;

Bytes Read(const std::string& path) {
  const std::string s = core::testing::ReadFileOrDie(path);
  return {s.begin(), s.end()};
}

double DistanceOf(const Bytes& a, const Bytes& b) {
  auto pa = perceptual::DecodePng(a);
  auto pb = perceptual::DecodePng(b);
  EXPECT_FALSE(pa.err || pb.err);
  return perceptual::Distance(pa.value, pb.value).value;
}

// A palette image of a sky-like ramp: 256 close colours from dark blue at the
// top to pale blue at the bottom, a little brighter to the right. Re-quantised
// into fewer colours it shows bands.
Bytes SkyPalettePng() {
  img::testcodec::PngParams p{.width = 256, .height = 200, .color_type = 3};
  for (int i = 0; i < 256; ++i) {
    p.palette.push_back({static_cast<std::uint8_t>(32 + i / 2),
                         static_cast<std::uint8_t>(48 + i * 5 / 8),
                         static_cast<std::uint8_t>(80 + i * 5 / 8)});
  }
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 256; ++x)
      p.samples.push_back(static_cast<std::uint8_t>(std::min(255, y * 255 / 199 * 7 / 8 + x / 8)));
  return img::testcodec::EncodePng(p);
}

TEST(PerceptualGuardTest, QualityMaxReadsTheRangeAsPngquantDoes) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<int> want;
  } cases[] = {
      {{"in.png", "--output=o.png", "--quality=10-98", "-f"}, 98},
      {{"--quality", "5-40", "in.png"}, 40},
      {{"-Q", "65-80", "in.png"}, 80},
      {{"--quality=70", "in.png"}, 70},
      {{"in.png", "-f"}, std::nullopt},
      {{"--quality=10-x", "in.png"}, std::nullopt},
      {{"--quality=10-101"}, std::nullopt},
      {{"--quality"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(QualityMax(c.args), c.want) << c.args[0];
}

// The same damage is refused at the default quality and accepted when a low
// quality asks for less; an undecodable result is never kept.
TEST(PerceptualGuardTest, DamageReasonFollowsTheBound) {
  const Bytes input = SkyPalettePng();
  img::testcodec::PngParams banded{.width = 256, .height = 200, .color_type = 2};
  const auto decoded = perceptual::DecodePng(input).value;
  for (std::size_t i = 0; i < decoded.pixels.size(); i += 4)
    for (int c = 0; c < 3; ++c) banded.samples.push_back(decoded.pixels[i + c] / 5 * 5);
  const Bytes quantised = img::testcodec::EncodePng(banded);
  const double distance = DistanceOf(input, quantised);
  ASSERT_GT(distance, perceptual::kDefaultBound);
  ASSERT_LT(distance, perceptual::kLowestQualityBound) << "the fixture suits both bounds";

  const std::optional<std::string> refused = DamageReason(input, quantised, 98);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("butteraugli distance"), std::string::npos) << *refused;
  EXPECT_FALSE(DamageReason(input, quantised, std::nullopt) == std::nullopt);
  EXPECT_EQ(DamageReason(input, quantised, 5), std::nullopt);
  EXPECT_EQ(DamageReason(input, input, 98), std::nullopt);
  EXPECT_TRUE(DamageReason(input, Bytes(quantised.begin(), quantised.begin() + 60), 98));
}

// A palette image that quantising into fewer colours would band: pngquant-mod
// gives the result up with status 99, says why, and the output holds the input.
TEST(PerceptualGuardTest, PaletteImageIsNotQuantisedIntoVisibleBands) {
  core::testing::TempDir dir;
  const Bytes input = SkyPalettePng();
  const std::string in = dir.WriteFile("sky.png", tooltest::Text(input));

  // The case under test: the system's quantiser, without dithering as
  // pngquant-mod runs it on palette images, bands the sky.
  const std::string plain = dir.Join("plain.png");
  const ProcessResult system = DefaultProcessRunner().Run(
      CORE_PNGQUANT_PATH, {"--nofs", in, "--output=" + plain, "--quality=10-98", "-f"}, dir.path(),
      {});
  ASSERT_EQ(system.exit_status, 0) << system.stderr_bytes;
  ASSERT_GT(DistanceOf(input, Read(plain)), perceptual::kDefaultBound);

  for (const bool same_file : {false, true}) {
    SCOPED_TRACE(same_file ? "output is the input" : "separate output");
    const std::string out =
        same_file ? dir.WriteFile("same.png", tooltest::Text(input)) : dir.Join("out.png");
    const std::string source = same_file ? out : in;
    const ProcessResult q =
        RunTool("pngquant-mod", {source, "--output=" + out, "--quality=10-98", "-f"});
    EXPECT_EQ(q.exit_status, 99) << q.stderr_bytes;
    EXPECT_NE(q.stderr_bytes.find(": not quantised: quantised result visibly differs: "
                                  "butteraugli distance "),
              std::string::npos)
        << q.stderr_bytes;
    EXPECT_EQ(Read(out), input);
  }
  EXPECT_EQ(Read(in), input);
}

}  // namespace
}  // namespace core::pngquant
