// Real pictures made by phone and camera firmware and other encoders, from the
// forensics-samples-files package (installed by ./test).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/log.h"
#include "exif/exif.h"
#include "img/jpg_meta.h"
#include "testing/temp_dir.h"
#include "testing/test_images.h"

namespace core::img {
namespace {

namespace fs = std::filesystem;

const char kSamples[] = "/usr/share/forensics-samples";

// The error_code form turns a missing directory into an empty list instead of an exception, which
// SetUp's size check then reports. Extensions are lowercased so .JPG matches, and the result is
// sorted so the order does not depend on the directory.
std::vector<std::string> SampleJpegs() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(kSamples, ec)) {
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (e.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Camera and phone pictures with an EXIF thumbnail.
bool FromACamera(const std::string& path) {
  return fs::path(path).filename().string().starts_with("IMG_");
}

ByteVec ReadFile(const std::string& path) {
  std::string s = core::testing::ReadFileOrDie(path);
  return ByteVec(s.begin(), s.end());
}

// Decodes the EXIF data and maps each tag name to its raw value, skipping names that start with
// "Thumb". The map is empty when decoding gives no object, so a stripped and an original file can
// be compared tag for tag.
std::map<std::string, ByteVec> NamedTags(const ByteVec& jpeg) {
  io::BytesReader r(jpeg);
  auto [x, err] = exif::Decode(r);
  EXPECT_FALSE(err) << err.text();
  std::map<std::string, ByteVec> tags;
  if (x == nullptr) return tags;
  EXPECT_FALSE(x->Walk([&](std::string_view name, const tiff::Tag& t) {
    if (!name.starts_with("Thumb")) tags[std::string(name)] = ByteVec(t.Val.begin(), t.Val.end());
    return Error();
  }));
  return tags;
}

class SampleFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = SampleJpegs();
    ASSERT_GE(files_.size(), 9u)
        << "the JPEG samples of package forensics-samples-files are missing under " << kSamples
        << " (./test installs the package)";
    // StripThumbnail prints two lines per call; TearDown clears this writer with nullptr.
    log::SetWriterForTest([](const std::string&) {});  // "get exif" lines
  }
  void TearDown() override { log::SetWriterForTest(nullptr); }
  std::vector<std::string> files_;
};

// Each list must open with SOI (0xD8) and end with the first SOS header (0xDA), and Bytes must
// give back the file unchanged.
TEST_F(SampleFilesTest, EverySegmentListSerialisesBackByteForByte) {
  for (const std::string& path : files_) {
    auto [f, oerr] = io::FileReader::Open(path);
    ASSERT_FALSE(oerr) << oerr.text();
    auto [list, err] = ParseJPGChunksFromReader(*f);
    ASSERT_FALSE(err) << path << ": " << err.text();
    ASSERT_GE(list.Chunks.size(), 5u) << path;
    EXPECT_EQ(list.Chunks.front()->Type(), 0xD8) << path;
    EXPECT_EQ(list.Chunks.back()->Type(), 0xDA) << path;
    auto [all, berr] = list.Bytes();
    ASSERT_FALSE(berr) << berr.text();
    EXPECT_TRUE(all == ReadFile(path)) << path;
  }
}

TEST_F(SampleFilesTest, CameraThumbnailsAreFoundAndDecode) {
  int cameras = 0;
  for (const std::string& path : files_) {
    if (!FromACamera(path)) continue;
    ++cameras;
    auto [f, oerr] = io::FileReader::Open(path);
    ASSERT_FALSE(oerr) << oerr.text();
    auto [thumb, err] = GetThumbnail(*f);
    ASSERT_FALSE(err) << path << ": " << err.text();
    Image pic = testimg::DecodeJpeg(thumb);
    ASSERT_FALSE(pic.empty()) << path << ": the thumbnail does not decode";
    EXPECT_GE(pic.width, 80) << path;
    EXPECT_LE(pic.width, 640) << path;
    EXPECT_GE(pic.height, 60) << path;
    EXPECT_LE(pic.height, 640) << path;
    EXPECT_EQ(pic.pixels.size(), static_cast<std::size_t>(pic.width * pic.height * pic.channels));
  }
  // Exactly five sample names carry the camera prefix.
  EXPECT_EQ(cameras, 5);
}

TEST_F(SampleFilesTest, StrippingKeepsIfd0AndThePicture) {
  for (const std::string& path : files_) {
    if (!FromACamera(path)) continue;
    ByteVec original = ReadFile(path);
    io::BytesReader r(original);
    auto [list, err] = ParseJPGChunksFromReader(r);
    ASSERT_FALSE(err) << err.text();
    list.StripXMP();
    ASSERT_FALSE(list.StripThumbnail()) << path;
    auto [stripped, berr] = list.Bytes();
    ASSERT_FALSE(berr);

    auto [thumb, terr] = [&] {
      io::BytesReader t(original);
      return GetThumbnail(t);
    }();
    ASSERT_FALSE(terr);
    // Stripping cuts IFD1 and the thumbnail behind it, so the file shrinks by at least the
    // thumbnail's size.
    EXPECT_GE(original.size() - stripped.size(), thumb.size()) << path;

    // All tags outside the thumbnail directory survive with identical values.
    EXPECT_EQ(NamedTags(stripped), NamedTags(original)) << path;
    io::BytesReader sr(stripped);
    auto [x, xerr] = exif::Decode(sr);
    ASSERT_FALSE(xerr) << xerr.text();
    // Only IFD0 is left, and asking for a thumbnail must now fail.
    EXPECT_EQ(x->Tiff.Dirs.size(), 1u) << path;
    EXPECT_TRUE(x->JpegThumbnail().err) << path;

    Image before = testimg::DecodeJpeg(original);
    Image after = testimg::DecodeJpeg(stripped);
    ASSERT_TRUE(!before.empty() && !after.empty()) << path;
    EXPECT_EQ(after.width, before.width) << path;
    EXPECT_EQ(after.height, before.height) << path;
    // Decoded pixels must match, since the entropy-coded rest is copied untouched.
    EXPECT_TRUE(after.pixels == before.pixels) << path;
  }
}

}  // namespace
}  // namespace core::img
