#include "img/thumbnail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/log.h"
#include "img/formats.h"
#include "pixel/resample.h"
#include "testing/base/fault_file_system.h"
#include "testing/temp_dir.h"
#include "testing/test_codecs.h"
#include "testing/test_images.h"

namespace core::img {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Camera photos shipped by Debian's forensics-samples-files: 4000 x 3000 with an
// EXIF preview.
constexpr const char* kCameraPhotos[] = {
    "/usr/share/forensics-samples/original-files/pic1/IMG_20200827_231612.jpg",
    "/usr/share/forensics-samples/original-files/pic2/IMG_20191224_234846.jpg",
    "/usr/share/forensics-samples/original-files/pic2/IMG_20200608_111614.jpg",  // progressive
};

void Put16(std::string& s, int v) {
  s.push_back(static_cast<char>(v & 255));
  s.push_back(static_cast<char>(v >> 8 & 255));
}
void Put32(std::string& s, std::uint32_t v) {
  Put16(s, static_cast<int>(v & 0xFFFF));
  Put16(s, static_cast<int>(v >> 16));
}

// An EXIF APP1 payload (little-endian TIFF) whose IFD1 points at `thumb`.
std::string ExifWithThumbnail(const Bytes& thumb, int orientation = 1) {
  std::string s = std::string("Exif\0\0", 6);
  std::string t = "II";
  Put16(t, 42);
  Put32(t, 8);
  // IFD0 at 8: Orientation, then IFD1 at 26.
  Put16(t, 1);
  Put16(t, 0x0112), Put16(t, 3), Put32(t, 1), Put16(t, orientation), Put16(t, 0);
  Put32(t, 26);
  // IFD1 at 26: thumbnail offset and length; the thumbnail follows at 56.
  Put16(t, 2);
  Put16(t, 0x0201), Put16(t, 4), Put32(t, 1), Put32(t, 56);
  Put16(t, 0x0202), Put16(t, 4), Put32(t, 1), Put32(t, static_cast<std::uint32_t>(thumb.size()));
  Put32(t, 0);
  t.append(thumb.begin(), thumb.end());
  return s + t;
}

Image Flat(int w, int h, int channels, std::uint8_t value) {
  Image img{w, h, channels, {}};
  img.pixels.assign(img.stride() * h, value);
  return img;
}

class ThumbnailTest : public ::testing::Test {
 protected:
  void TearDown() override { log::SetWriterForTest(nullptr); }

  std::string Write(const std::string& name, const Bytes& bytes) {
    return dir_.WriteFile(name, std::string(bytes.begin(), bytes.end()));
  }
  std::string WritePng(const std::string& name, const Image& img) {
    auto [bytes, err] = PNGImageToBytes(img);
    EXPECT_FALSE(err) << err.text();
    return Write(name, bytes);
  }
  std::string WriteJpeg(const std::string& name, int w, int h, testimg::JpegOptions options = {}) {
    return Write(name, testimg::EncodeJpeg(testimg::SyntheticPhoto(w, h, 3), options));
  }
  // Captures the lines that go to standard output.
  std::string* CaptureStdout() {
    log::SetWriterForTest([this](const std::string& line) { stdout_ += line; });
    return &stdout_;
  }

  core::testing::TempDir dir_;
  std::string stdout_;
};

TEST_F(ThumbnailTest, CameraPhotoGivesEmbeddedPictureAsStored) {
  int tested = 0;
  for (const char* path : kCameraPhotos) {
    if (!std::filesystem::exists(path)) continue;
    SCOPED_TRACE(path);
    ++tested;
    // The embedded preview, found independently of the EXIF reader: the second
    // start-of-image marker in the file's first segment.
    const std::string file = core::testing::ReadFileOrDie(path);
    const std::size_t soi = file.find("\xFF\xD8\xFF", 2);
    ASSERT_NE(soi, std::string::npos);
    const Image preview =
        testimg::DecodeJpeg({reinterpret_cast<const std::uint8_t*>(file.data()) + soi,
                             std::min<std::size_t>(file.size() - soi, 1 << 20)});
    ASSERT_FALSE(preview.empty());

    auto [thumb, err] = MakeThumbnail(path);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(thumb.width, preview.width);
    EXPECT_EQ(thumb.height, preview.height);
    EXPECT_GT(testimg::Psnr(thumb, preview), 40);
  }
  if (tested == 0) GTEST_SKIP() << "forensics-samples-files is not installed";
}

TEST_F(ThumbnailTest, EmbeddedThumbnailWinsOverScaledDecode) {
  const Bytes embedded = testimg::EncodeJpeg(Flat(160, 107, 3, 200));
  const std::string path = WriteJpeg("exif.jpg", 1200, 800, {.app1 = ExifWithThumbnail(embedded)});
  auto [thumb, err] = MakeThumbnail(path);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(thumb.width, 160);  // as stored, not fitted to 120
  EXPECT_EQ(thumb.height, 107);
  EXPECT_GT(testimg::Psnr(thumb, testimg::DecodeJpeg(embedded)), 40);
}

TEST_F(ThumbnailTest, JpegWithoutUsableExifUsesScaledDecode) {
  struct Case {
    const char* name;
    int w, h;
    std::string app1;
    int want_w, want_h;
  } cases[] = {
      {"none", 1200, 800, "", 120, 80},
      {"tall", 800, 1200, "", 80, 120},
      {"small", 100, 60, "", 100, 60},
      {"damaged exif", 1200, 800, std::string("Exif\0\0MM\0\x2A\xFF\xFF\xFF\xF0", 14), 120, 80},
      {"exif without IFD1", 1200, 800, std::string("Exif\0\0II\x2A\0\x08\0\0\0\0\0\0\0\0\0", 20),
       120, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteJpeg("t.jpg", c.w, c.h, {.app1 = c.app1});
    auto [thumb, err] = MakeThumbnail(path);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(thumb.width, c.want_w);
    EXPECT_EQ(thumb.height, c.want_h);
    EXPECT_EQ(thumb.channels, 3);
  }
}

// A stored picture whose left half is red and right half blue.
Image RedLeftBlueRight(int w, int h) {
  Image img{w, h, 3, {}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool left = x < w / 2;
      img.pixels.insert(img.pixels.end(),
                        {std::uint8_t(left ? 230 : 20), 20, std::uint8_t(left ? 20 : 230)});
    }
  }
  return img;
}

enum Side { kLeft, kRight, kTop, kBottom };

// Whether the pixel in the middle of `side` (a few pixels in) is red rather than blue.
bool RedAt(const Image& img, Side side) {
  int x = img.width / 2, y = img.height / 2;
  if (side == kLeft) x = 3;
  if (side == kRight) x = img.width - 4;
  if (side == kTop) y = 3;
  if (side == kBottom) y = img.height - 4;
  const std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * img.channels];
  return p[0] > 128 && p[2] < 128;
}

TEST_F(ThumbnailTest, JpegThumbnailIsUpright) {
  // Stored 240 x 120, red on the left. Where the stored left edge is shown, as
  // the orientation tag defines it (row 0 / column 0).
  struct Case {
    int orientation;
    int want_w, want_h;
    Side red;
  } cases[] = {
      {1, 120, 60, kLeft}, {2, 120, 60, kRight}, {3, 120, 60, kRight},  {4, 120, 60, kLeft},
      {5, 60, 120, kTop},  {6, 60, 120, kTop},   {7, 60, 120, kBottom}, {8, 60, 120, kBottom},
  };
  const Image stored = RedLeftBlueRight(240, 120);
  const Side opposite[] = {kRight, kLeft, kBottom, kTop};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    // The scaled decode, and the picture a camera embedded (stored the same way).
    const std::string scaled =
        Write("scaled.jpg",
              testimg::EncodeJpeg(stored, {.app1 = testimg::ExifOrientation(c.orientation)}));
    const std::string embedded =
        Write("embedded.jpg",
              testimg::EncodeJpeg(
                  stored, {.app1 = ExifWithThumbnail(testimg::EncodeJpeg(RedLeftBlueRight(120, 60)),
                                                     c.orientation)}));
    for (const std::string& path : {scaled, embedded}) {
      SCOPED_TRACE(path);
      auto [thumb, err] = MakeThumbnail(path);
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(thumb.width, c.want_w);
      EXPECT_EQ(thumb.height, c.want_h);
      EXPECT_TRUE(RedAt(thumb, c.red));
      EXPECT_FALSE(RedAt(thumb, opposite[c.red]));
    }
  }
}

// The fast path must look like the slow one: the reduced-scale thumbnail (DCT
// scaling, Mitchell, a JPEG at quality 75) against a full decode resampled with
// Mitchell. The floor is what quality 75 itself costs (about 33 dB here); a
// shifted, swapped or aliased picture lands well below it.
TEST_F(ThumbnailTest, ScaledDecodeLooksLikeFullDecode) {
  std::vector<std::string> paths = {
      WriteJpeg("b.jpg", 1600, 1000, {.quality = 92}),
      WriteJpeg("p.jpg", 1600, 1000, {.quality = 92, .progressive = true})};
  // CMYK as Adobe software stores it (inverted; no black ink here), which the
  // scaled path re-encodes as CMYK.
  const Image rgb = testimg::SyntheticPhoto(1600, 1000, 3);
  std::vector<std::uint8_t> cmyk;
  for (std::size_t i = 0; i < rgb.pixels.size(); i += 3) {
    cmyk.insert(cmyk.end(), {rgb.pixels[i], rgb.pixels[i + 1], rgb.pixels[i + 2], 255});
  }
  paths.push_back(
      Write("cmyk.jpg", testcodec::EncodeJpeg(1600, 1000, testcodec::JpegSpace::kCMYK, cmyk, 92)));
  if (std::filesystem::exists(kCameraPhotos[0])) paths.push_back(kCameraPhotos[0]);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto [fast, ferr] = ThumbnailByEpeg(path);
    ASSERT_FALSE(ferr) << ferr.text();
    auto [full, rerr] = ThumbnailByResize(path);
    ASSERT_FALSE(rerr) << rerr.text();
    ASSERT_EQ(fast.width, 120);
    ASSERT_EQ(fast.width, full.width);
    ASSERT_EQ(fast.height, full.height);
    EXPECT_GE(testimg::Psnr(fast, full), 30);
  }
}

TEST_F(ThumbnailTest, PngSizes) {
  struct Case {
    int w, h, want_w, want_h;
  } cases[] = {
      {1000, 500, 120, 60}, {100, 50, 100, 50},   {1000, 1, 120, 1}, {500, 2000, 30, 120},
      {120, 120, 120, 120}, {121, 121, 120, 120}, {1, 1000, 1, 120}, {250, 130, 120, 62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    const Image src = testimg::SyntheticPhoto(c.w, c.h, 4);
    const std::string path = WritePng("p.png", src);
    auto [thumb, err] = MakeThumbnail(path);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(thumb.width, c.want_w);
    EXPECT_EQ(thumb.height, c.want_h);
    EXPECT_EQ(thumb.channels, 4) << "alpha is kept";
    if (c.w <= 120 && c.h <= 120) {
      EXPECT_EQ(thumb.pixels, src.pixels) << "small pictures come back as decoded";
    }
  }
}

TEST_F(ThumbnailTest, GifGivesFirstFrameWithAlpha) {
  using testcodec::GifFrame;
  const std::vector<std::array<std::uint8_t, 3>> palette = {{255, 0, 0}, {0, 0, 255}, {0, 0, 0}};
  // Frame 1: red, with a transparent right half; frame 2: all blue.
  GifFrame first{0, 0, 300, 200, false, 2, std::vector<std::uint8_t>(300 * 200, 0), {}};
  for (int y = 0; y < 200; ++y) {
    for (int x = 150; x < 300; ++x) first.indices[y * 300 + x] = 2;
  }
  GifFrame second{0, 0, 300, 200, false, -1, std::vector<std::uint8_t>(300 * 200, 1), {}};
  const std::string path = Write("a.gif", testcodec::EncodeGif(300, 200, palette, {first, second}));
  auto [thumb, err] = MakeThumbnail(path);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(thumb.width, 120);
  ASSERT_EQ(thumb.height, 80);
  ASSERT_EQ(thumb.channels, 4);
  const std::uint8_t* left = &thumb.pixels[thumb.stride() * 40 + 4 * 10];
  EXPECT_EQ(left[0], 255);
  EXPECT_EQ(left[2], 0) << "no blue: the second frame is not shown";
  EXPECT_EQ(left[3], 255);
  EXPECT_EQ(thumb.pixels[thumb.stride() * 40 + 4 * 110 + 3], 0) << "transparent stays transparent";
}

// The pixel limit is decided on the header: pictures above it are refused even
// when their data is missing altogether (nothing is decoded).
TEST_F(ThumbnailTest, PixelLimitOnHeaderAlone) {
  auto header_only_png = [&](int w, int h) {
    auto [bytes, err] = PNGImageToBytes(Flat(1, 1, 3, 0));
    EXPECT_FALSE(err);
    bytes.resize(33);  // signature and IHDR only
    for (int i = 0; i < 4; ++i) {
      bytes[16 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(w) >> (24 - 8 * i));
      bytes[20 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(h) >> (24 - 8 * i));
    }
    // The IHDR CRC no longer matches; decoders that check it would fail the
    // probe, so recompute it.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (int i = 12; i < 29; ++i) {
      crc ^= bytes[i];
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    crc ^= 0xFFFFFFFFu;
    for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return Write("big.png", bytes);
  };
  for (auto [w, h] : {std::pair{5121, 5120}, std::pair{5120, 5121}, std::pair{65535, 65535}}) {
    auto [thumb, err] = MakeThumbnail(header_only_png(w, h));
    EXPECT_EQ(err, ErrNoThumbnail) << w << "x" << h << ": " << err.text();
    EXPECT_EQ(err.text(), "image should not produce thumbnail");
    EXPECT_TRUE(thumb.empty());
  }
  // A JPEG above its own limit is refused whatever it contains, even an EXIF
  // preview; below it (here 30 MP, above the PNG and GIF limit) the preview is used.
  Bytes jpeg = testimg::EncodeJpeg(
      Flat(16, 16, 3, 90), {.app1 = ExifWithThumbnail(testimg::EncodeJpeg(Flat(8, 8, 3, 1)))});
  // The main frame header is the last SOF0 before the main scan (the preview
  // inside APP1 has its own, earlier).
  const std::string text(jpeg.begin(), jpeg.end());
  const std::size_t sof = text.rfind("\xFF\xC0", text.rfind("\xFF\xDA"));
  ASSERT_NE(sof, std::string::npos);
  auto sized = [&](int w, int h) {
    jpeg[sof + 5] = static_cast<std::uint8_t>(h >> 8);
    jpeg[sof + 6] = static_cast<std::uint8_t>(h & 255);
    jpeg[sof + 7] = static_cast<std::uint8_t>(w >> 8);
    jpeg[sof + 8] = static_cast<std::uint8_t>(w & 255);
    return Write("big.jpg", jpeg);
  };
  for (auto [w, h] : {std::pair{16384, 16385}, std::pair{30000, 20000}}) {
    auto [jthumb, jerr] = MakeThumbnail(sized(w, h));
    EXPECT_EQ(jerr, ErrNoThumbnail) << w << "x" << h << ": " << jerr.text();
  }
  for (auto [w, h] : {std::pair{6000, 5000}, std::pair{16384, 16384}}) {
    auto [jthumb, jerr] = MakeThumbnail(sized(w, h));
    ASSERT_FALSE(jerr) << w << "x" << h << ": " << jerr.text();
    EXPECT_EQ(jthumb.width, 8) << "the embedded preview";
  }
}

TEST_F(ThumbnailTest, PixelLimitItselfIsAccepted) {
  const std::string path = WritePng("limit.png", Flat(5120, 5120, 1, 77));
  auto [thumb, err] = MakeThumbnail(path);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(thumb.width, 120);
  EXPECT_EQ(thumb.height, 120);
  EXPECT_EQ(thumb.pixels[thumb.stride() * 60 + 60], 77);
}

TEST_F(ThumbnailTest, DamagedPngPrintsDecodeFailed) {
  auto [bytes, err] = PNGImageToBytes(testimg::SyntheticPhoto(300, 200, 3));
  ASSERT_FALSE(err);
  // Overwrite the middle of the compressed data (past IHDR), keeping the header intact.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] ^= 0x5A;
  const std::string path = Write("damaged.png", bytes);
  ASSERT_FALSE(readDecodeConfig(path).err) << "the header itself is fine";
  const std::string* out = CaptureStdout();
  auto [thumb, terr] = MakeThumbnail(path);
  ASSERT_TRUE(terr);
  EXPECT_EQ(terr.text(), openImage(path).err.text()) << "the decoder's error, unchanged";
  EXPECT_EQ(*out, "decode failed\n");
  EXPECT_TRUE(thumb.empty());
}

TEST_F(ThumbnailTest, UnsupportedAndMissingFilesFailAtTheProbe) {
  const std::string bmp = dir_.WriteFile(
      "x.bmp", std::string("BM\x3A\0\0\0\0\0\0\0\x36\0\0\0", 14) + std::string(44, '\0'));
  const std::string* out = CaptureStdout();
  auto [thumb, err] = MakeThumbnail(bmp);
  EXPECT_EQ(err, ErrUnknownFormat) << err.text();
  auto [mthumb, merr] = MakeThumbnail(dir_.Join("missing.png"));
  ASSERT_TRUE(merr);
  EXPECT_EQ(merr.text(), "open " + dir_.Join("missing.png") + ": no such file or directory");
  EXPECT_EQ(*out, "") << "probe failures print nothing";
}

TEST_F(ThumbnailTest, ResizePngSizes) {
  const Image src = testimg::SyntheticPhoto(1000, 600, 3);
  const std::string path = WritePng("r.png", src);
  struct Case {
    int w, h, want_w, want_h;
  } cases[] = {
      {500, 0, 500, 300},     {333, 0, 333, 200}, {0, 300, 500, 300},    {0, 0, 1000, 600},
      {1000, 600, 1000, 600}, {200, 50, 200, 50}, {2000, 0, 2000, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    auto [img, err] = ResizePNG(path, "", c.w, c.h);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(img.width, c.want_w);
    EXPECT_EQ(img.height, c.want_h);
    if (c.want_w == 1000 && c.want_h == 600) {
      EXPECT_EQ(img.pixels, src.pixels) << "unchanged";
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1)
      << "nothing written";
  // A very flat picture keeps at least one row.
  auto [flat, ferr] = ResizePNG(WritePng("flat.png", Flat(1000, 1, 3, 9)), "", 10, 0);
  ASSERT_FALSE(ferr) << ferr.text();
  EXPECT_EQ(flat.height, 1);
  auto [neg, nerr] = ResizePNG(path, "", -1, 0);
  EXPECT_TRUE(nerr);
}

TEST_F(ThumbnailTest, ResizePngWritesOutput) {
  const std::string in = WritePng("in.png", testimg::SyntheticPhoto(400, 300, 4));
  const std::string out = dir_.Join("out.png");
  const mode_t old_mask = ::umask(022);
  auto [img, err] = ResizePNG(in, out, 200, 0);
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.text();
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto [decoded, derr] = openImage(out);
  ASSERT_FALSE(derr) << derr.text();
  EXPECT_EQ(decoded.width, 200);
  EXPECT_EQ(decoded.height, 150);
  EXPECT_EQ(decoded.pixels, img.pixels) << "the file holds the returned picture";

  FaultInjectingFileSystem fs(RealFileSystem());
  fs.FailAlways(FsOp::kWrite, ENOSPC);
  auto [img2, werr] = ResizePNG(in, dir_.Join("full.png"), 100, 0, fs);
  ASSERT_TRUE(werr);
  EXPECT_NE(werr.text().find("no space left on device"), std::string::npos) << werr.text();
  EXPECT_EQ(img2.width, 100) << "the picture comes back with the write error";
}

TEST(PNGImageToBytesTest, RoundTripsEveryLayout) {
  for (int channels : {1, 2, 3, 4}) {
    Image img = testimg::SyntheticPhoto(37, 23, channels == 2 ? 4 : channels);
    if (channels == 2) {  // grey + alpha from the RGBA picture's green and alpha
      Image ga{37, 23, 2, {}};
      for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
        ga.pixels.push_back(img.pixels[i + 1]);
        ga.pixels.push_back(img.pixels[i + 3]);
      }
      img = ga;
    }
    auto [bytes, err] = PNGImageToBytes(img);
    ASSERT_FALSE(err) << err.text();
    auto [back, derr] = DecodeImageBytes(bytes);
    ASSERT_FALSE(derr) << derr.text();
    EXPECT_EQ(back.channels, channels);
    EXPECT_EQ(back.pixels, img.pixels) << channels << " channels";
  }
}

TEST(PNGImageToBytesTest, OpaqueAlphaIsDropped) {
  auto [bytes, err] = PNGImageToBytes(Flat(8, 8, 4, 255));
  ASSERT_FALSE(err);
  ASSERT_GT(bytes.size(), 26u);
  EXPECT_EQ(bytes[25], 2) << "colour type RGB";
  auto [back, derr] = DecodeImageBytes(bytes);
  ASSERT_FALSE(derr);
  EXPECT_EQ(back.pixels, std::vector<std::uint8_t>(8 * 8 * 3, 255));
}

TEST(PNGImageToBytesTest, EmptyImageIsAnError) {
  auto [bytes, err] = PNGImageToBytes(Image{});
  EXPECT_TRUE(err);
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace core::img
