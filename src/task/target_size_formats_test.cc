// The target-size search and the pipeline with the real encoders (build/tools) on
// real pictures from Debian's packages.
#include "task/target_size_formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/global.h"
#include "base/log.h"
#include "img/formats.h"
#include "img/jpg_meta.h"
#include "task/compress_options.h"
#include "task/errors.h"
#include "task/pipeline.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/test_codecs.h"
#include "tiff/io.h"

namespace core::task {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace stdfs = std::filesystem;

// A 4000x3000 phone photograph with EXIF data (big-endian TIFF, no thumbnail).
constexpr char kPhoto[] =
    "/usr/share/forensics-samples/original-files/pic1/IMG_20200827_231612.jpg";
// A 1280x960 progressive camera JPEG with EXIF data.
constexpr char kCameraJpeg[] = "/usr/share/forensics-samples/original-files/pic1/IMG_1054.JPG";
// An 800x600 RGBA PNG.
constexpr char kPng[] = "/usr/share/forensics-samples/original-files/pic2/d-debian.png";

std::int64_t FileSize(const std::string& path) {
  std::error_code ec;
  auto n = stdfs::file_size(path, ec);
  return ec ? -1 : static_cast<std::int64_t>(n);
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

img::ByteVec ExifPayload(const std::string& jpeg_bytes) {
  io::BytesReader reader(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(jpeg_bytes.data()), jpeg_bytes.size()));
  auto [chunks, err] = img::ParseJPGChunksFromReader(reader);
  if (err) return {};
  img::JPGChunkPtr exif = chunks.GetExif();
  return exif ? exif->Data() : img::ByteVec{};
}

// A GIF of w x h with a smooth 64-colour pattern (so that smaller scales give smaller files).
std::string MakeGif(int w, int h) {
  std::vector<std::array<std::uint8_t, 3>> palette;
  for (int i = 0; i < 64; ++i) {
    palette.push_back({static_cast<std::uint8_t>(i * 4), static_cast<std::uint8_t>(255 - i * 4),
                       static_cast<std::uint8_t>((i * 37) & 0xff)});
  }
  img::testcodec::GifFrame frame;
  frame.width = w;
  frame.height = h;
  frame.indices.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  std::uint32_t seed = 7;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      frame.indices[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                    static_cast<std::size_t>(x)] =
          static_cast<std::uint8_t>(((x / 7 + y / 5) + ((seed >> 28) & 3)) % 64);
    }
  }
  auto bytes = img::testcodec::EncodeGif(w, h, palette, {frame});
  return std::string(bytes.begin(), bytes.end());
}

// ---- keeping the chosen candidate of a search whose probes write a file ----

TEST(SearchKeepingFileCandidateTest, OutputHoldsTheChosenCandidate) {
  constexpr std::int64_t kT = 950'000, kD = 50'000;
  struct Case {
    const char* name;
    std::function<std::int64_t(std::int64_t w)> size;
    int failing_probe;  // 0: none
    // Which probe the output must hold at the end: the last one that was too
    // small (-1), the last one (-2), or none because the search failed (0).
    int want;
  };
  const Case cases[] = {
      // Sizes jump over the window: the window closes after a too-large probe,
      // and the last too-small probe must come back.
      {"window closes", [](std::int64_t w) { return w < 2000 ? 100'000 : 5'000'000; }, 0, -1},
      {"within tolerance", [](std::int64_t w) { return w > 2300 ? 2'000'000 : 960'000; }, 0, -2},
      {"always too large", [](std::int64_t) { return 5'000'000; }, 0, -2},
      {"first probe too small", [](std::int64_t) { return 10'000; }, 0, -1},
      {"probe fails", [](std::int64_t w) { return w < 2000 ? 100'000 : 5'000'000; }, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string output = dir.Join("out.png");
    int probes = 0;
    int last_small = 0;
    ChangeSize probe = [&](std::int64_t w, std::int64_t) -> Candidate {
      ++probes;
      if (probes == c.failing_probe) return {{}, 0, Error::New("exit status 1")};
      const std::int64_t rs = c.size(w);
      if (kT - rs > kD) last_small = probes;
      std::ofstream(output, std::ios::binary) << "probe " << probes;
      return {"report", rs, {}};
    };
    std::optional<testing::CapturedLog> quiet(std::in_place);
    auto [bytes, err] = searchKeepingFileCandidate(output, kT, kD, probe, [&](const ChangeSize& p) {
      return predictScaleSearch(4000, 3000, kT, kD, p, PredictWith(kPngSizeModel));
    });
    quiet.reset();
    EXPECT_FALSE(stdfs::exists(output + ".held"));
    if (c.want == 0) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    const int want = c.want == -1 ? last_small : probes;
    ASSERT_GT(want, 0);
    EXPECT_EQ(testing::ReadFileOrDie(output), "probe " + std::to_string(want));
  }
}

class RealEncodersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    global::BinDir = testing::BinaryDir() + "/tools";
    ASSERT_TRUE(stdfs::exists(global::BinDir + "/cjpeg-mod")) << "build the tools first";
  }

  std::string Copy(const char* from, const std::string& name) {
    const std::string to = dir_.Join(name);
    stdfs::copy_file(from, to);
    return to;
  }

  testing::TempDir dir_;
  testing::CapturedLog log_;
};

TEST_F(RealEncodersTest, ResizeKeepsTheExifSegment) {
  const std::string in = Copy(kCameraJpeg, "in.jpg");
  const std::string out = dir_.Join("small.jpg");
  auto [bytes, err] = jpgResizePreserveExif(in, out, 320, 240);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(testing::ReadFileOrDie(out), bytes);
  const img::Dimensions dims = img::GetDimensions(out);
  EXPECT_EQ(dims.width, 320);
  EXPECT_EQ(dims.height, 240);
  const img::ByteVec exif = ExifPayload(bytes);
  ASSERT_FALSE(exif.empty());
  EXPECT_EQ(exif, ExifPayload(testing::ReadFileOrDie(in)));

  // An empty output writes nothing; a PNG is not something the re-encoder opens.
  auto [mem, mem_err] = jpgResizePreserveExif(in, "", 100, 75);
  EXPECT_FALSE(mem_err);
  EXPECT_FALSE(mem.empty());
  auto [png_bytes, png_err] =
      jpgResizePreserveExif(Copy(kPng, "x.png"), dir_.Join("no.jpg"), 10, 10);
  ASSERT_TRUE(png_err);
  EXPECT_THAT(png_err.text(), HasSubstr("Epeg could not open image"));
  EXPECT_FALSE(stdfs::exists(dir_.Join("no.jpg")));
}

TEST_F(RealEncodersTest, JpegProbeFileIsRemovedAfterEachProbe) {
  const std::string in = Copy(kCameraJpeg, "x.jpg");
  ChangeSize probe = jpgChangeSize(in);
  Candidate c = probe(640, 480);
  ASSERT_FALSE(c.err) << c.err.text();
  EXPECT_EQ(c.rs, static_cast<std::int64_t>(c.bytes.size()));
  EXPECT_FALSE(stdfs::exists(in + "try.jpg"));
  const std::string written = dir_.WriteFile("probe.jpg", c.bytes);
  EXPECT_EQ(img::GetDimensions(written).width, 640);
  // Smaller probes give smaller files: what the search relies on.
  EXPECT_LT(probe(320, 240).rs, c.rs);
  EXPECT_THAT(Names(dir_.path()), UnorderedElementsAre("x.jpg", "probe.jpg"));
}

// Requests for a share of the file's own size land in the window [0.9, 1.0] x
// requested size, or below it when the window closed between two probes. A normal
// compression that already fits is taken as it is, without a probe.
TEST_F(RealEncodersTest, ScaleSearchReachesTheTarget) {
  struct Case {
    const char* file;
    const char* name;
    double share;
    bool searches;
  };
  const Case cases[] = {
      // cjpeg at quality 67 alone gives about 16 percent of this photo.
      {kPhoto, "photo.jpg", 0.25, false},
      {kPhoto, "photo10.jpg", 0.10, true},
      {kCameraJpeg, "camera.jpg", 0.10, true},
      {kPng, "d.png", 0.25, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    const std::string in = Copy(c.file, c.name);
    const std::string out = dir_.Join(std::string("out-") + c.name);
    const auto requested = static_cast<std::uint64_t>(static_cast<double>(FileSize(in)) * c.share);
    const bool png = filepath::Ext(c.name) == ".png";
    SizeSearchOptions option;
    Error err =
        png ? PngToTargetSize(in, out, ScaledTargetSize(requested), kTargetSizeTolerance, option)
            : JpegToTargetSize(in, out, ScaledTargetSize(requested), kTargetSizeTolerance, option);
    ASSERT_FALSE(err) << err.text();
    const std::int64_t size = FileSize(out);
    EXPECT_LE(size, static_cast<std::int64_t>(requested));
    EXPECT_GT(size, 0);
    EXPECT_FALSE(stdfs::exists(in + "try.jpg"));
    const bool searched = !log_.Starting("percentValue ").empty();
    EXPECT_EQ(searched, c.searches);
    const img::Dimensions before = img::GetDimensions(in);
    const img::Dimensions after = img::GetDimensions(out);
    if (c.searches) {
      EXPECT_LT(after.width, before.width);
    } else {
      EXPECT_EQ(after.width, before.width);
    }
    if (!png) {
      EXPECT_EQ(ExifPayload(testing::ReadFileOrDie(out)).empty(),
                ExifPayload(testing::ReadFileOrDie(in)).empty());
    }
  }
}

TEST_F(RealEncodersTest, GifScaleSearch) {
  const std::string in = dir_.WriteFile("a.gif", MakeGif(600, 400));
  const std::string out = dir_.Join("out.gif");
  const auto requested = static_cast<std::uint64_t>(FileSize(in) / 4);
  Error err = GifToTargetSize(in, out, ScaledTargetSize(requested), kTargetSizeTolerance, {});
  ASSERT_FALSE(err) << err.text();
  EXPECT_LE(FileSize(out), static_cast<std::int64_t>(requested));
  EXPECT_LT(img::GetDimensions(out).width, 600);
}

TEST_F(RealEncodersTest, FixedDimensionsSearchTheJpegQuality) {
  const std::string in = Copy(kCameraJpeg, "in.jpg");
  const std::string out = dir_.Join("out.jpg");
  SizeSearchOptions option{.targetWidth = 640,
                           .targetHeight = 480,
                           .initQuality = 67,
                           .minQuality = 20,
                           .maxQuality = 100};
  // Far above what 640x480 needs: the normal result is taken, no quality probe runs.
  ASSERT_FALSE(JpegToTargetSize(in, out, 5'000'000, kTargetSizeTolerance, option));
  const std::int64_t normal = FileSize(out);
  EXPECT_EQ(img::GetDimensions(out).width, 640);
  for (const std::string& line : log_.lines()) EXPECT_NE(line.rfind("n: ", 0), 0u) << line;

  // Half of that: the quality bisection finds a smaller result at the same size.
  Error err = JpegToTargetSize(in, out, normal / 2, kTargetSizeTolerance, option);
  if (err) {
    EXPECT_THAT(err.text(), HasSubstr("TARGET_SIZE_BINARY_SEARCH_NOT_FOUND,"));
    EXPECT_FALSE(stdfs::exists(out));
  } else {
    EXPECT_LT(FileSize(out), normal);
    EXPECT_EQ(img::GetDimensions(out).height, 480);
  }
  // A hundred bytes are out of reach even at the lowest quality tried.
  Error tiny = JpegToTargetSize(in, out, 100, kTargetSizeTolerance, option);
  ASSERT_TRUE(tiny);
  EXPECT_THAT(tiny.text(), HasSubstr("TARGET_SIZE_BINARY_SEARCH_NOT_FOUND,"));
  EXPECT_FALSE(stdfs::exists(out));
}

TEST_F(RealEncodersTest, PngWithFixedDimensionsTooLargeHasNoQualityToLower) {
  const std::string in = Copy(kPng, "in.png");
  const std::string out = dir_.Join("out.png");
  SizeSearchOptions option{.targetWidth = 400, .targetHeight = 300};
  Error err = PngToTargetSize(in, out, 100, kTargetSizeTolerance, option);
  EXPECT_TRUE(err == errorNoQualityFound);
  EXPECT_FALSE(stdfs::exists(out));
}

// ---- the pipeline with the real routes ----

TEST_F(RealEncodersTest, PipelineTargetSizeOfOneByteIsRefused) {
  const std::string in = Copy(kCameraJpeg, "a.png");  // JPEG bytes under a PNG name
  stdfs::create_directories(dir_.Join("q"));
  const std::string out = dir_.Join("q/a.png");
  CompressOptions options;
  options.targetSize = 1;
  Error err = doCompress("jpg", "", in, out, &options);
  EXPECT_TRUE(err == errorTargetSizeRequired);
  EXPECT_EQ(FileSize(in), FileSize(kCameraJpeg));
  EXPECT_THAT(Names(dir_.Join("q")), IsEmpty());
}

TEST_F(RealEncodersTest, PipelinePlainAndTargetSizeRoutes) {
  stdfs::create_directories(dir_.Join("q"));
  const std::string in = Copy(kCameraJpeg, "a.jpg");
  ASSERT_FALSE(doCompress("jpg", "", in, dir_.Join("q/a.jpg"), nullptr));
  EXPECT_GT(FileSize(dir_.Join("q/a.jpg")), 0);
  EXPECT_EQ(FileSize(in), FileSize(kCameraJpeg));

  // A target size with a WebP conversion keeps the JPEG format.
  CompressOptions options;
  options.targetSize = static_cast<std::uint64_t>(FileSize(in) / 5);
  options.format = "webp_lossy";
  ASSERT_FALSE(doCompress("jpg", options.format, in, dir_.Join("q/a.jpg.webp"), &options));
  auto [format, err] = img::DetectFileFormat(dir_.Join("q/a.jpg.webp"));
  EXPECT_EQ(format, "jpg");
  EXPECT_LE(FileSize(dir_.Join("q/a.jpg.webp")), FileSize(in) / 5);

  // Without a target size the conversion runs.
  CompressOptions webp;
  webp.format = "webp_lossy";
  ASSERT_FALSE(doCompress("jpg", webp.format, in, dir_.Join("q/b.webp"), &webp));
  EXPECT_EQ(testing::ReadFileOrDie(dir_.Join("q/b.webp")).substr(0, 4), "RIFF");

  // Only the results are left: no ".out" files, no probe files.
  EXPECT_THAT(Names(dir_.path()), UnorderedElementsAre("a.jpg", "q"));
  EXPECT_THAT(Names(dir_.Join("q")), UnorderedElementsAre("a.jpg", "a.jpg.webp", "b.webp"));
}

TEST_F(RealEncodersTest, CompressSyncPng) {
  const std::string in = Copy(kPng, "d.png");
  stdfs::create_directories(dir_.Join("q"));
  CompressOptions options;
  options.output_dir = dir_.Join("q");
  CompressSyncResult r = CompressSync(in, &options);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.outputPath, dir_.Join("q/d.png"));
  EXPECT_EQ(r.format, "png");
  EXPECT_EQ(r.compressedSize, FileSize(r.outputPath));
  EXPECT_LT(r.compressedSize, FileSize(in));
}

}  // namespace
}  // namespace core::task
