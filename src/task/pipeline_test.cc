/*
 * Tests the compression pipeline's route choice, target-size scaling, doCompress, cp and
 * CompressSync, using fake routes, a fake tool runner and a fault-injecting file system.
 * FakeRoutes stands in for every route. It records each call and writes a short marker result, or
 * half a file plus an error, so tests can check which route ran, with which paths and options, and
 * what was left on disk. The file builders make minimal JPEG, PNG and GIF files of a chosen size,
 * because the pipeline refuses damaged structure before routing. RealRouteFaultTest runs the real
 * routes through FaultInjectingFileSystem with an injected tool runner. It checks that the input
 * is unchanged, that an older output survives a failure, and that no temporary file remains.
 */
#include "task/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_system.h"
#include "base/filepath.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "base/subprocess.h"
#include "img/compress.h"
#include "img/formats.h"
#include "task/compress_options.h"
#include "task/errors.h"
#include "task/file_copy.h"
#include "testing/base/fault_file_system.h"
#include "testing/log_capture.h"
#include "testing/structure_fixtures.h"
#include "testing/temp_dir.h"
#include "testing/test_codecs.h"
#include "testing/test_images.h"

namespace core::task {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
namespace stdfs = std::filesystem;

// The smallest files whose structure is whole (the pipeline refuses damaged
// ones before a route runs), `pad` bytes larger in a comment, a text chunk or a
// comment extension.
std::string JpegFile(std::size_t pad) {
  std::string f("\xFF\xD8", 2);
  if (pad > 0) {
    // The comment segment's two-byte big-endian length counts itself plus `pad`: for pad 64 the
    // bytes are 0x00 and 0x42 (66). With pad 0 no segment is written.
    f += std::string("\xFF\xFE") + static_cast<char>((pad + 2) >> 8) +
         static_cast<char>((pad + 2) & 0xFF) + std::string(pad, '.');
  }
  return f + std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00\x12\x34\xFF\xD9", 14);
}

std::string PngFile(std::size_t pad) {
  // Builds a chunk through the fixture helper, which supplies its framing, and turns the bytes
  // back into a std::string so it can be appended.
  auto chunk = [](const char* type, const std::string& data) {
    const auto c = img::fixture::PngChunk(type, {data.begin(), data.end()});
    return std::string(c.begin(), c.end());
  };
  std::string f("\x89PNG\r\n\x1a\n", 8);
  f += chunk("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13));
  // The text chunk carries a one-letter keyword, a NUL separator and `pad` filler bytes, so its
  // data is pad + 2 bytes long.
  if (pad > 0) f += chunk("tEXt", "c" + std::string(1, '\0') + std::string(pad, '.'));
  return f + chunk("IEND", "");
}

std::string GifFile(std::size_t pad) {
  std::string f("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13);
  // The comment extension holds one sub-block whose length is the single byte `pad` cast to char,
  // followed by a zero terminator; callers here pass at most 64.
  if (pad > 0)
    f += "\x21\xFE" + std::string(1, static_cast<char>(pad)) + std::string(pad, '.') + '\0';
  return f + "\x3B";
}

// A whole file of the detected format name ("jpg", "png", "gif").
std::string WholeFile(std::string_view format) {
  // Anything other than png or gif, including an empty name, gets a JPEG.
  if (format == "png") return PngFile(0);
  if (format == "gif") return GifFile(0);
  return JpegFile(0);
}

// Built once at static initialisation; tests compare inputs against these to show the pipeline
// never changed them.
const std::string kJpegBytes = JpegFile(0);
const std::string kPngBytes = PngFile(0);
const std::string kGifBytes = GifFile(0);
// Used only where the pipeline must refuse the file, so its body need not be a valid bitmap.
constexpr char kBmpBytes[] = "BM bmp body";

void WriteTo(const std::string& path, const std::string& bytes) {
  // Opens in binary mode with truncation, so a shorter write fully replaces older content; write
  // errors are not checked.
  std::ofstream(path, std::ios::binary) << bytes;
}

// One call of a fake route.
struct Call {
  // Route label, formatted for CompressWebp and Tuned so that the mode and quality show in one
  // string.
  std::string route;
  std::string in;
  std::string out;
  // Left at 0 for the plain routes; the target-size routes store the int64 they receive, which
  // tests compare with ScaledTargetSize of the requested size.
  std::int64_t T = 0;
  double tolerance = 0;
  SizeSearchOptions option;
  // True when the input path existed at the moment the route was called, which shows the pipeline
  // handed over a real file.
  bool input_was_at_tmp = false;
};

// Routes that record their calls and write "<route> result" to the output, or
// write half a file and fail when `fail` is set.
class FakeRoutes {
 public:
  // Each call builds fresh callables that capture `this`, so the FakeRoutes object must outlive
  // every Routes it returns.
  Routes routes() {
    Routes r;
    // Both factories capture the literal's pointer, which has static storage, so the returned
    // lambdas stay valid.
    auto target = [this](const char* name) {
      return [this, name](const std::string& in, const std::string& out, std::int64_t T,
                          double tolerance, const SizeSearchOptions& option) {
        return record({name, in, out, T, tolerance, option});
      };
    };
    auto plain = [this](const char* name) {
      return [this, name](const std::string& in, const std::string& out) {
        return record({name, in, out});
      };
    };
    r.JpegToTargetSize = target("JpegToTargetSize");
    r.PngToTargetSize = target("PngToTargetSize");
    r.GifToTargetSize = target("GifToTargetSize");
    r.CompressWebp = [this](const std::string& in, const std::string& out, bool lossless) {
      return record({lossless ? "CompressWebp lossless" : "CompressWebp lossy", in, out});
    };
    r.Gifsicle = plain("Gifsicle");
    r.Cjpeg = plain("Cjpeg");
    r.Pngquant = plain("Pngquant");
    // The route is printed as its integer value, so tests build the expected label with the same
    // Sprintf of static_cast<int>(Route::...).
    r.Tuned = [this](Route route, const std::string& in, const std::string& out, int quality,
                     bool lossless) {
      return record(
          {Sprintf("Tuned %v q%v%s", static_cast<int>(route), quality, lossless ? " lossless" : ""),
           in, out});
    };
    return r;
  }

  std::vector<Call> calls;
  // A set error makes every route fail after writing "half", which lets tests check that the
  // pipeline removes the partial temporary.
  Error fail;
  // What a successful route writes; empty: "<route> result".
  std::string output;
  // Runs inside the route.
  std::function<void()> during = [] {};

 private:
  Error record(Call call) {
    // Checked before anything else, so the record reflects the state the route saw.
    call.input_was_at_tmp = stdfs::exists(call.in);
    calls.push_back(call);
    // Runs after recording but before the output is written, so a hook sees the call in `calls`
    // and no output yet.
    during();
    if (fail) {
      WriteTo(call.out, "half");
      return fail;
    }
    // An empty `output` falls back to the label, e.g. "Cjpeg result"; tests that need a result of
    // a given size set `output`.
    WriteTo(call.out, output.empty() ? call.route + " result" : output);
    return {};
  }
};

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  // Sorted so that ElementsAre comparisons do not depend on directory iteration order.
  std::sort(names.begin(), names.end());
  return names;
}

// The defaults give no target size, no conversion and no dimensions, which is the plain
// compression mode.
CompressOptions Options(std::uint64_t targetSize = 0, std::string format = "", std::uint64_t w = 0,
                        std::uint64_t h = 0) {
  CompressOptions o;
  o.targetSize = targetSize;
  o.format = format;
  o.targetWidth = w;
  o.targetHeight = h;
  return o;
}

// ---- routing ----

TEST(ChooseRouteTest, Table) {
  // With a nonzero target, the detected format alone decides and `to` is ignored. With target 0,
  // only the exact lowercase webp_lossy or webp_lossless convert, whatever the format, and other
  // non-empty values are refused. An empty `to` picks the per-format tool.
  struct Row {
    std::uint64_t target;
    const char* to;
    const char* format;
    Route want;
  };
  const Row rows[] = {
      {1000, "", "jpg", Route::kJpegToTargetSize},
      {1000, "webp_lossy", "jpg", Route::kJpegToTargetSize},  // the conversion is not consulted
      {1000, "nonsense", "png", Route::kPngToTargetSize},
      {1, "", "gif", Route::kGifToTargetSize},
      {1000, "", "bmp", Route::kFormatNotSupported},
      {1000, "webp_lossy", "", Route::kFormatNotSupported},
      {0, "webp_lossless", "jpg", Route::kWebpLossless},
      {0, "webp_lossless", "bmp", Route::kWebpLossless},  // the adapter looks at the content
      {0, "webp_lossy", "gif", Route::kWebpLossy},
      {0, "webp", "jpg", Route::kFormatNotSupported},
      {0, "png", "png", Route::kFormatNotSupported},
      {0, "jpg", "jpg", Route::kFormatNotSupported},
      {0, "gif", "gif", Route::kFormatNotSupported},
      {0, "WEBP_LOSSY", "jpg", Route::kFormatNotSupported},
      {0, "", "gif", Route::kGifsicle},
      {0, "", "jpg", Route::kCjpeg},
      {0, "", "png", Route::kPngquant},
      {0, "", "bmp", Route::kFormatNotSupported},
      {0, "", "", Route::kFormatNotSupported},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ChooseRoute(r.format, r.to, r.target), r.want)
        << "target " << r.target << " to " << r.to << " format " << r.format;
  }
}

TEST(ScaledTargetSizeTest, NinetyFivePercentTruncatedAndSaturated) {
  EXPECT_EQ(ScaledTargetSize(1'000'000), 950'000);
  // Truncation, not rounding: 1 gives 0.95, which is stored as 0.
  EXPECT_EQ(ScaledTargetSize(1), 0);
  EXPECT_EQ(ScaledTargetSize(21), 19);  // 19.95
  // The largest uint64 would exceed int64 after scaling, so the result saturates to the int64
  // maximum.
  EXPECT_EQ(ScaledTargetSize(~std::uint64_t{0}), std::numeric_limits<std::int64_t>::max());
  // The tolerance wins back the removed 5%: 950,000 × tolerance truncates to 50,000, the
  // difference from 1,000,000.
  EXPECT_EQ(static_cast<std::int64_t>(950'000 * kTargetSizeTolerance), 50'000);
}

// ---- doCompress ----

class DoCompressTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory with input folder p and output folder q; the
  // captured log lets tests check the lines the pipeline prints.
  testing::TempDir dir_;
  std::string in_dir_ = dir_.Join("p");
  std::string out_dir_ = dir_.Join("q");
  FakeRoutes fake_;
  core::testing::CapturedLog captured_;

  void SetUp() override {
    stdfs::create_directories(in_dir_);
    stdfs::create_directories(out_dir_);
  }

  Error Run(std::string_view format, std::string_view to, const std::string& in,
            const std::string& out, const CompressOptions* option) {
    // Always uses the real file system and fresh fake routes; tests that inject faults call
    // doCompress directly.
    return doCompress(format, to, in, out, option, fake_.routes(), RealFileSystem());
  }
};

// The route reads the input's own path and writes a hidden temporary file
// beside the output, whatever the input's name (a JPEG named a.png, a name
// without an extension); then only the input and the result are there.
TEST_F(DoCompressTest, RouteReadsTheInputAndWritesAHiddenTemporary) {
  for (const char* name : {"a.png", "photo"}) {
    SCOPED_TRACE(name);
    // Each pass starts with cleared calls and removed directories, so the second name is checked
    // without leftovers from the first; doCompress recreates the output folder itself.
    fake_.calls.clear();
    stdfs::remove_all(in_dir_);
    stdfs::remove_all(out_dir_);
    const std::string in = dir_.WriteFile(std::string("p/") + name, kJpegBytes);
    const std::string out = filepath::Join(out_dir_, name);
    ASSERT_FALSE(Run("jpg", "", in, out, nullptr));

    ASSERT_EQ(fake_.calls.size(), 1u);
    const Call& c = fake_.calls[0];
    EXPECT_EQ(c.route, "Cjpeg");
    EXPECT_EQ(c.in, in);
    EXPECT_TRUE(c.input_was_at_tmp);  // the input was where the route was told
    EXPECT_EQ(filepath::Dir(c.out), out_dir_);
    // The temporary name is a dot-prefixed core-tmp stem followed by 16 hex digits.
    EXPECT_THAT(filepath::Base(c.out), MatchesRegex("\\.core-tmp-[0-9a-f]{16}"));
    EXPECT_TRUE(IsTemporaryName(filepath::Base(c.out)));

    EXPECT_EQ(testing::ReadFileOrDie(in), kJpegBytes);
    EXPECT_EQ(testing::ReadFileOrDie(out), "Cjpeg result");
    // After success the temporary is gone, and each directory holds exactly its one file.
    EXPECT_THAT(ListDir(in_dir_), ElementsAre(name));
    EXPECT_THAT(ListDir(out_dir_), ElementsAre(name));
  }
}

TEST_F(DoCompressTest, FailingRouteLeavesNoOutFileAndTheInputInPlace) {
  const std::string in = dir_.WriteFile("p/a.jpg", kJpegBytes);
  const std::string out = filepath::Join(out_dir_, "a.jpg");
  // The text is arbitrary; the pipeline must return this same error unchanged.
  fake_.fail = Error::New("exit status 1|Corrupt");
  Error err = Run("jpg", "", in, out, nullptr);
  EXPECT_TRUE(err == fake_.fail);
  EXPECT_THAT(ListDir(in_dir_), ElementsAre("a.jpg"));
  EXPECT_EQ(testing::ReadFileOrDie(in), kJpegBytes);
  // The fake wrote "half" to the temporary before failing; the empty folder shows it was removed
  // and no output was created.
  EXPECT_THAT(ListDir(out_dir_), IsEmpty());
}

TEST_F(DoCompressTest, ConversionTargetsWithoutTargetSize) {
  struct Case {
    const char* format;
    const char* want_route;  // empty: FORMAT_NOT_SUPPORTED, no route runs
  };
  const Case cases[] = {
      {"", "Cjpeg"},
      {"webp_lossy", "CompressWebp lossy"},
      {"webp_lossless", "CompressWebp lossless"},
      {"png", ""},
      {"jpg", ""},
      {"gif", ""},
      {"webp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    fake_.calls.clear();
    const std::string in = dir_.WriteFile("p/a.jpg", kJpegBytes);
    const std::string out = filepath::Join(out_dir_, "a.jpg");
    // Removed each pass, so a refused case can show an empty output folder.
    stdfs::remove(out);
    CompressOptions options = Options(0, c.format);
    Error err = Run("jpg", options.format, in, out, &options);
    EXPECT_THAT(ListDir(in_dir_), ElementsAre("a.jpg"));
    if (*c.want_route == '\0') {
      EXPECT_TRUE(err == errorFormatNotSupported);
      EXPECT_THAT(fake_.calls, IsEmpty());
      EXPECT_THAT(ListDir(out_dir_), IsEmpty());
    } else {
      EXPECT_FALSE(err);
      ASSERT_EQ(fake_.calls.size(), 1u);
      EXPECT_EQ(fake_.calls[0].route, c.want_route);
      EXPECT_EQ(testing::ReadFileOrDie(out), std::string(c.want_route) + " result");
    }
  }
}

// Quality and lossless send the plain routes through Tuned; the target-size
// search keeps its own qualities; contradictions are refused before anything moves.
TEST_F(DoCompressTest, QualityAndLosslessModes) {
  struct Case {
    const char* name;
    const char* format;  // detected
    const char* to;
    std::uint64_t targetSize;
    std::uint32_t quality;
    bool lossless;
    const char* want_route;  // empty: refused with an error containing want_error
    const char* want_error;
  };
  // Expected labels follow the fake Tuned format: route number, then q and the quality, then "
  // lossless" when set; lossless cases carry quality 0.
  const std::string cjpeg = Sprintf("Tuned %v", static_cast<int>(Route::kCjpeg));
  const std::string png = Sprintf("Tuned %v", static_cast<int>(Route::kPngquant));
  const std::string gif = Sprintf("Tuned %v", static_cast<int>(Route::kGifsicle));
  const std::string lossy = Sprintf("Tuned %v", static_cast<int>(Route::kWebpLossy));
  const std::string webpLossless = Sprintf("Tuned %v", static_cast<int>(Route::kWebpLossless));
  // Kept in a named array, so the c_str pointers stored in cases stay valid for the whole loop.
  const std::string routes[] = {cjpeg + " q80", png + " q0 lossless",          gif + " q0 lossless",
                                lossy + " q55", webpLossless + " q0 lossless", cjpeg + " q100"};
  const Case cases[] = {
      {"jpeg quality", "jpg", "", 0, 80, false, routes[0].c_str(), ""},
      {"png lossless", "png", "", 0, 0, true, routes[1].c_str(), ""},
      {"gif lossless", "gif", "", 0, 0, true, routes[2].c_str(), ""},
      {"webp lossy quality", "jpg", "webp_lossy", 0, 55, false, routes[3].c_str(), ""},
      {"webp lossless", "png", "webp_lossless", 0, 0, true, routes[4].c_str(), ""},
      {"highest quality", "jpg", "", 0, 100, false, routes[5].c_str(), ""},
      {"no mode: as before", "jpg", "", 0, 0, false, "Cjpeg", ""},
      {"search ignores quality", "jpg", "", 5000, 30, false, "JpegToTargetSize", ""},
      {"lossless with a size", "png", "", 5000, 0, true, "",
       "lossless cannot be combined with a target size"},
      {"lossless webp_lossy", "jpg", "webp_lossy", 0, 0, true, "", "webp_lossy"},
      {"quality too high", "jpg", "", 0, 101, false, "", "quality 101 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.calls.clear();
    // The input holds a whole file of the detected format, since the pipeline checks structure
    // before any route runs.
    const std::string in = dir_.WriteFile("p/a.img", WholeFile(c.format));
    const std::string out = filepath::Join(out_dir_, "a.img");
    stdfs::remove(out);
    CompressOptions options = Options(c.targetSize, c.to);
    options.quality = c.quality;
    options.lossless = c.lossless;
    Error err = Run(c.format, c.to, in, out, &options);
    EXPECT_EQ(testing::ReadFileOrDie(in), WholeFile(c.format));
    EXPECT_THAT(ListDir(in_dir_), ElementsAre("a.img"));
    if (*c.want_route == '\0') {
      // Refusals are matched by substring, because the message names the offending option or
      // value.
      EXPECT_THAT(err.text(), HasSubstr(c.want_error));
      EXPECT_THAT(fake_.calls, IsEmpty());
      EXPECT_THAT(ListDir(out_dir_), IsEmpty());
    } else {
      EXPECT_FALSE(err) << err.text();
      ASSERT_EQ(fake_.calls.size(), 1u);
      EXPECT_EQ(fake_.calls[0].route, c.want_route);
    }
  }
  // The modes show in the log line only when set.
  EXPECT_TRUE(captured_.Contains("doCompress Option: quality: 80"));
  // Each line comes from one case above; the targetSize 5000 line shows that quality 30 is still
  // logged although the search route is chosen.
  EXPECT_TRUE(captured_.Contains("doCompress Option: lossless: true"));
  EXPECT_TRUE(captured_.Contains("doCompress Option: targetSize: 5000 quality: 30"));
}

TEST_F(DoCompressTest, MissingOutputFolderIsCreated) {
  const std::string in = dir_.WriteFile("p/a.jpg", kJpegBytes);
  const std::string out = dir_.Join("r/s/a.jpg");
  // Neither r nor r/s exists beforehand; doCompress creates both levels.
  ASSERT_FALSE(Run("jpg", "", in, out, nullptr));
  EXPECT_EQ(testing::ReadFileOrDie(out), "Cjpeg result");
  EXPECT_THAT(ListDir(dir_.Join("r/s")), ElementsAre("a.jpg"));
}

TEST_F(DoCompressTest, DimensionsWithoutTargetSizeAreIgnored) {
  const std::string in = dir_.WriteFile("p/a.jpg", kJpegBytes);
  CompressOptions options = Options(0, "", 100, 50);
  // Width and height are set, but with no target size the plain Cjpeg route still runs.
  ASSERT_FALSE(Run("jpg", "", in, filepath::Join(out_dir_, "a.jpg"), &options));
  ASSERT_EQ(fake_.calls.size(), 1u);
  EXPECT_EQ(fake_.calls[0].route, "Cjpeg");
}

TEST_F(DoCompressTest, TargetSizeRoutesGetTheScaledTargetAndTheirOptions) {
  struct Case {
    const char* format;
    const char* want_route;
    std::int64_t want_quality[3];
  };
  // Only the JPEG search gets a quality range, starting at 67 between 20 and 100; the PNG and GIF
  // searches receive zeros.
  const Case cases[] = {
      {"jpg", "JpegToTargetSize", {67, 20, 100}},
      {"png", "PngToTargetSize", {0, 0, 0}},
      {"gif", "GifToTargetSize", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    fake_.calls.clear();
    const std::string in = dir_.WriteFile("p/a.img", WholeFile(c.format));
    // A conversion target with a target size is not consulted.
    CompressOptions options = Options(1'000'000, "webp_lossy", 640, 480);
    ASSERT_FALSE(Run(c.format, options.format, in, filepath::Join(out_dir_, "a.img"), &options));
    ASSERT_EQ(fake_.calls.size(), 1u);
    const Call& call = fake_.calls[0];
    EXPECT_EQ(call.route, c.want_route);
    // 95% of 1,000,000 is 950,000, and the tolerance is 1/19 ≈ 0.0526, so 950,000 × tolerance
    // equals the removed 50,000.
    EXPECT_EQ(call.T, 950'000);
    EXPECT_DOUBLE_EQ(call.tolerance, 0.052631578947368425);
    EXPECT_EQ(call.option.targetWidth, 640);
    EXPECT_EQ(call.option.targetHeight, 480);
    EXPECT_EQ(call.option.initQuality, c.want_quality[0]);
    EXPECT_EQ(call.option.minQuality, c.want_quality[1]);
    EXPECT_EQ(call.option.maxQuality, c.want_quality[2]);
  }
  // A target size does not rescue an unsupported format: BMP is refused and its input is left
  // where it was.
  CompressOptions bmp = Options(1'000'000);
  const std::string in = dir_.WriteFile("p/b.bmp", kBmpBytes);
  EXPECT_TRUE(Run("bmp", "", in, filepath::Join(out_dir_, "b.bmp"), &bmp) ==
              errorFormatNotSupported);
  EXPECT_TRUE(stdfs::exists(in));
}

TEST_F(DoCompressTest, MissingInputFailsAndWritesNothing) {
  // The error names the missing file, and no route is reached.
  Error err =
      Run("jpg", "", filepath::Join(in_dir_, "gone.jpg"), filepath::Join(out_dir_, "x"), nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("gone.jpg"));
  EXPECT_THAT(fake_.calls, IsEmpty());
  EXPECT_THAT(ListDir(out_dir_), IsEmpty());
}

// The input is only read: with every rename and every write of it refused, the
// run works, the route reads the input's own path, and the input is unchanged.
TEST_F(DoCompressTest, InputIsOnlyRead) {
  const std::string in = dir_.WriteFile("p/a.jpg", kJpegBytes);
  const std::string out = filepath::Join(out_dir_, "a.jpg");
  // Each fault is limited to the input path, so writes to the temporary and to the output are
  // unaffected.
  FaultInjectingFileSystem fs(RealFileSystem());
  fs.FailAlways(FsOp::kRename, EACCES, in);
  fs.FailAlways(FsOp::kOpenWrite, EACCES, in);
  fs.FailAlways(FsOp::kRemove, EACCES, in);
  ASSERT_FALSE(doCompress("jpg", "", in, out, nullptr, fake_.routes(), fs));
  ASSERT_EQ(fake_.calls.size(), 1u);
  EXPECT_EQ(fake_.calls[0].in, in);
  EXPECT_EQ(testing::ReadFileOrDie(in), kJpegBytes);
  EXPECT_THAT(ListDir(in_dir_), ElementsAre("a.jpg"));
  EXPECT_EQ(testing::ReadFileOrDie(out), "Cjpeg result");
  EXPECT_THAT(ListDir(out_dir_), ElementsAre("a.jpg"));
}

TEST_F(DoCompressTest, HalfResultIsRemovedWhenARouteThrows) {
  const std::string in = dir_.WriteFile("p/a.jpg", kJpegBytes);
  Routes routes = fake_.routes();
  // Replaces only Cjpeg: it writes a partial output and then throws instead of returning an error.
  routes.Cjpeg = [](const std::string&, const std::string& out) -> Error {
    WriteTo(out, "half");
    throw std::bad_alloc();
  };
  // The exception must pass through doCompress; the empty output folder afterwards shows the
  // partial temporary was removed before the exception reached the test.
  EXPECT_THROW(doCompress("jpg", "", in, filepath::Join(out_dir_, "a.jpg"), nullptr, routes,
                          RealFileSystem())
                   .Ignore(),
               std::bad_alloc);
  EXPECT_THAT(ListDir(in_dir_), ElementsAre("a.jpg"));
  EXPECT_THAT(ListDir(out_dir_), IsEmpty());
}

TEST_F(DoCompressTest, FailedCopyKeepsTheOldOutputWhole) {
  const std::string in = dir_.WriteFile("p/a.jpg", kJpegBytes);
  const std::string out = dir_.WriteFile("q/a.jpg", "previous result");
  FaultInjectingFileSystem fs(RealFileSystem());
  // The copy's data cannot reach the disk (a full disk shows up at the flush).
  fs.FailAlways(FsOp::kSync, ENOSPC);
  Error err = doCompress("jpg", "", in, out, nullptr, fake_.routes(), fs);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("no space left on device"));
  // The old output keeps its content and no temporary remains beside it, so a failed copy leaves
  // no truncated file.
  EXPECT_EQ(testing::ReadFileOrDie(out), "previous result");
  EXPECT_THAT(ListDir(out_dir_), ElementsAre("a.jpg"));
  EXPECT_EQ(testing::ReadFileOrDie(in), kJpegBytes);
  // The pipeline logs an open-error line for the destination, with the path followed by the error
  // text.
  EXPECT_TRUE(captured_.Contains("打开文件 " + out + " 出错: "));
}

TEST_F(DoCompressTest, OutputEqualToInputReplacesTheFile) {
  const std::string in = dir_.WriteFile("p/a.jpg", kJpegBytes);
  // Output and input share one path: the result replaces the input, and no temporary is left in p.
  ASSERT_FALSE(Run("jpg", "", in, in, nullptr));
  EXPECT_EQ(testing::ReadFileOrDie(in), "Cjpeg result");
  EXPECT_THAT(ListDir(in_dir_), ElementsAre("a.jpg"));
}

// Concurrent calls in the same directories keep apart by their random names.
TEST_F(DoCompressTest, ConcurrentCallsInOneDirectory) {
  // 4 threads × 8 files gives 32 inputs, each with a different pad, so every input and every
  // result is distinct.
  constexpr int kThreads = 4;
  constexpr int kFilesPerThread = 8;
  std::vector<std::string> inputs;
  for (int i = 0; i < kThreads * kFilesPerThread; ++i) {
    inputs.push_back(dir_.WriteFile("p/" + std::to_string(i) + ".jpg", JpegFile(i + 1)));
  }
  // Each route copies its input, so a mixed-up temporary name shows in the result.
  Routes routes;
  // Only Cjpeg is set, the one route a JPEG with no options uses.
  routes.Cjpeg = [](const std::string& in, const std::string& out) {
    std::ifstream src(in, std::ios::binary);
    std::ofstream(out, std::ios::binary) << src.rdbuf() << " compressed";
    return Error();
  };
  // One slot per input; each thread writes only its own indices, so no locking is needed.
  std::vector<Error> errors(inputs.size());
  {
    // The jthreads join when this block ends, so every call has finished before the checks below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t * kFilesPerThread; i < (t + 1) * kFilesPerThread; ++i) {
          const std::string out = filepath::Join(out_dir_, std::to_string(i) + ".jpg");
          errors[i] = doCompress("jpg", "", inputs[i], out, nullptr, routes, RealFileSystem());
        }
      });
    }
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_FALSE(errors[i]) << errors[i].text();
    // Each result is compared with its own input plus the suffix, so any swap of temporaries
    // between threads shows as a wrong result.
    EXPECT_EQ(testing::ReadFileOrDie(inputs[i]), JpegFile(i + 1));
    EXPECT_EQ(testing::ReadFileOrDie(filepath::Join(out_dir_, std::to_string(i) + ".jpg")),
              JpegFile(i + 1) + " compressed");
  }
  EXPECT_EQ(ListDir(in_dir_).size(), inputs.size());
  EXPECT_EQ(ListDir(out_dir_).size(), inputs.size());
}

// ---- cp ----

class CpTest : public ::testing::Test {
 protected:
  // Tests call cp directly; the log capture checks the cp line and the open-error line.
  testing::TempDir dir_;
  core::testing::CapturedLog captured_;
};

TEST_F(CpTest, NewFileGets0644AndExistingKeepsItsBits) {
  const std::string a = dir_.WriteFile("a", "new bytes");
  const std::string b = dir_.Join("b");
  // Fixing the umask at 022 makes the expected 0644 for a new file independent of the environment;
  // the old mask is restored after the second copy.
  const mode_t old_mask = umask(022);
  ASSERT_FALSE(cp(a, b));
  EXPECT_EQ(stdfs::status(b).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                stdfs::perms::others_read);
  EXPECT_EQ(testing::ReadFileOrDie(b), "new bytes");
  EXPECT_TRUE(captured_.Contains("cp " + a + " " + b + "\n"));

  const std::string c = dir_.WriteFile("c", "old, longer content");
  // The destination exists with 0600 and longer content; the copy must truncate it and keep those
  // bits.
  stdfs::permissions(c, stdfs::perms::owner_read | stdfs::perms::owner_write);
  ASSERT_FALSE(cp(a, c));
  umask(old_mask);
  EXPECT_EQ(testing::ReadFileOrDie(c), "new bytes");
  EXPECT_EQ(stdfs::status(c).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  // No temporary file is left beside the copies.
  EXPECT_THAT(ListDir(dir_.path()), ElementsAre("a", "b", "c"));
}

TEST_F(CpTest, MissingSourceFailsWithoutTouchingTheDestination) {
  const std::string b = dir_.WriteFile("b", "keep me");
  // The destination already has content; a missing source fails before the destination is opened,
  // so no open-error line is logged.
  Error err = cp(dir_.Join("missing"), b);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("no such file or directory"));
  EXPECT_EQ(testing::ReadFileOrDie(b), "keep me");
  EXPECT_FALSE(captured_.Contains("打开文件"));
}

TEST_F(CpTest, UnwritableDestinationPrintsTheOpenErrorLine) {
  const std::string a = dir_.WriteFile("a", "bytes");
  // A regular file where the destination's directory should be.
  const std::string not_dir = dir_.WriteFile("file", "x");
  // Opening b fails because its parent is a regular file.
  const std::string b = not_dir + "/b";
  Error err = cp(a, b);
  ASSERT_TRUE(err);
  // The logged line ends with the same text the returned error carries.
  EXPECT_TRUE(captured_.Contains("打开文件 " + b + " 出错: " + err.text() + "\n"));
}

// ---- The real routes through a failing file system ----

// Tools that behave like the real ones towards the files without encoding
// anything: pngquant cannot meet its quality range (exit status 99), so the PNG
// route writes the input's bytes to its output itself, and advpng succeeds in
// place; cjpeg prints the JPEG it is given, read as a tool reads it (not through
// the seam under test).
class FakeToolRunner : public ProcessRunner {
 public:
  // Behaviour depends on the tool's base name. pngquant-mod exits 99, and cjpeg-mod prints the
  // file named by its last argument on stdout. Every other tool exits 0 with no output.
  ProcessResult Run(const std::string& path, const std::vector<std::string>& args,
                    const std::string&, const ProcessLimits&) override {
    ProcessResult r;
    r.exited = true;
    const std::string tool = filepath::Base(path);
    r.exit_status = tool == "pngquant-mod" ? 99 : 0;
    if (tool == "cjpeg-mod") {
      std::ifstream in(args.back(), std::ios::binary);
      std::ostringstream bytes;
      // A source that cannot be opened or read makes cjpeg-mod exit with status 1.
      if (!in || !(bytes << in.rdbuf())) r.exit_status = 1;
      r.stdout_bytes = bytes.str();
    }
    return r;
  }
};

// Real pictures, so that the routes that decode (the target-size searches, the
// rescaling) run whole.
std::string SmallPhotoJpeg() {
  // A 96×64 synthetic photo; the search case later expects a result narrower than 96.
  const auto bytes = img::testimg::EncodeJpeg(img::testimg::SyntheticPhoto(96, 64, 3));
  return std::string(bytes.begin(), bytes.end());
}

std::string SmallPng() {
  img::testcodec::PngParams p;
  p.width = 48;
  p.height = 32;
  // Three samples per pixel, each the index truncated to 8 bits, so the 4,608 samples repeat every
  // 256.
  p.color_type = 2;
  for (int i = 0; i < p.width * p.height * 3; ++i)
    p.samples.push_back(static_cast<std::uint8_t>(i));
  const auto bytes = img::testcodec::EncodePng(p);
  return std::string(bytes.begin(), bytes.end());
}

// One route of the pipeline, run on a real picture.
struct RouteCase {
  const char* name;
  const char* ext;  // ".png" or ".jpg"
  std::string (*input)();
  CompressOptions options;
  // The result's size in pixels; 0: the input's.
  int want_w = 0;
  // A negative value, as in the search case, asks only for a result narrower than the input and
  // within the target size.
  int want_h = 0;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

// Names each instantiation after its case, so the names must be unique and valid test identifiers.
std::string PrintRouteCase(const ::testing::TestParamInfo<RouteCase>& info) {
  return info.param.name;
}

// PngPlain expects the input's bytes back, since the fake pngquant always exits 99.
const RouteCase kRouteCases[] = {
    {"PngPlain", ".png", SmallPng, {}},
    {"PngTargetSizeFixedDimensions",
     ".png",
     SmallPng,
     {.targetSize = 1 << 20, .targetWidth = 24, .targetHeight = 16},
     24,
     16},
    {"JpegTargetSizeFixedDimensions",
     ".jpg",
     SmallPhotoJpeg,
     {.targetSize = 1 << 20, .targetWidth = 48, .targetHeight = 32},
     48,
     32},
    // The first result is too large: the search decodes the input for its size
    // and rescales it through the scaled JPEG re-encoder, probe after probe.
    {"JpegTargetSizeSearch", ".jpg", SmallPhotoJpeg, {.targetSize = 1500}, -1, -1},
};

class RealRouteFaultTest : public ::testing::TestWithParam<RouteCase> {
 protected:
  // Installs the fake runner for every tool the routes start; the destructor sets it back to null
  // so no later test reaches the destroyed runner.
  RealRouteFaultTest() { img::SetProcessRunnerForTest(&runner_); }
  ~RealRouteFaultTest() override { img::SetProcessRunnerForTest(nullptr); }

  // The extension decides both the file names and the format passed to doCompress.
  std::string Ext() const { return GetParam().ext; }
  std::string Input() const { return "in/a" + Ext(); }
  std::string Output() const { return "out/a" + Ext(); }

  // Compresses in/a.<ext> into out/a.<ext> (which holds an older result) with the
  // real route on fs_; checks that the original is unchanged byte for byte, that
  // the older result is whole after a failure and that no temporary file is left.
  Error CompressAndCheck() {
    // The older result is written first, so a failed run can be shown to leave it whole.
    const std::string original = GetParam().input();
    const std::string in = dir_.WriteFile(Input(), original);
    const std::string out = dir_.WriteFile(Output(), "older result");
    // RoutesOn builds the real routes over fs_, so the routes' file access and the pipeline's both
    // meet the injected faults.
    const Routes routes = RoutesOn(fs_);
    const std::string format = Ext() == ".png" ? "png" : "jpg";
    Error err = doCompress(format, "", in, out, &GetParam().options, routes, fs_);
    fs_.Heal();
    EXPECT_EQ(testing::ReadFileOrDie(in), original);
    if (err) {
      EXPECT_EQ(testing::ReadFileOrDie(out), "older result");
    }
    EXPECT_THAT(names("in"), ElementsAre("a" + Ext()));
    EXPECT_THAT(names("out"), ElementsAre("a" + Ext()));
    return err;
  }

  std::vector<std::string> names(const std::string& sub) {
    std::vector<std::string> v;
    for (const auto& e : stdfs::directory_iterator(dir_.Join(sub)))
      v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }

  testing::TempDir dir_;
  FakeToolRunner runner_;
  // Wraps the real file system; each test adds its faults before calling CompressAndCheck.
  FaultInjectingFileSystem fs_{RealFileSystem()};
  core::testing::CapturedLog captured_;
};

INSTANTIATE_TEST_SUITE_P(Routes, RealRouteFaultTest, ::testing::ValuesIn(kRouteCases),
                         PrintRouteCase);

TEST_P(RealRouteFaultTest, HealthyRunWritesTheResultThroughTheSeam) {
  Error err = CompressAndCheck();
  ASSERT_FALSE(err) << err.text();
  const std::string result = testing::ReadFileOrDie(dir_.Join(Output()));
  // The result is decoded to check that it is a whole picture of the expected size.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(result.data()), result.size());
  auto [image, derr] = img::DecodeImageBytes(bytes);
  ASSERT_FALSE(derr) << derr.text();
  const RouteCase& c = GetParam();
  if (c.want_w > 0) {
    EXPECT_EQ(image.width, c.want_w);
    EXPECT_EQ(image.height, c.want_h);
  } else if (c.want_w < 0) {
    // Rescaled until it fits.
    EXPECT_LT(image.width, 96);
    // The rescaled result must fit within the requested 1500 bytes.
    EXPECT_LE(result.size(), c.options.targetSize);
  } else {
    EXPECT_EQ(result, c.input());
  }
  EXPECT_GT(fs_.Count(FsOp::kOpenRead), 1);  // the route's read of the input, the copy's read
  EXPECT_GT(fs_.Count(FsOp::kWrite), 1);     // the route's output, the copy
}

TEST_P(RealRouteFaultTest, UnreadableInput) {
  // The fault matches any path containing /in/, so every read-open of the input fails, whether
  // made by a route or by a copy.
  fs_.FailAlways(FsOp::kOpenRead, EACCES, "/in/");
  Error err = CompressAndCheck();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrorKind::kPermission)) << err.text();
  EXPECT_THAT(err.text(), HasSubstr("permission denied"));
}

// The input opens but a read fails part of the way: never taken for a shorter picture.
TEST_P(RealRouteFaultTest, ReadErrorInTheInput) {
  // Every read from the input fails with EIO after opening; the run must still report an error.
  fs_.FailAlways(FsOp::kRead, EIO, "/in/");
  EXPECT_TRUE(CompressAndCheck());
}

TEST_P(RealRouteFaultTest, DiskFullWhileTheRouteWritesItsOutput) {
  // The route's output is the first temporary file written.
  fs_.FailNth(FsOp::kWrite, 1, ENOSPC, ".core-tmp-");
  Error err = CompressAndCheck();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrorKind::kNoSpace)) << err.text();
  EXPECT_THAT(err.text(), HasSubstr("no space left on device"));
}

TEST_P(RealRouteFaultTest, DiskFullWhileTheResultIsCopiedIntoPlace) {
  // Every write to any temporary fails, including the ones made while the result is copied into
  // place.
  fs_.FailAlways(FsOp::kWrite, ENOSPC, ".core-tmp-");
  Error err = CompressAndCheck();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrorKind::kNoSpace)) << err.text();
}

TEST_P(RealRouteFaultTest, RenameOfTheResultIntoPlaceFails) {
  // Only renames involving the output path fail; the older output must stay whole.
  fs_.FailAlways(FsOp::kRename, EACCES, "/" + Output());
  Error err = CompressAndCheck();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrorKind::kPermission)) << err.text();
}

TEST_P(RealRouteFaultTest, InputThatCannotBeRenamedIsStillCompressed) {
  // Renames of the input are refused, yet the run succeeds because the input is only read.
  fs_.FailAlways(FsOp::kRename, EACCES, "/" + Input());
  Error err = CompressAndCheck();
  EXPECT_FALSE(err) << err.text();
}

// ---- CompressSync ----

class CompressSyncTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  FakeRoutes fake_;
  core::testing::CapturedLog captured_;
};

// CompressSync refuses results that are not smaller, and the fake results are
// about 20 bytes: the inputs here are larger than that.

TEST_F(CompressSyncTest, PngIntoAnotherDirectory) {
  // The 64-byte pad keeps the input larger than the fake's 15-byte result, which CompressSync
  // requires.
  const std::string in = dir_.WriteFile("p/a.png", PngFile(64));
  stdfs::create_directories(dir_.Join("q"));
  CompressOptions options;
  // The trailing /./ is not kept: outputPath is the plain q/a.png.
  options.output_dir = dir_.Join("q") + "/./";
  options.format = "webp_lossy";  // not used here: the file keeps its format
  CompressSyncResult r = CompressSync(in, &options, fake_.routes(), RealFileSystem());
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.outputPath, dir_.Join("q/a.png"));
  EXPECT_EQ(r.format, "png");
  // compressedSize is the size of the written result, here the 15 bytes of "Pngquant result".
  EXPECT_EQ(r.compressedSize, static_cast<std::int64_t>(std::string("Pngquant result").size()));
  EXPECT_EQ(testing::ReadFileOrDie(in), PngFile(64));
  ASSERT_EQ(fake_.calls.size(), 1u);
  EXPECT_EQ(fake_.calls[0].route, "Pngquant");
}

TEST_F(CompressSyncTest, OwnOrEmptyOutputDirReplacesTheFileInPlace) {
  // An output_dir equal to the input's folder and an empty one both replace the input in place,
  // with no temporary left.
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty);
    const std::string in = dir_.WriteFile("p/a.gif", GifFile(64));
    CompressOptions options;
    if (!empty) options.output_dir = dir_.Join("p");
    CompressSyncResult r = CompressSync(in, &options, fake_.routes(), RealFileSystem());
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.outputPath, in);
    EXPECT_EQ(r.format, "gif");
    EXPECT_EQ(testing::ReadFileOrDie(in), "Gifsicle result");
    EXPECT_THAT(ListDir(dir_.Join("p")), ElementsAre("a.gif"));
  }
  // Absent options count as empty.
  const std::string in = dir_.WriteFile("p/b.jpg", JpegFile(64));
  // Null options behave like an empty output_dir.
  CompressSyncResult r = CompressSync(in, nullptr, fake_.routes(), RealFileSystem());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.outputPath, in);
}

TEST_F(CompressSyncTest, MissingOutputFolderIsCreatedWithItsParents) {
  const std::string in = dir_.WriteFile("p/a.png", PngFile(64));
  CompressOptions options;
  options.output_dir = dir_.Join("new/deeper");
  CompressSyncResult r = CompressSync(in, &options, fake_.routes(), RealFileSystem());
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.outputPath, dir_.Join("new/deeper/a.png"));
  EXPECT_EQ(testing::ReadFileOrDie(r.outputPath), "Pngquant result");
  EXPECT_THAT(ListDir(dir_.Join("new/deeper")), ElementsAre("a.png"));
}

// A result that is not smaller is written nowhere: not into another folder and
// not over the input.
TEST_F(CompressSyncTest, ResultNotSmallerThanTheInputIsRefused) {
  const std::string input = PngFile(0);
  // Results 6 bytes larger and exactly equal in size are both refused: the result must be strictly
  // smaller.
  for (std::size_t larger : {6, 0}) {
    fake_.output = std::string(input.size() + larger, 'x');
    for (bool elsewhere : {true, false}) {
      SCOPED_TRACE(Sprintf("%v bytes more, elsewhere %v", larger, elsewhere));
      stdfs::remove_all(dir_.Join("p"));
      stdfs::remove_all(dir_.Join("q"));
      const std::string in = dir_.WriteFile("p/a.png", input);
      CompressOptions options;
      // Both a separate folder and the input's own folder are tried.
      options.output_dir = dir_.Join(elsewhere ? "q" : "p");
      CompressSyncResult r = CompressSync(in, &options, fake_.routes(), RealFileSystem());
      EXPECT_TRUE(r.err == ErrorCompressLarger) << r.err.text();
      // A refused result reports size 0 and leaves the input byte for byte as it was.
      EXPECT_EQ(r.compressedSize, 0);
      EXPECT_EQ(testing::ReadFileOrDie(in), input);
      EXPECT_THAT(ListDir(dir_.Join("p")), ElementsAre("a.png"));
      if (elsewhere) {
        EXPECT_THAT(ListDir(dir_.Join("q")), IsEmpty());
      }
    }
  }
}

TEST_F(CompressSyncTest, UnsupportedAndMissingFiles) {
  const std::string bmp = dir_.WriteFile("p/a.bmp", kBmpBytes);
  // BMP is detected and reported as "bmp", but it is refused and gets no output path.
  CompressSyncResult r = CompressSync(bmp, nullptr, fake_.routes(), RealFileSystem());
  EXPECT_TRUE(r.err == errorFormatNotSupported);
  EXPECT_EQ(r.outputPath, "");
  EXPECT_EQ(r.format, "bmp");
  EXPECT_EQ(r.compressedSize, 0);

  CompressSyncResult missing =
      CompressSync(dir_.Join("p/none.png"), nullptr, fake_.routes(), RealFileSystem());
  // A missing input fails before any route runs and has no output path.
  ASSERT_TRUE(missing.err);
  EXPECT_THAT(missing.err.text(), HasSubstr("no such file or directory"));
  EXPECT_EQ(missing.outputPath, "");
  EXPECT_THAT(fake_.calls, IsEmpty());
}

// The output path is known before the route runs, so it is reported even when the route fails; the
// partial result does not reach q.
TEST_F(CompressSyncTest, RouteErrorKeepsTheOutputPath) {
  const std::string in = dir_.WriteFile("p/a.jpg", kJpegBytes);
  stdfs::create_directories(dir_.Join("q"));
  fake_.fail = Error::New("exit status 1");
  CompressOptions options;
  options.output_dir = dir_.Join("q");
  CompressSyncResult r = CompressSync(in, &options, fake_.routes(), RealFileSystem());
  EXPECT_TRUE(r.err == fake_.fail);
  EXPECT_EQ(r.outputPath, dir_.Join("q/a.jpg"));
  EXPECT_EQ(r.format, "jpg");
  EXPECT_EQ(r.compressedSize, 0);
  EXPECT_THAT(ListDir(dir_.Join("q")), IsEmpty());
}

}  // namespace
}  // namespace core::task
