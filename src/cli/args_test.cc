/*
 * Tests ParseArgs end to end on argument vectors: how options and paths land in CliOptions, help
 * and version outcomes, the mapping from preset to quality, the error message for each refused
 * input, and ParseByteSize's units and limits. Each usage error is matched on a part of its
 * message, so rewording a message must keep that part.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strfmt.h"
#include "cli/quality_presets.h"
#include "img/compress.h"

namespace core::cli {
namespace {

using Outcome = ParsedArgs::Outcome;

TEST(ArgsTest, OptionsMapOntoTheEngine) {
  // Long options with '=' and as the next argument, short ones joined and apart,
  // grouped flags, options after paths, and "--" ending the options.
  ParsedArgs p = ParseArgs({"-o", "out", "a", "--webp=lossless", "--quality", "80", "-j3", "-nq",
                            "--json", "--cache-dir=/c", "--tool-dir", "/t", "--", "-b.jpg"});
  ASSERT_EQ(p.outcome, Outcome::kRun) << p.error;
  const CliOptions& o = p.options;
  EXPECT_EQ(o.output_dir, "out");
  EXPECT_EQ(o.paths, (std::vector<std::string>{"a", "-b.jpg"}));
  EXPECT_EQ(o.format, "webp_lossless");
  EXPECT_EQ(o.quality, 80u);
  EXPECT_EQ(o.jobs, 3u);
  EXPECT_TRUE(o.dry_run);
  EXPECT_TRUE(o.quiet);
  EXPECT_TRUE(o.json);
  EXPECT_EQ(o.cache_dir, "/c");
  EXPECT_EQ(o.tool_dir, "/t");
  EXPECT_TRUE(o.keep_dates);  // by default

  // --webp has no '=' here, so it takes no value and becomes lossy; "--max-height" takes "480" as
  // the next argument.
  ParsedArgs q = ParseArgs({"--in-place", "--webp", "--target-size=200k", "--max-width=640",
                            "--max-height", "480", "x.png"});
  ASSERT_EQ(q.outcome, Outcome::kRun) << q.error;
  EXPECT_TRUE(q.options.in_place);
  EXPECT_EQ(q.options.format, "webp_lossy");  // --webp alone; "x.png" stays a path
  EXPECT_EQ(q.options.target_bytes, 200u * 1024);
  EXPECT_EQ(q.options.max_width, 640u);
  EXPECT_EQ(q.options.max_height, 480u);
  EXPECT_EQ(q.options.paths, std::vector<std::string>{"x.png"});
  // One side alone bounds that side only.
  ParsedArgs one = ParseArgs({"-o", "out", "--target-size=50%", "--max-width=150", "x.jpg"});
  ASSERT_EQ(one.outcome, Outcome::kRun) << one.error;
  EXPECT_EQ(one.options.max_width, 150u);
  EXPECT_EQ(one.options.max_height, 0u);

  // --metadata: "default" is the engine's empty default.
  for (const auto& [arg, metadata] : {std::pair{"--metadata=default", ""},
                                      {"--metadata=all", "all"},
                                      {"--metadata=private", "private"}}) {
    ParsedArgs m = ParseArgs({"--in-place", arg, "a"});
    ASSERT_EQ(m.outcome, Outcome::kRun) << m.error;
    EXPECT_EQ(m.options.metadata, metadata) << arg;
  }
  ParsedArgs d = ParseArgs({"--in-place", "--no-keep-dates", "x.png"});
  ASSERT_EQ(d.outcome, Outcome::kRun) << d.error;
  EXPECT_FALSE(d.options.keep_dates);

  // '=' with nothing after it still counts as a value, which a flag refuses.
  ParsedArgs r = ParseArgs({"--in-place", "--target-size", "50%", "--lossless=", "d"});
  EXPECT_EQ(r.outcome, Outcome::kError);  // a flag takes no value
  ParsedArgs s = ParseArgs({"--in-place", "--target-size", "50%", "d"});
  ASSERT_EQ(s.outcome, Outcome::kRun) << s.error;
  EXPECT_EQ(s.options.target_percent, 50u);
  EXPECT_EQ(s.options.target_bytes, 0u);
}

TEST(ArgsTest, HelpAndVersion) {
  EXPECT_EQ(ParseArgs({"--help"}).outcome, Outcome::kHelp);
  // Parsing goes on after -h, so an unknown option later still makes the outcome an error.
  EXPECT_EQ(ParseArgs({"-h", "--bogus-but-after"}).outcome, Outcome::kError);
  EXPECT_EQ(ParseArgs({"--version"}).outcome, Outcome::kVersion);
  // Help wins over an earlier --version.
  EXPECT_EQ(ParseArgs({"-V", "-h"}).outcome, Outcome::kHelp);
  EXPECT_NE(UsageText().find("--in-place"), std::string::npos);
  // Every preset is listed with its quality.
  for (const QualityPreset& p : kQualityPresets) {
    // Builds the same formatted text that UsageText uses, so a change to that format must be made
    // in both places.
    EXPECT_NE(
        UsageText().find(Sprintf("%-19squality %v (distance %s)", p.name, p.quality, p.distance)),
        std::string::npos)
        << p.name;
  }
}

// An unknown name records a test failure and falls back to the first preset, so the calling test
// can continue.
const QualityPreset& Preset(std::string_view name) {
  for (const QualityPreset& p : kQualityPresets) {
    if (p.name == name) return p;
  }
  ADD_FAILURE() << "no preset " << name;
  return kQualityPresets[0];
}

TEST(ArgsTest, PresetsAreOrderedAndOneIsTheDefault) {
  // Best first, each smaller than the one before; the last one is the engine's
  // default quality, which a request without a quality keeps meaning.
  for (std::size_t i = 1; i < std::size(kQualityPresets); ++i) {
    // Strictly decreasing: equal neighbouring qualities fail too.
    EXPECT_LT(kQualityPresets[i].quality, kQualityPresets[i - 1].quality)
        << kQualityPresets[i].name;
  }
  // smallest must sit at the engine's default quality, the case that ParseArgs maps to 0.
  EXPECT_EQ(Preset("smallest").quality, static_cast<std::uint32_t>(img::DefaultCjpegQuality));
}

TEST(ArgsTest, PresetsSetTheQuality) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t quality;
    std::string preset;
  } cases[] = {
      {{"--preset=visually-lossless"}, Preset("visually-lossless").quality, "visually-lossless"},
      {{"--preset", "balanced"}, Preset("balanced").quality, "balanced"},
      // The default's preset sends no quality: PNG, GIF and WebP keep their defaults.
      {{"--preset=smallest"}, 0, "smallest"},
      // The last one counts, as with every option.
      {{"--preset=smallest", "--preset=balanced"}, Preset("balanced").quality, "balanced"},
      // A preset goes with a conversion and with a target size, as --quality does.
      {{"--webp", "--preset=visually-lossless"},
       Preset("visually-lossless").quality,
       "visually-lossless"},
      {{"--target-size=50%", "--preset=balanced"}, Preset("balanced").quality, "balanced"},
      {{"--quality=40"}, 40, ""},
      {{}, 0, ""},
  };
  for (const Case& c : cases) {
    // Case arguments are appended after the mode and a path, so they also check options that
    // follow a path.
    std::vector<std::string> args = {"--in-place", "a.jpg"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ParsedArgs p = ParseArgs(args);
    ASSERT_EQ(p.outcome, Outcome::kRun) << p.error;
    // The preset name is streamed so that a failing case shows which one it was.
    EXPECT_EQ(p.options.quality, c.quality) << c.preset;
    EXPECT_EQ(p.options.preset, c.preset);
  }
}

// Includes order traps: "--metadata a" consumes a as the value, and --quality=67 with
// --preset=smallest is refused although that preset alone would send quality 0.
TEST(ArgsTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string says;  // a part of the message
  } cases[] = {
      {{"a.jpg"}, "choose where the results go"},
      {{"-o", "out", "--in-place", "a"}, "not both"},
      {{"-o", "out"}, "no files or folders"},
      {{"--in-place", "--bogus", "a"}, "unrecognized option '--bogus'"},
      {{"--in-place", "-x", "a"}, "invalid option -- 'x'"},
      {{"a", "-o"}, "requires an argument -- 'o'"},
      {{"a", "--jobs"}, "option '--jobs' requires an argument"},
      {{"--in-place", "--json=yes", "a"}, "doesn't allow an argument"},
      {{"--in-place", "-j", "0", "a"}, "for --jobs"},
      {{"--in-place", "--jobs=two", "a"}, "for --jobs"},
      {{"--in-place", "--quality=0", "a"}, "for --quality"},
      {{"--in-place", "--quality=101", "a"}, "quality 101 is out of range"},
      {{"--in-place", "--webp=png", "a"}, "lossy or lossless"},
      {{"--in-place", "--target-size=12q", "a"}, "for --target-size"},
      {{"--in-place", "--target-size=0", "a"}, "for --target-size"},
      {{"--in-place", "--target-size=100%", "a"}, "percentage"},
      {{"--in-place", "--max-width=10", "--max-height=10", "a"}, "need --target-size"},
      {{"--in-place", "--max-height=10", "a"}, "need --target-size"},
      {{"--in-place", "--lossless", "--target-size=1k", "a"},
       "lossless cannot be combined with a target size"},
      {{"--in-place", "--lossless", "--webp", "a"}, "with the format webp_lossy"},
      {{"--in-place", "--preset=lossless", "a"},
       "invalid value 'lossless' for --preset: visually-lossless, balanced or smallest"},
      {{"--in-place", "--preset=", "a"}, "for --preset"},
      {{"--in-place", "a", "--preset"}, "option '--preset' requires an argument"},
      {{"--in-place", "--preset=balanced", "--quality=80", "a"},
       "choose either --preset or --quality, not both"},
      {{"--in-place", "--quality=67", "--preset=smallest", "a"},
       "choose either --preset or --quality, not both"},
      {{"--in-place", "--preset=smallest", "--lossless", "a"},
       "choose either --preset or --lossless, not both"},
      {{"--restore", "--preset=balanced", "a"}, "no compression options"},
      {{"--restore", "--in-place", "a"}, "--restore cannot"},
      {{"--restore", "--quality=5", "a"}, "no compression options"},
      {{"--in-place", "--metadata=none", "a"}, "default, all or private"},
      {{"--in-place", "--metadata", "a"}, "for --metadata"},
      {{"--restore", "--metadata=all", "a"}, "no compression options"},
      {{"--restore", "--no-keep-dates", "a"}, "no compression options"},
      {{"-o", "", "a"}, "must not be empty"},
  };
  for (const Case& c : cases) {
    ParsedArgs p = ParseArgs(c.args);
    EXPECT_EQ(p.outcome, Outcome::kError) << c.says;
    // The full message is printed on failure, to show what was said instead.
    EXPECT_NE(p.error.find(c.says), std::string::npos) << p.error;
  }
}

// Refused texts include a number too long for 64 bits, caught while reading the digits, and one
// whose product with 2^30 overflows, caught by the division check.
TEST(ArgsTest, ByteSizes) {
  struct Case {
    const char* text;
    std::uint64_t bytes;  // 0: refused
  } cases[] = {
      {"1500", 1500},
      {"200k", 204800},
      {"200K", 204800},
      {"200kB", 200000},
      {"2M", 2u << 20},
      {"2MB", 2000000},
      {"1G", 1u << 30},
      {"1GiB", 1u << 30},
      {"7B", 7},
      {"", 0},
      {"k", 0},
      {"1.5M", 0},
      {"-3", 0},
      {"99999999999999999999", 0},
      {"20000000000G", 0},
  };
  for (const Case& c : cases) {
    auto [bytes, err] = ParseByteSize(c.text);
    // A case's 0 means the text must give an error; the returned number is not checked then.
    if (c.bytes == 0) {
      EXPECT_TRUE(err) << c.text;
    } else {
      EXPECT_FALSE(err) << c.text << ": " << err.text();
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

}  // namespace
}  // namespace core::cli
