/*
 * Tests the target-size compression in three parts: a scale search that predicts each next width
 * from a size model, a bisection over encoder quality, and the CompressTargetSize driver that
 * decides whether a search is needed. Recording fakes stand in for the encoder and the strategy.
 * Each call is logged, so a test can check the exact probe sequence, which candidate's bytes came
 * back, and the error text with its size suffix. The fixtures capture the log so that trace lines
 * can be matched by prefix. The driver tests work in a temporary folder and check the output
 * file's contents, or that it is gone.
 */
#include "task/target_size.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "task/errors.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace core::task {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The width and height passed to one changeSize call, kept in call order.
struct Probe {
  std::int64_t w;
  std::int64_t h;
};

// A changeSize whose candidate sizes come from a function of the probe's width,
// recording every probe. The candidate's bytes name the probe ("probe 3").
struct FakeChangeSize {
  // Maps a probe's dimensions to the candidate size it reports; each test picks the shape
  // (constant, step or proportional to area).
  std::function<std::int64_t(std::int64_t w, std::int64_t h)> size;
  std::vector<Probe> probes;
  // By default this returns an empty Error, so every probe succeeds; tests swap it to fail at one
  // 1-based probe number.
  std::function<Error(int probe_number)> fail = [](int) { return Error(); };

  // The returned function captures this, so the fake must outlive the search that calls it. A
  // probe is numbered by the vector size after its push, so the first probe is 1.
  ChangeSize fn() {
    return [this](std::int64_t w, std::int64_t h) -> Candidate {
      probes.push_back({w, h});
      const int number = static_cast<int>(probes.size());
      // A failing probe is still recorded in probes and reports empty bytes and size 0.
      if (Error err = fail(number)) return {{}, 0, err};
      return {"probe " + std::to_string(number), size(w, h), {}};
    };
  }
};

// The searches print their trace lines; the fixtures keep them off the test output.
class PredictScaleSearchTest : public ::testing::Test {
 protected:
  // Holds the trace lines the search prints; Starting(prefix) returns the lines that begin with
  // prefix.
  core::testing::CapturedLog captured_;
};
class QualityBisectionTest : public ::testing::Test {
 protected:
  core::testing::CapturedLog captured_;
};

// Target size; the tests treat a size s as tolerable when |s - kT| <= kD, too large when s - kT >
// kD, and too small when kT - s > kD.
constexpr std::int64_t kT = 950'000;
constexpr std::int64_t kD = 50'000;

// ---- the scale search ----

TEST_F(PredictScaleSearchTest, WorkedExamplePredictsTheSecondProbe) {
  FakeChangeSize fake;
  // Only the first probe, at 99 percent (3960 x 2970), is too large at 2,000,000. Every other
  // width gets exactly kT, so the second probe ends the search.
  fake.size = [](std::int64_t w, std::int64_t) { return w == 3960 ? 2'000'000 : 950'000; };

  auto [bytes, err] =
      predictScaleSearch(4000, 3000, kT, kD, fake.fn(), PredictWith(kJpegSizeModel));

  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(fake.probes.size(), 2u);
  EXPECT_EQ(fake.probes[0].w, 3960);
  EXPECT_EQ(fake.probes[0].h, 2970);
  // Ratio 950,000 / 2,000,000 = 0.475 and the model gives 0.593429, so mid = 0.593429 * 4000 =
  // 2373.7. That truncates to width 2373, and 2373.7 * 0.75 = 1780.3 gives height 1780.
  EXPECT_EQ(fake.probes[1].w, 2373);
  EXPECT_EQ(fake.probes[1].h, 1780);
  EXPECT_EQ(bytes, "probe 2");
  EXPECT_NEAR(dLinearPow(0.475, kJpegSizeModel.a, kJpegSizeModel.b, kJpegSizeModel.c), 0.593429,
              1e-6);

  // One prediction was made, so exactly one percentValue line is printed.
  auto percent = captured_.Starting("percentValue ");
  ASSERT_EQ(percent.size(), 1u);
  EXPECT_THAT(percent[0], StartsWith("percentValue min:0.000000 max:4000.000000 ps:0.593"));
  EXPECT_THAT(percent[0], HasSubstr(" mid:2373.7"));
  EXPECT_THAT(percent[0], HasSubstr(" initMax:4000.000000\n"));
  auto n = captured_.Starting("n: ");
  ASSERT_EQ(n.size(), 1u);
  // The n line reports the too-large size that drove the step, the window 0 to 4000, and the
  // second probe's size 950000.
  EXPECT_THAT(n[0],
              StartsWith("n: 2000000 targetSize: 950000 tolerantSize: 50000 mid,min,max: 2373.7"));
  EXPECT_THAT(n[0], HasSubstr(" 0 4000 rs: 950000\n"));
}

TEST_F(PredictScaleSearchTest, FirstProbeIsNinetyNinePercentTruncated) {
  // 8193 * 0.99 = 8111.07 and 100 * 0.99f = 99.000001 in single precision.
  FakeChangeSize fake;
  fake.size = [](std::int64_t, std::int64_t) { return kT; };
  // The first probe is exactly kT and ends the search; only its dimensions are checked here.
  predictScaleSearch(8193, 100, kT, kD, fake.fn(), PredictWith(kJpegSizeModel)).err.Ignore();
  ASSERT_FALSE(fake.probes.empty());
  EXPECT_EQ(fake.probes[0].w, 8111);
  EXPECT_EQ(fake.probes[0].h, 99);
}

// Sizes proportional to the area: the window is reached and every probe lies in
// the window [min, max] of the step before.
TEST_F(PredictScaleSearchTest, ProbesNarrowTheWindowUntilATolerableSize) {
  // Three full-image sizes, from about 3 to 42 times the target, all scaled by area, so the window
  // must shrink by different amounts.
  for (std::int64_t full : {3'000'000, 10'000'000, 40'000'000}) {
    SCOPED_TRACE(full);
    captured_.Clear();
    FakeChangeSize fake;
    fake.size = [full](std::int64_t w, std::int64_t h) {
      return static_cast<std::int64_t>(static_cast<double>(full) * w * h / (4000.0 * 3000.0));
    };
    auto [bytes, err] =
        predictScaleSearch(4000, 3000, kT, kD, fake.fn(), PredictWith(kJpegSizeModel));
    ASSERT_FALSE(err) << err.text();
    // The search returns only bytes, so the final probe's size is recomputed from the fake.
    const std::int64_t last = fake.size(fake.probes.back().w, fake.probes.back().h);
    EXPECT_LE(std::llabs(last - kT), kD);
    EXPECT_EQ(bytes, "probe " + std::to_string(fake.probes.size()));
    EXPECT_LE(fake.probes.size(), 8u);
    // Replays the window: a too-large probe at w sets hi to w + 1 and a too-small one sets lo to
    // w. Each later width must lie above lo - 1 and below hi; for example, after 2373 is too large
    // the next width must be below 2374.
    double lo = 0, hi = 4000;
    for (std::size_t i = 1; i < fake.probes.size(); ++i) {
      const auto w = static_cast<double>(fake.probes[i].w);
      EXPECT_GT(w, lo - 1);
      EXPECT_LT(w, hi);
      const std::int64_t s = fake.size(fake.probes[i].w, fake.probes[i].h);
      if (s - kT > kD) hi = w + 1;
      if (kT - s > kD) lo = w;
    }
  }
}

// Every size is 5,000,000, so no probe is ever small enough; the bytes returned are the first
// probe's.
TEST_F(PredictScaleSearchTest, AlwaysTooLargeReturnsTheNinetyNinePercentProbe) {
  FakeChangeSize fake;
  fake.size = [](std::int64_t, std::int64_t) { return 5'000'000; };
  auto [bytes, err] =
      predictScaleSearch(4000, 3000, kT, kD, fake.fn(), PredictWith(kJpegSizeModel));
  EXPECT_FALSE(err);
  EXPECT_EQ(bytes, "probe 1");
  // The window closes from above: every later probe is smaller than the one before.
  ASSERT_GE(fake.probes.size(), 3u);
  for (std::size_t i = 1; i < fake.probes.size(); ++i) {
    EXPECT_LT(fake.probes[i].w, fake.probes[i - 1].w);
  }
  // The probe count never exceeds kMaxScaleProbes.
  EXPECT_LE(fake.probes.size(), static_cast<std::size_t>(kMaxScaleProbes));
}

TEST_F(PredictScaleSearchTest, TooSmallThenStepRuleReturnsLargestTooSmallCandidate) {
  // Sizes jump from far too small to far too large around width 2000: the window
  // closes there without a tolerable size.
  FakeChangeSize fake;
  // A step at width 2000: no width gives a tolerable size.
  fake.size = [](std::int64_t w, std::int64_t) { return w < 2000 ? 100'000 : 5'000'000; };
  auto [bytes, err] =
      predictScaleSearch(4000, 3000, kT, kD, fake.fn(), PredictWith(kJpegSizeModel));
  ASSERT_FALSE(err) << err.text();
  // last_small is the 1-based number of the last probe below width 2000, whose bytes the search
  // must return.
  int last_small = 0;
  for (std::size_t i = 0; i < fake.probes.size(); ++i) {
    if (fake.probes[i].w < 2000) last_small = static_cast<int>(i) + 1;
  }
  ASSERT_GT(last_small, 0);
  EXPECT_EQ(bytes, "probe " + std::to_string(last_small));
}

// The 99 percent probe is not too large (below, or within tolerance of, the
// target): the model's argument exceeds 1 and the prediction leaves the window.
// The search stops at once with that probe instead of probing beyond the image.
TEST_F(PredictScaleSearchTest, NinetyNinePercentProbeNotTooLargeEndsTheSearch) {
  // Sizes from 1, through just below tolerance (899,999) and the target, up to the upper edge kT +
  // kD = 1,000,000; each ends the search after one probe.
  for (std::int64_t first : {std::int64_t{1}, kT - kD - 1, kT - 10, kT, kT + kD}) {
    SCOPED_TRACE(first);
    FakeChangeSize fake;
    fake.size = [first](std::int64_t, std::int64_t) { return first; };
    auto [bytes, err] =
        predictScaleSearch(4000, 3000, kT, kD, fake.fn(), PredictWith(kJpegSizeModel));
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(bytes, "probe 1");
    EXPECT_EQ(fake.probes.size(), 1u);
  }
}

// Predictions that are no number or leave the window end the search with the
// held candidate, for every model and without looping.
TEST_F(PredictScaleSearchTest, DegeneratePredictionsEnd) {
  struct Case {
    const char* name;
    PredictScale predict;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each prediction ignores the window and returns a value outside (0, 1), or a NaN.
  const Case cases[] = {
      {"nan", [nan](double) { return nan; }},
      {"one", [](double) { return 1.0; }},
      {"above one", [](double) { return 1.5; }},
      {"negative", [](double) { return -0.5; }},
      {"zero", [](double) { return 0.0; }},
      {"infinite", [](double) { return std::numeric_limits<double>::infinity(); }},
      {"power of a negative fraction", [](double x) { return dLinearPow(x - 2, 1, 0, 0.69); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChangeSize fake;
    fake.size = [](std::int64_t, std::int64_t) { return 5'000'000; };
    // The case's predictor is passed directly in place of a PredictWith model.
    auto [bytes, err] = predictScaleSearch(4000, 3000, kT, kD, fake.fn(), c.predict);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(bytes, "probe 1");
    EXPECT_EQ(fake.probes.size(), 1u);
  }
}

// A size function that defeats the model (a prediction just under 1 whose window
// shrinks by 0.1 percent a probe) still ends, at the probe limit.
TEST_F(PredictScaleSearchTest, ProbeLimitEndsASlowlyClosingWindow) {
  FakeChangeSize fake;
  fake.size = [](std::int64_t, std::int64_t) { return 5'000'000; };
  auto [bytes, err] =
      predictScaleSearch(4000, 3000, kT, kD, fake.fn(), [](double) { return 0.999; });
  EXPECT_FALSE(err);
  EXPECT_EQ(bytes, "probe 1");
  // The search uses exactly kMaxScaleProbes probes.
  EXPECT_EQ(fake.probes.size(), static_cast<std::size_t>(kMaxScaleProbes));
}

TEST_F(PredictScaleSearchTest, ErrorsCarryTheLatestTooLargeSize) {
  struct Case {
    const char* name;
    std::function<std::int64_t(std::int64_t, std::int64_t)> size;
    int failing_probe;
    std::string want;
  };
  const Case cases[] = {
      // The first probe's error has no suffix.
      {"first probe", [](std::int64_t, std::int64_t) { return 2'000'000; }, 1, "boom"},
      // Third probe: the second was too large (1,500,000), so that is the size.
      {"third after too large",
       [](std::int64_t w, std::int64_t) { return w >= 3960 ? 2'000'000 : 1'500'000; }, 3,
       "boom,1500000"},
      // Third probe: the second was too small; the 99 percent probe's size stays.
      {"third after too small",
       [](std::int64_t w, std::int64_t) { return w >= 3960 ? 2'000'000 : 10'000; }, 3,
       "boom,2000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChangeSize fake;
    fake.size = c.size;
    // Captures the case by reference; it lives for the whole loop iteration in which the search
    // runs.
    fake.fail = [&c](int n) { return n == c.failing_probe ? Error::New("boom") : Error(); };
    auto [bytes, err] =
        predictScaleSearch(4000, 3000, kT, kD, fake.fn(), PredictWith(kJpegSizeModel));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.want);
    // No probe is made after the failing one.
    EXPECT_EQ(fake.probes.size(), static_cast<std::size_t>(c.failing_probe));
  }
}

TEST_F(PredictScaleSearchTest, NoCandidateBytesIsNotFoundWithSize) {
  // A probe that reports its size but no bytes (a PNG probe whose tool printed
  // nothing) leaves nothing to hold.
  int calls = 0;
  // Reports a size of 5,000,000 with empty bytes on every call.
  ChangeSize empty = [&calls](std::int64_t, std::int64_t) -> Candidate {
    ++calls;
    return {"", 5'000'000, {}};
  };
  auto [bytes, err] = predictScaleSearch(4000, 3000, kT, kD, empty, PredictWith(kPngSizeModel));
  ASSERT_TRUE(err);
  // The error text is the code name, a comma, then the last too-large size.
  EXPECT_EQ(err.text(), "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND,5000000");
  // The search goes on past the first probe even though no probe yet has bytes.
  EXPECT_GT(calls, 1);
}

TEST_F(PredictScaleSearchTest, ModelsFollowTheirFormula) {
  EXPECT_DOUBLE_EQ(PredictWith(kPngSizeModel)(0.5), std::pow(0.5 / 1.01152825, 0.5963734376201227));
  EXPECT_DOUBLE_EQ(PredictWith(kGifSizeModel)(0.25),
                   std::pow(0.25 / 1.01232135, 0.6466144457391677));
  EXPECT_DOUBLE_EQ(dLinearPow(0.7, 2, 0.1, 0.5), std::sqrt(0.3));
  // A negative base with a fractional exponent yields NaN, not an exception.
  EXPECT_TRUE(std::isnan(dLinearPow(-0.1, 1, 0, 0.69)));
}

// ---- the quality bisection ----

struct FakeEncoder {
  // Maps a quality to the encoded size; the encoder returns that many 'j' bytes, so the result's
  // length equals the size.
  std::function<std::int64_t(int quality)> size;
  std::vector<int> qualities;
  // Calls are counted from 1, so the default 0 never fails.
  int fail_at_call = 0;

  EncodeAtQuality fn() {
    return [this](int q) -> Result<std::string> {
      qualities.push_back(q);
      if (static_cast<int>(qualities.size()) == fail_at_call)
        return {{}, Error::New("exit status 1")};
      return {std::string(static_cast<std::size_t>(size(q)), 'j'), {}};
    };
  }
};

TEST_F(QualityBisectionTest, ProbeSequencesAndResults) {
  struct Case {
    const char* name;
    std::function<std::int64_t(int)> size;
    std::vector<int> want_qualities;
    std::string want_error;  // empty: success
    std::int64_t want_length;
  };
  // For the range 20..100, each probe is the truncated midpoint of the window. Always too large:
  // 60, then 40, 30, 25, and 22.5 truncates to 22; the error carries 2,000,022, the size at 22.
  // Always too small: 60, 80, 90, 95, 97, and the result has 1097 bytes. Hit: 960,000 at 40 is
  // within kD. Mixed: 60 is large, 40 small, 50 and 45 large, 42 small; the last small result, 10
  // bytes, is returned.
  const Case cases[] = {
      {"always too large",
       [](int q) { return 2'000'000 + q; },
       {60, 40, 30, 25, 22},
       "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND,2000022",
       0},
      {"always too small", [](int q) { return 1000 + q; }, {60, 80, 90, 95, 97}, "", 1097},
      {"hit at 40",
       [](int q) { return q > 40 ? 2'000'000 : (q == 40 ? 960'000 : 10); },
       {60, 40},
       "",
       960'000},
      {"small at 40, large above",
       [](int q) { return q > 40 ? 2'000'000 : 10; },
       {60, 40, 50, 45, 42},
       "",
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    captured_.Clear();
    FakeEncoder enc;
    enc.size = c.size;
    auto [bytes, err] = qualityBisection(kT, kD, 20, 100, enc.fn());
    EXPECT_EQ(enc.qualities, c.want_qualities);
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), c.want_length);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), c.want_error);
    }
    // One "n: " trace line is printed per encoder call.
    EXPECT_EQ(captured_.Starting("n: ").size(), c.want_qualities.size());
  }
}

TEST_F(QualityBisectionTest, TraceLinePrintsFloatsShortest) {
  FakeEncoder enc;
  enc.size = [](int) { return 2'000'000; };
  qualityBisection(kT, kD, 20, 100, enc.fn()).err.Ignore();
  auto n = captured_.Starting("n: ");
  ASSERT_EQ(n.size(), 5u);
  // The trace prints the midpoint in shortest form: 60 for the first probe, 22.5 for the fifth,
  // from the window 20 to 25.
  EXPECT_EQ(n[0], "n: 2000000 targetSize: 950000 tolerantSize: 50000 mid,min,max: 60 20 100\n");
  EXPECT_EQ(n[4], "n: 2000000 targetSize: 950000 tolerantSize: 50000 mid,min,max: 22.5 20 25\n");
}

TEST_F(QualityBisectionTest, EncoderErrorGetsSizeOnlyAfterATooLargeResult) {
  FakeEncoder first;
  first.size = [](int) { return 2'000'000; };
  first.fail_at_call = 1;
  // A failure on the first call has no earlier too-large size, so the text has no suffix.
  EXPECT_EQ(qualityBisection(kT, kD, 20, 100, first.fn()).err.text(), "exit status 1");

  FakeEncoder second;
  second.size = [](int) { return 2'000'000; };
  second.fail_at_call = 2;
  // The first call was too large at 2,000,000, so the second call's failure gets that size
  // appended.
  EXPECT_EQ(qualityBisection(kT, kD, 20, 100, second.fn()).err.text(), "exit status 1,2000000");
}

TEST(FormatFloatVTest, ShortestDecimalText) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {4000, "4000"},
      {2373.5, "2373.5"},
      {0.1, "0.1"},
      {1e6, "1e+06"},
      {123456.5, "123456.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.25, "-2.25"},
      {1234567, "1.234567e+06"},
      {2373.7142857142858, "2373.714285714286"},
  };
  // The cases show the shortest digits that round-trip, in exponent form when the decimal exponent
  // is 6 or more (1e+06, 1.234567e+06) or below -4 (1e-05), and fixed form otherwise (123456.5,
  // 0.0001).
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatFloatV(v), want) << v;
}

// ---- the driver ----

// A strategy whose steps are scripted; records what it was asked.
class FakeStrategy : public ICompress {
 public:
  // normal is what tryNormalCompress returns; search is what either search step returns.
  StepResult normal;
  StepResult search;
  // These are mutable because the overridden methods are const yet must record their arguments.
  mutable std::vector<std::string> calls;
  mutable float got_min = 0, got_max = 0;
  mutable std::int64_t got_T = 0, got_D = 0;
  mutable std::string got_input;

  StepResult findBestQuality(const std::string& input, std::int64_t T, std::int64_t D, float min,
                             float max) const override {
    calls.push_back("findBestQuality");
    got_input = input;
    got_T = T;
    got_D = D;
    got_min = min;
    got_max = max;
    return search;
  }
  StepResult findBestSize(const std::string& input, const std::string&, std::int64_t T,
                          std::int64_t D) const override {
    calls.push_back("findBestSize");
    got_input = input;
    got_T = T;
    got_D = D;
    return search;
  }
  StepResult tryNormalCompress(const std::string&, const std::string& output,
                               const SizeSearchOptions*) const override {
    calls.push_back("tryNormalCompress");
    // Acts as a strategy that writes its own output file of normal_file_size bytes when it reports
    // fileWritten.
    if (normal.fileWritten) writeFile(output, std::string(normal_file_size, 'p'), 0666).Ignore();
    return normal;
  }
  std::size_t normal_file_size = 0;
};

class CompressTargetSizeTest : public ::testing::Test {
 protected:
  core::testing::TempDir dir_;
  // Members initialize in declaration order, so dir_ exists before the input file is written into
  // it.
  std::string in_ = dir_.WriteFile("in.jpg", "input");
  std::string out_ = dir_.Join("out.jpg");
  FakeStrategy fake_;
};

TEST_F(CompressTargetSizeTest, ZeroTargetIsRefusedBeforeAnyEncode) {
  auto [bytes, err] = CompressTargetSize(in_, out_, 0, kTargetSizeTolerance, nullptr, fake_);
  // A zero target fails with errorTargetSizeRequired before any strategy call.
  EXPECT_TRUE(err == errorTargetSizeRequired);
  EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(CompressTargetSizeTest, ToleranceWindowDecidesWhetherToSearch) {
  // T = 950,000 and the tolerance 0.05/0.95 give D = 50,000: up to 1,000,000 bytes
  // the normal result is kept, however small.
  struct Case {
    std::size_t normal_size;
    bool searches;
  };
  // 1,000,000 = kT + kD is still kept, 10 bytes is kept because there is no lower bound, and
  // 1,000,001 starts a search.
  for (const Case c : {Case{1'000'000, false}, Case{10, false}, Case{1'000'001, true}}) {
    SCOPED_TRACE(c.normal_size);
    FakeStrategy fake;
    fake.normal = {std::string(c.normal_size, 'n'), false, {}};
    fake.search = {"searched", false, {}};
    auto [bytes, err] = CompressTargetSize(in_, out_, kT, kTargetSizeTolerance, nullptr, fake);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(fake.calls.size(), c.searches ? 2u : 1u);
    // With fileWritten false, the driver writes the returned bytes to the output file.
    EXPECT_EQ(core::testing::ReadFileOrDie(out_), c.searches ? "searched" : fake.normal.bytes);
    if (c.searches) {
      EXPECT_EQ(fake.got_T, kT);
      EXPECT_EQ(fake.got_D, kD);
    }
  }
}

TEST_F(CompressTargetSizeTest, FixedDimensionsSearchTheQualityOnTheOutputFile) {
  // 2,000,000 bytes exceeds the window, so a search follows the normal step.
  fake_.normal = {std::string(2'000'000, 'n'), false, {}};
  fake_.search = {"q", false, {}};
  SizeSearchOptions option{.targetWidth = 100,
                           .targetHeight = 50,
                           .initQuality = 67,
                           .minQuality = 20,
                           .maxQuality = 100};
  auto [bytes, err] = CompressTargetSize(in_, out_, kT, kTargetSizeTolerance, &option, fake_);
  ASSERT_FALSE(err);
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"tryNormalCompress", "findBestQuality"}));
  // With both sides fixed, the quality search reads the normally compressed output, not the input,
  // and gets the quality bounds as floats.
  EXPECT_EQ(fake_.got_input, out_);
  EXPECT_EQ(fake_.got_min, 20.0f);
  EXPECT_EQ(fake_.got_max, 100.0f);

  // Only one fixed side: the scale search on the input.
  FakeStrategy fake;
  fake.normal = fake_.normal;
  fake.search = fake_.search;
  // With only one side fixed, the driver falls back to the scale search on the original input.
  SizeSearchOptions one_side{.targetWidth = 100};
  CompressTargetSize(in_, out_, kT, kTargetSizeTolerance, &one_side, fake).err.Ignore();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"tryNormalCompress", "findBestSize"}));
  EXPECT_EQ(fake.got_input, in_);
}

TEST_F(CompressTargetSizeTest, WrittenNormalResultIsMeasuredOnDisk) {
  // The normal result's bytes are only a short report; the 2,000,000-byte file on disk is what
  // exceeds the window and starts the search.
  fake_.normal = {"a short tool report", true, {}};
  fake_.normal_file_size = 2'000'000;
  fake_.search = {"report", true, {}};
  auto [bytes, err] = CompressTargetSize(in_, out_, kT, kTargetSizeTolerance, nullptr, fake_);
  ASSERT_FALSE(err);
  EXPECT_EQ(fake_.calls.size(), 2u);
  // fileWritten: the strategy's file stays, the report is not written over it.
  EXPECT_EQ(core::testing::ReadFileOrDie(out_).size(), 2'000'000u);
}

TEST_F(CompressTargetSizeTest, FailedSearchDeletesTheOutput) {
  fake_.normal = {"x", true, {}};
  fake_.normal_file_size = 2'000'000;
  // errorWithSize appends ",7" to the code's text.
  fake_.search = {"", true, errorWithSize(errorNoQualityFound, 7)};
  SizeSearchOptions option{.targetWidth = 10, .targetHeight = 10};
  auto [bytes, err] = CompressTargetSize(in_, out_, kT, kTargetSizeTolerance, &option, fake_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "NO_QUALITY_FOUND,7");
  // After a failed search, no output file remains.
  EXPECT_FALSE(std::ifstream(out_).good());
}

TEST_F(CompressTargetSizeTest, NormalCompressionErrorIsReturnedAsIs) {
  Error boom = Error::New("exit status 2|bad");
  fake_.normal = {"", false, boom};
  auto [bytes, err] = CompressTargetSize(in_, out_, kT, kTargetSizeTolerance, nullptr, fake_);
  // The normal step's error comes back unchanged, with no search and no output file.
  EXPECT_TRUE(err == boom);
  EXPECT_EQ(fake_.calls.size(), 1u);
  EXPECT_FALSE(std::ifstream(out_).good());
}

}  // namespace
}  // namespace core::task
