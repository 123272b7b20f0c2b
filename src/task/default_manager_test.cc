// The registry with its real collaborators: the pipeline running the encoders of
// the tool directory (build/tools), format detection and thumbnails.
#include "task/default_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/global.h"
#include "img/thumbnail.h"
#include "journal/journal.h"
#include "journal/recovery.h"
#include "task/errors.h"
#include "testing/task/task_test_env.h"
#include "testing/temp_dir.h"
#include "testing/test_images.h"

namespace core::task {
namespace {

using core::testing::ReadFileOrDie;
using core::testing::TempDir;
namespace stdfs = std::filesystem;

class RealManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pipeline runs encoders from this directory; the assertion stops early with a clear
    // message when they were not built.
    global::BinDir = core::testing::BinaryDir() + "/tools";
    ASSERT_TRUE(stdfs::exists(global::BinDir + "/cjpeg-mod")) << "build the tools first";
    UseRealCollaborators(env_);
    env_.cache_dir = tmp_.Join("cache");
    // Two workers; both completion callbacks are set before any Compress call and funnel into End.
    manager_ = std::make_unique<taskManager>(env_, taskManager::Config{.parallel = 2});
    manager_->OnCompressSuccess = [this](const std::shared_ptr<TaskImage>& i) { End(i, {}); };
    manager_->OnCompressFailed = [this](const std::shared_ptr<TaskImage>& i, const Error& e) {
      End(i, e);
    };
  }

  // Runs on the manager's workers: records the image's outcome (an empty Error on success) under
  // mu_ and wakes the waiting test.
  void End(const std::shared_ptr<TaskImage>& image, Error err) {
    std::lock_guard lock(mu_);
    results_[image->ID] = err;
    cv_.notify_all();
  }

  // Compresses the images with these options and returns each one's error.
  std::map<std::uint64_t, Error> CompressAll(const std::vector<std::shared_ptr<TaskImage>>& images,
                                             std::shared_ptr<const CompressOptions> options) {
    {
      std::lock_guard lock(mu_);
      // Results of an earlier call are cleared first, so the wait below counts only this call's
      // images.
      results_.clear();
    }
    std::vector<std::uint64_t> ids;
    for (const auto& i : images) ids.push_back(i->ID);
    manager_->Compress(ids, options);
    std::unique_lock lock(mu_);
    // Waits at most 60 seconds for one result per image, then returns whatever has arrived.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return results_.size() == images.size(); });
    return results_;
  }

  TempDir tmp_;
  TaskEnv env_;
  std::unique_ptr<taskManager> manager_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Error> results_;  // guarded by mu_
};

TEST_F(RealManagerTest, InPlaceRoundTripsAreByteForByte) {
  img::Image photo = img::testimg::SyntheticPhoto(320, 240, 3);
  std::vector<std::uint8_t> jpeg = img::testimg::EncodeJpeg(photo, {.quality = 97});
  auto [png, perr] = img::PNGImageToBytes(photo);
  ASSERT_FALSE(perr);
  const std::string jpg_bytes(jpeg.begin(), jpeg.end());
  const std::string png_bytes(png.begin(), png.end());
  tmp_.WriteFile("p/photo.jpg", jpg_bytes);
  tmp_.WriteFile("p/photo.png", png_bytes);
  // Detection goes by the first bytes, so this file is a bitmap despite its name, and the
  // conversion below refuses it with errorFormatNotSupported.
  tmp_.WriteFile("p/bitmap.png", testing::BmpBytes(500));

  auto images = manager_->Include(nullptr, {tmp_.Join("p")});
  ASSERT_EQ(images.size(), 3u);  // bitmap.png, photo.jpg, photo.png
  auto errors = CompressAll(images, testing::Options("", "webp_lossy"));
  EXPECT_EQ(errors[images[0]->ID], errorFormatNotSupported);
  for (int i : {1, 2}) {
    ASSERT_FALSE(errors[images[i]->ID]) << images[i]->Path << ": " << errors[images[i]->ID].text();
    // Converting in place replaces the image with path + ".webp", whose RIFF header marks a WebP
    // container.
    EXPECT_FALSE(stdfs::exists(images[i]->Path));
    EXPECT_EQ(ReadFileOrDie(images[i]->Path + ".webp").substr(0, 4), "RIFF");
    // The thumbnail shows the original, read from the backup.
    auto [thumb, terr] = images[i]->ThumbnailImagePath();
    ASSERT_FALSE(terr) << terr.text();
    // Bytes 1 to 3 of a PNG file's signature spell "PNG".
    EXPECT_EQ(ReadFileOrDie(thumb).substr(1, 3), "PNG");
  }
  manager_->Restore({images[1]->ID, images[2]->ID});
  EXPECT_EQ(ReadFileOrDie(images[1]->Path), jpg_bytes);
  EXPECT_EQ(ReadFileOrDie(images[2]->Path), png_bytes);
  // Restore removes the converted file as well as putting the original back.
  EXPECT_FALSE(stdfs::exists(images[1]->Path + ".webp"));

  // Same name, own encoders.
  errors = CompressAll({images[1], images[2]}, testing::Options(""));
  for (int i : {1, 2}) {
    ASSERT_FALSE(errors[images[i]->ID]) << images[i]->Path << ": " << errors[images[i]->ID].text();
    EXPECT_LT(static_cast<std::int64_t>(stdfs::file_size(images[i]->Path)),
              images[i]->OriginalSize);
  }
  manager_->Restore({images[1]->ID, images[2]->ID});
  EXPECT_EQ(ReadFileOrDie(images[1]->Path), jpg_bytes);
  EXPECT_EQ(ReadFileOrDie(images[2]->Path), png_bytes);
  // Restoring used up the backups, leaving the backup folder empty.
  EXPECT_TRUE(stdfs::is_empty(tmp_.Join("cache/backup")));
}

TEST_F(RealManagerTest, TheProcessWideManagerUsesTheCacheDirSetting) {
  // DefaultTaskEnv reads the CacheDir setting when asked, so changing the global after start-up
  // still takes effect; it is cleared at the end so later tests see no setting.
  global::CacheDir = tmp_.Join("setting");
  EXPECT_EQ(DefaultTaskEnv().CacheDir(), tmp_.Join("setting"));
  // Manager returns one object on every call.
  EXPECT_EQ(&Manager(), &Manager());
  EXPECT_GE(Manager().parallel(), 1u);
  global::CacheDir.clear();
}

// The restart scenario with the real encoders: a photo compressed in place,
// the process ended, a new one on the same cache folder includes the folder:
// the photo comes back compressed, a second compression is refused, and
// Restore puts the original back byte for byte.
TEST_F(RealManagerTest, InPlaceCompressionSurvivesARestart) {
  img::Image photo = img::testimg::SyntheticPhoto(320, 240, 3);
  std::vector<std::uint8_t> jpeg = img::testimg::EncodeJpeg(photo, {.quality = 97});
  const std::string original(jpeg.begin(), jpeg.end());
  const std::string path = tmp_.WriteFile("p/a.jpg", original);
  const std::string cache = tmp_.Join("cache");
  std::int64_t compressed_size = 0;
  {
    auto journal = journal::Journal::Open(RealFileSystem(), cache);
    journal::Recover(RealFileSystem(), *journal);
    TaskEnv env;
    UseRealCollaborators(env);
    env.cache_dir = cache;
    env.journal = journal.get();
    taskManager first(env);
    auto images = first.Include(nullptr, {tmp_.Join("p")});
    ASSERT_EQ(images.size(), 1u);
    ASSERT_FALSE(images[0]->Compress());
    compressed_size = images[0]->CompressedSize();
    ASSERT_LT(compressed_size, static_cast<std::int64_t>(original.size()));
    // The file on disk now holds the compressed bytes, with the original kept as the backup.
    ASSERT_EQ(stdfs::file_size(path), static_cast<std::uintmax_t>(compressed_size));
  }

  // The second process repeats the same start-up order on the same cache folder.
  auto journal = journal::Journal::Open(RealFileSystem(), cache);
  journal::Recover(RealFileSystem(), *journal);
  TaskEnv env;
  UseRealCollaborators(env);
  env.cache_dir = cache;
  env.journal = journal.get();
  taskManager second(env);
  auto images = second.Include(nullptr, {tmp_.Join("p")});
  ASSERT_EQ(images.size(), 1u);
  auto image = images[0];
  // Including the folder finds the state the first process left: compressed, with the original's
  // size and bytes still available.
  EXPECT_TRUE(image->IsCompressed());
  EXPECT_EQ(image->OriginalSize, static_cast<std::int64_t>(original.size()));
  EXPECT_EQ(image->CompressedSize(), compressed_size);
  EXPECT_EQ(ReadFileOrDie(image->OriginalImagePath()), original);
  // A compressed image is refused a second compression, and the refusal leaves the backup
  // untouched.
  EXPECT_EQ(image->Compress(), errorAlreadyCompressed);
  EXPECT_EQ(ReadFileOrDie(image->BackupPath()), original);
  // RestoreReporting returns an empty Error on success; the file then holds the original bytes
  // again.
  ASSERT_FALSE(second.RestoreReporting({image->ID}));
  EXPECT_EQ(ReadFileOrDie(path), original);
  EXPECT_FALSE(image->IsCompressed());
}

}  // namespace
}  // namespace core::task
