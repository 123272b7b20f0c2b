#include "epeg/epeg_bridge.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <cerrno>
#include <thread>

#include "base/file_system.h"
#include "pixel/resample.h"
#include "testing/base/fault_file_system.h"
#include "testing/temp_dir.h"
#include "testing/test_images.h"

namespace core::epeg {
namespace {

using img::Image;
namespace testimg = img::testimg;

class EpegBridgeTest : public ::testing::Test {
 protected:
  // Writes a synthetic photo of the given size as a JPEG and returns its path.
  std::string WriteJpeg(const std::string& name, int w, int h, testimg::JpegOptions options = {},
                        int channels = 3) {
    const auto bytes = testimg::EncodeJpeg(testimg::SyntheticPhoto(w, h, channels), options);
    EXPECT_FALSE(bytes.empty());
    return dir_.WriteFile(name, std::string(bytes.begin(), bytes.end()));
  }
  static Image Decode(const std::vector<std::uint8_t>& bytes) { return testimg::DecodeJpeg(bytes); }

  core::testing::TempDir dir_;
};

// A plain, quickly encoded large picture: a smooth gradient.
Image Gradient(int w, int h) {
  Image img{w, h, 1, {}};
  img.pixels.resize(img.stride() * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      img.pixels[img.stride() * y + x] = static_cast<std::uint8_t>((x + y) / 32);
  }
  return img;
}

TEST_F(EpegBridgeTest, ResizeClampsEachSideOnItsOwn) {
  const auto jpeg = testimg::EncodeJpeg(Gradient(4000, 3000), {.quality = 80});
  const std::string path = dir_.WriteFile("big.jpg", std::string(jpeg.begin(), jpeg.end()));
  struct Case {
    int w, h, want_w, want_h;
  } cases[] = {
      {5000, 100, 4000, 100},    // wider than stored: the stored width
      {0, -5, 1, 1},             // zero and negative: 1
      {4000, 3000, 4000, 3000},  // unchanged
      {2000, 1500, 2000, 1500},
      {1000, 2999, 1000, 2999},  // aspect ratio is the caller's
  };
  for (const Case& c : cases) {
    auto [bytes, err] = Resize(path, "", c.w, c.h);
    ASSERT_FALSE(err) << err.text();
    const Image out = Decode(bytes);
    EXPECT_EQ(out.width, c.want_w) << "asked " << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.want_h) << "asked " << c.w << "x" << c.h;
    EXPECT_EQ(out.channels, 1) << "a grey JPEG stays grey";
  }
}

TEST_F(EpegBridgeTest, ResizeWritesFileWhenOutputGiven) {
  const std::string in = WriteJpeg("in.jpg", 640, 480);
  const std::string out = dir_.Join("out.jpg");
  auto [bytes, err] = Resize(in, out, 320, 240);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(bytes.empty());
  const std::string written = core::testing::ReadFileOrDie(out);
  const Image img =
      testimg::DecodeJpeg({reinterpret_cast<const std::uint8_t*>(written.data()), written.size()});
  EXPECT_EQ(img.width, 320);
  EXPECT_EQ(img.height, 240);
}

// Small outputs are encoded inline, large ones on a second thread while the
// calling thread decodes: a failing encoder must stop both the same way.
TEST_F(EpegBridgeTest, UnwritableOutputIsEncodeError) {
  for (auto [w, h] : {std::pair{64, 48}, std::pair{1600, 1200}}) {
    const std::string in = WriteJpeg("in.jpg", w, h);
    auto [bytes, err] = Resize(in, dir_.Join("no/such/dir/out.jpg"), w / 2 + 1, h);
    ASSERT_TRUE(err) << w << "x" << h;
    EXPECT_EQ(err.text(), "Epeg encode error");
    EXPECT_TRUE(bytes.empty());
  }
}

// Both files go through the seam: a failed open, a read error in the middle of
// the scan, and a write or close error of the output, on the inline (small) and
// the threaded (large) encoder, each fail the call; nothing is taken for a
// truncated input.
TEST_F(EpegBridgeTest, FileErrorsThroughTheSeamFailTheCall) {
  struct Case {
    const char* name;
    FsOp op;
    int nth;  // 0: every matching call
    int errnum;
    const char* path;
    int w, h;
    const char* want;
  } cases[] = {
      {"open", FsOp::kOpenRead, 0, EACCES, "in.jpg", 64, 48, "Epeg could not open image "},
      {"read mid-scan", FsOp::kRead, 2, EIO, "in.jpg", 1600, 1200, "Epeg encode error"},
      {"write, inline", FsOp::kWrite, 0, ENOSPC, "out.jpg", 64, 48, "Epeg encode error"},
      {"write, threaded", FsOp::kWrite, 2, ENOSPC, "out.jpg", 1600, 1200, "Epeg encode error"},
      {"close", FsOp::kClose, 0, EIO, "out.jpg", 64, 48, "Epeg encode error"},
  };
  // Large enough that the scan takes several reads and the output several writes.
  const std::string big = WriteJpeg("big/in.jpg", 1600, 1200, {.quality = 95});
  ASSERT_GT(core::testing::ReadFileOrDie(big).size(), 128u * 1024);
  const std::string small = WriteJpeg("small/in.jpg", 64, 48);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultInjectingFileSystem fs(RealFileSystem());
    if (c.nth == 0) {
      fs.FailAlways(c.op, c.errnum, c.path);
    } else {
      fs.FailNth(c.op, c.nth, c.errnum, c.path);
    }
    const std::string& in = c.w > 100 ? big : small;
    auto [bytes, err] = Resize(in, dir_.Join("out.jpg"), c.w, c.h - 1, fs);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().substr(0, std::string(c.want).size()), c.want);
    EXPECT_TRUE(bytes.empty());
    EXPECT_GT(fs.Count(c.op), 0);
  }
  // The same calls through a healthy seam succeed, and read and write through it.
  FaultInjectingFileSystem fs(RealFileSystem());
  auto [bytes, err] = Resize(big, dir_.Join("out.jpg"), 1600, 1199, fs);
  ASSERT_FALSE(err) << err.text();
  EXPECT_GT(fs.Count(FsOp::kRead), 2);
  EXPECT_GT(fs.Count(FsOp::kWrite), 2);
  EXPECT_EQ(fs.Count(FsOp::kClose), 1);
}

// A scan cut short is recoverable damage (the rest decodes grey), not a failure,
// on both the inline and the threaded path.
TEST_F(EpegBridgeTest, TruncatedScanStillEncodes) {
  for (auto [w, h] : {std::pair{160, 120}, std::pair{1600, 1200}}) {
    const auto full = testimg::EncodeJpeg(testimg::SyntheticPhoto(w, h, 3));
    const std::string path =
        dir_.WriteFile("cut.jpg", std::string(full.begin(), full.begin() + full.size() / 2));
    auto [bytes, err] = Resize(path, "", w, h);
    ASSERT_FALSE(err) << err.text();
    const Image out = Decode(bytes);
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
  }
}

TEST_F(EpegBridgeTest, NonJpegInputCannotBeOpened) {
  std::vector<std::uint8_t> rgb(16 * 16 * 3, 128);
  const std::string png_path = dir_.Join("picture.jpg");  // the name does not matter, the bytes do
  ASSERT_TRUE(stbi_write_png(png_path.c_str(), 16, 16, 3, rgb.data(), 16 * 3));
  const std::string missing = dir_.Join("missing.jpg");
  const std::string header_only =
      dir_.WriteFile("header.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10));
  for (const std::string& path : {png_path, missing, header_only}) {
    auto [bytes, err] = Resize(path, "", 10, 10);
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err.text(), "Epeg could not open image " + path);
    EXPECT_TRUE(bytes.empty());
    auto [tbytes, terr] = Thumbnail(path, 120, 75, ScaleTypeFitMax);
    ASSERT_TRUE(terr) << path;
    EXPECT_EQ(terr.text(), "Epeg could not open image " + path);
    EXPECT_TRUE(tbytes.empty());
  }
}

TEST_F(EpegBridgeTest, ThumbnailFitsBoundingSize) {
  struct Case {
    int w, h, size;
    ScaleType type;
    int want_w, want_h;
    bool progressive;
  } cases[] = {
      {1200, 800, 120, ScaleTypeFitMax, 120, 80, false},
      {800, 1200, 120, ScaleTypeFitMax, 80, 120, true},
      {1200, 800, 120, ScaleTypeFitMin, 180, 120, false},
      {130, 50, 120, ScaleTypeFitMin, 130, 50, false},  // 312 x 120 clamped to the stored size
      {100, 50, 120, ScaleTypeFitMax, 100, 50, true},
      {1000, 3, 120, ScaleTypeFitMax, 120, 1, false},  // 0 rows clamped to 1
  };
  for (const Case& c : cases) {
    const std::string path = WriteJpeg("t.jpg", c.w, c.h, {.progressive = c.progressive});
    auto [bytes, err] = Thumbnail(path, c.size, 75, c.type);
    ASSERT_FALSE(err) << err.text();
    const Image out = Decode(bytes);
    EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h << " type " << c.type;
    EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h << " type " << c.type;
    EXPECT_EQ(out.channels, 3);
  }
}

TEST_F(EpegBridgeTest, QualitySetsOutputSize) {
  const std::string path = WriteJpeg("q.jpg", 800, 600);
  std::size_t last = 0;
  for (int q : {-20, 0, 50, 100, 250}) {
    auto [bytes, err] = Thumbnail(path, 400, q, ScaleTypeFitMax);
    ASSERT_FALSE(err) << err.text();
    if (q == 0) {
      EXPECT_EQ(bytes.size(), last) << "below 0 acts as 0";
    } else if (q == 250) {
      EXPECT_EQ(bytes.size(), last) << "above 100 acts as 100";
    } else if (q != -20) {
      EXPECT_GT(bytes.size(), last) << "quality " << q;
    }
    last = bytes.size();
  }
}

// The scaled path (DCT-domain reduction, then Mitchell) against a full-size
// decode resampled with Mitchell: the pictures must agree closely.
TEST_F(EpegBridgeTest, ScaledDecodeMatchesFullDecodeResample) {
  struct Case {
    int w, h, out_w, out_h;
    bool progressive;
    double min_psnr;
  } cases[] = {
      {1200, 800, 600, 400, false, 39},    // exact 1/2 scale: no resampling
      {1200, 800, 450, 300, true, 39},     // 3/8 scale
      {1600, 1200, 123, 91, false, 35},    // 1/8 scale, then Mitchell
      {2000, 1000, 1999, 999, false, 45},  // full scale, then a tiny shrink
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " -> " << c.out_w << "x" << c.out_h);
    const std::string path =
        WriteJpeg("p.jpg", c.w, c.h, {.quality = 95, .progressive = c.progressive});
    auto [bytes, err] = Resize(path, "", c.out_w, c.out_h);
    ASSERT_FALSE(err) << err.text();
    const Image scaled = Decode(bytes);
    const std::string full_bytes = core::testing::ReadFileOrDie(path);
    const Image full = testimg::DecodeJpeg(
        {reinterpret_cast<const std::uint8_t*>(full_bytes.data()), full_bytes.size()});
    const Image reference = img::Resample(full, c.out_w, c.out_h);
    const double psnr = testimg::Psnr(scaled, reference);
    EXPECT_GE(psnr, c.min_psnr);
  }
}

TEST_F(EpegBridgeTest, GreyscaleStaysGreyscale) {
  const std::string path = WriteJpeg("g.jpg", 300, 200, {}, 1);
  auto [bytes, err] = Thumbnail(path, 120, 75, ScaleTypeFitMax);
  ASSERT_FALSE(err) << err.text();
  const Image out = Decode(bytes);
  EXPECT_EQ(out.channels, 1);
  EXPECT_EQ(out.width, 120);
  EXPECT_EQ(out.height, 80);
}

// Every call owns its handle; concurrent calls give the same bytes as one alone.
TEST_F(EpegBridgeTest, ConcurrentCallsAgree) {
  const std::string path = WriteJpeg("c.jpg", 640, 480);
  auto [want, err] = Thumbnail(path, 120, 75, ScaleTypeFitMax);
  ASSERT_FALSE(err);
  std::vector<std::vector<std::uint8_t>> got(4);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < 5; ++k) got[i] = Thumbnail(path, 120, 75, ScaleTypeFitMax).value;
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace core::epeg
