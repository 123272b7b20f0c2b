// Every route with the real encoders, for each metadata mode: a photo stored
// 600x300 with EXIF orientation 6, an ICC profile, XMP, GPS, a serial number and
// comments (as a JPEG and as a PNG with text chunks), compressed through the
// pipeline. Each result must show upright with its colours (orientation and
// profile kept) and carry exactly what its mode keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/global.h"
#include "img/exif_private.h"
#include "task/compress_options.h"
#include "task/pipeline.h"
#include "testing/img/compress_fixtures.h"
#include "testing/img/metadata_fixtures.h"
#include "testing/temp_dir.h"
#include "testing/test_images.h"

namespace core::task {
namespace {

namespace stdfs = std::filesystem;
namespace fx = img::fixtures;

struct RouteCase {
  const char* name;
  CompressOptions options;  // without the metadata mode
};

std::vector<RouteCase> Routes(std::uint64_t inputSize) {
  CompressOptions quality, lossless, target, lossy_webp, lossless_webp;
  quality.quality = 70;
  lossless.lossless = true;
  target.targetSize = inputSize * 7 / 10;
  lossy_webp.format = "webp_lossy";
  lossless_webp.format = "webp_lossless";
  return {{"default", {}},         {"quality 70", quality},    {"lossless", lossless},
          {"target size", target}, {"webp lossy", lossy_webp}, {"webp lossless", lossless_webp}};
}

// What a mode keeps and drops, by the marks the fixture hides in each kind of metadata.
struct ModeCase {
  const char* metadata;
  std::vector<const char*> kept;
  std::vector<const char*> dropped;
};

const ModeCase kModes[] = {
    {"",
     {fx::kMakeMark, fx::kGpsMark, fx::kSerialMark},
     {fx::kThumbMark, fx::kRatingMark, fx::kPngTextMark}},
    {"all",
     {fx::kMakeMark, fx::kGpsMark, fx::kSerialMark, fx::kThumbMark, fx::kRatingMark,
      fx::kKeywordMark},
     {}},
    {"private",
     {fx::kMakeMark},
     {fx::kGpsMark, fx::kSerialMark, fx::kArtistMark, fx::kThumbMark, fx::kRatingMark,
      fx::kKeywordMark, fx::kCommentMark, fx::kIptcMark, fx::kPngTextMark, fx::kPngItxtMark}},
};

bool Has(const std::string& bytes, const char* mark) {
  return bytes.find(mark) != std::string::npos;
}

bool HasType(const fx::Carried& c, const std::string& type) {
  return std::find(c.types.begin(), c.types.end(), type) != c.types.end();
}

class MetadataRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_bin_dir_ = global::BinDir;
    global::BinDir = core::testing::BinaryDir() + "/tools";
    ASSERT_TRUE(stdfs::exists(global::BinDir + "/cjpeg-mod")) << "build the tools first";
    photo_ = fx::MakeMetadataPhoto();
  }
  void TearDown() override { global::BinDir = saved_bin_dir_; }

  core::testing::TempDir dir_;
  fx::MetadataPhoto photo_;
  std::string saved_bin_dir_;
};

TEST_F(MetadataRoutesTest, EveryRouteKeepsWhatItsModeKeeps) {
  struct Input {
    const char* format;
    std::string bytes;
  };
  const Input inputs[] = {{"jpg", photo_.jpeg}, {"png", photo_.png}};
  for (const Input& input : inputs) {
    for (const RouteCase& route : Routes(input.bytes.size())) {
      for (const ModeCase& mode : kModes) {
        SCOPED_TRACE(std::string(input.format) + ", " + route.name + ", metadata \"" +
                     mode.metadata + "\"");
        const std::string in = dir_.WriteFile(std::string("in.") + input.format, input.bytes);
        const std::string out = dir_.Join("out");
        CompressOptions options = route.options;
        options.metadata = mode.metadata;
        Error err = doCompress(input.format, options.format, in, out, &options);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(core::testing::ReadFileOrDie(in), input.bytes);

        const std::string result = core::testing::ReadFileOrDie(out);
        const fx::Carried carried = fx::ReadCarried(result);
        ASSERT_TRUE(carried.ok);
        const auto exif = std::span(reinterpret_cast<const std::uint8_t*>(carried.exif.data()),
                                    carried.exif.size());
        EXPECT_EQ(img::ExifOrientation(exif), 6);
        EXPECT_EQ(carried.icc, photo_.icc);
        const std::string types = ::testing::PrintToString(carried.types);
        for (const char* mark : mode.kept) EXPECT_TRUE(Has(result, mark)) << mark << " " << types;
        // The default leaves a PNG result as the PNG tools write it (they keep
        // text chunks and the whole eXIf); it removes only from JPEG and WebP.
        const bool png_as_is = mode.metadata[0] == '\0' && result.starts_with("\x89PNG");
        for (const char* mark : png_as_is ? std::vector<const char*>{} : mode.dropped) {
          EXPECT_FALSE(Has(result, mark)) << mark << " " << types;
        }

        const bool all = std::string(mode.metadata) == "all";
        if (all && result.starts_with("\xFF\xD8")) {
          EXPECT_TRUE(Has(result, fx::kCommentMark));
          EXPECT_TRUE(Has(result, fx::kIptcMark));
        }
        if (all && result.starts_with("\x89PNG")) {
          for (const char* type : {"tEXt", "iTXt", "tIME", "pHYs", "eXIf"}) {
            EXPECT_TRUE(HasType(carried, type)) << type;
          }
          EXPECT_TRUE(Has(result, fx::kPngTextMark));
          EXPECT_TRUE(Has(result, fx::kPngItxtMark));
        }
        stdfs::remove(out);
      }
    }
  }
}

// gifsicle keeps a GIF's comments; only "private" takes them out.
TEST_F(MetadataRoutesTest, GifCommentsGoOnlyInPrivateMode) {
  std::string gif = fx::EncodeGif(img::testimg::SyntheticPhoto(64, 32, 3).pixels, 64, 32);
  ASSERT_EQ(static_cast<unsigned char>(gif[10]) & 0x87, 0x87);  // a 256-entry global table
  gif.insert(13 + 768, std::string("\x21\xfe\x0c") + fx::kCommentMark + std::string(1, '\0'));
  CompressOptions lossless;
  lossless.lossless = true;
  for (const RouteCase& route : {RouteCase{"default", {}}, RouteCase{"lossless", lossless}}) {
    for (const char* metadata : {"", "all", "private"}) {
      SCOPED_TRACE(std::string(route.name) + ", metadata \"" + metadata + "\"");
      const std::string in = dir_.WriteFile("in.gif", gif);
      const std::string out = dir_.Join("out.gif");
      CompressOptions options = route.options;
      options.metadata = metadata;
      Error err = doCompress("gif", "", in, out, &options);
      ASSERT_FALSE(err) << err.text();
      const std::string result = core::testing::ReadFileOrDie(out);
      EXPECT_EQ(Has(result, fx::kCommentMark), std::string(metadata) != "private");
      EXPECT_TRUE(fx::Decode(result).ok);
      stdfs::remove(out);
    }
  }
}

TEST_F(MetadataRoutesTest, AnUnknownModeIsRefusedBeforeAnyTool) {
  const std::string in = dir_.WriteFile("in.jpg", photo_.jpeg);
  const std::string out = dir_.Join("out.jpg");
  CompressOptions options;
  options.metadata = "everything";
  Error err = doCompress("jpg", "", in, out, &options);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "metadata must be default, all or private, not \"everything\"");
  EXPECT_FALSE(stdfs::exists(out));
  EXPECT_EQ(core::testing::ReadFileOrDie(in), photo_.jpeg);
}

}  // namespace
}  // namespace core::task
