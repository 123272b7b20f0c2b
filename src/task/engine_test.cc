// The application object with its real collaborators: the pipeline running the
// encoders of the tool directory (build/tools), format detection and thumbnails.
#include "task/engine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/filepath.h"
#include "base/global.h"
#include "base/subprocess.h"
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

// Runs one Engine on the real tool directory with two workers and a cache in a temporary folder;
// its success and failure callbacks both lead into End, which records each image's error under a
// mutex.
class RealManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test here needs the built encoders; without them the fixture fails at once.
    ASSERT_TRUE(stdfs::exists(tools_ + "/cjpeg-mod")) << "build the tools first";
    engine_ = std::make_unique<Engine>(Engine::Config{
        .settings = {.binDir = tools_, .cacheDir = tmp_.Join("cache"), .workers = 2},
        .callbacks = {.onSuccess = [this](const std::shared_ptr<TaskImage>& i) { End(i, {}); },
                      .onFailed = [this](const std::shared_ptr<TaskImage>& i,
                                         const Error& e) { End(i, e); }}});
    manager_ = &engine_->Manager();
  }

  void End(const std::shared_ptr<TaskImage>& image, Error err) {
    // Callbacks arrive on worker threads, so the map is written under mu_; a success is stored as
    // an empty Error.
    std::lock_guard lock(mu_);
    results_[image->ID] = err;
    cv_.notify_all();
  }

  // Compresses the images with these options and returns each one's error.
  std::map<std::uint64_t, Error> CompressAll(const std::vector<std::shared_ptr<TaskImage>>& images,
                                             std::shared_ptr<const CompressOptions> options) {
    {
      // Cleared first so that the count awaited below counts only this batch.
      std::lock_guard lock(mu_);
      results_.clear();
    }
    std::vector<std::uint64_t> ids;
    for (const auto& i : images) ids.push_back(i->ID);
    manager_->Compress(ids, options);
    std::unique_lock lock(mu_);
    // Waits until a result has arrived for each image, for at most 60 seconds; on a timeout the
    // returned map holds only the images that ended.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return results_.size() == images.size(); });
    return results_;
  }

  const std::string tools_ = core::testing::BinaryDir() + "/tools";
  TempDir tmp_;
  std::unique_ptr<Engine> engine_;
  taskManager* manager_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Error> results_;  // guarded by mu_
};

TEST_F(RealManagerTest, InPlaceRoundTripsAreByteForByte) {
  // A synthetic 320x240 photo saved as a JPEG and as a PNG, plus BMP bytes under a .png name.
  img::Image photo = img::testimg::SyntheticPhoto(320, 240, 3);
  std::vector<std::uint8_t> jpeg = img::testimg::EncodeJpeg(photo, {.quality = 97});
  auto [png, perr] = img::PNGImageToBytes(photo);
  ASSERT_FALSE(perr);
  const std::string jpg_bytes(jpeg.begin(), jpeg.end());
  const std::string png_bytes(png.begin(), png.end());
  tmp_.WriteFile("p/photo.jpg", jpg_bytes);
  tmp_.WriteFile("p/photo.png", png_bytes);
  tmp_.WriteFile("p/bitmap.png", testing::BmpBytes(500));

  auto images = manager_->Include(nullptr, {tmp_.Join("p")});
  ASSERT_EQ(images.size(), 3u);  // bitmap.png, photo.jpg, photo.png
  auto errors = CompressAll(images, testing::Options("", "webp_lossy"));
  // The first image, the bitmap, is expected to fail as an unsupported format even though its name
  // ends in .png.
  EXPECT_EQ(errors[images[0]->ID], errorFormatNotSupported);
  for (int i : {1, 2}) {
    ASSERT_FALSE(errors[images[i]->ID]) << images[i]->Path << ": " << errors[images[i]->ID].text();
    // In place with a WebP conversion: the original file is gone and the result sits beside it as
    // the path plus ".webp", a RIFF container.
    EXPECT_FALSE(stdfs::exists(images[i]->Path));
    EXPECT_EQ(ReadFileOrDie(images[i]->Path + ".webp").substr(0, 4), "RIFF");
    // The thumbnail shows the original, read from the backup.
    auto [thumb, terr] = images[i]->ThumbnailImagePath();
    ASSERT_FALSE(terr) << terr.text();
    // Bytes 1 to 3 of a PNG file spell PNG, after its first signature byte.
    EXPECT_EQ(ReadFileOrDie(thumb).substr(1, 3), "PNG");
  }
  // Restore puts the exact original bytes back and deletes the WebP result.
  manager_->Restore({images[1]->ID, images[2]->ID});
  EXPECT_EQ(ReadFileOrDie(images[1]->Path), jpg_bytes);
  EXPECT_EQ(ReadFileOrDie(images[2]->Path), png_bytes);
  EXPECT_FALSE(stdfs::exists(images[1]->Path + ".webp"));

  // Same name, own encoders.
  errors = CompressAll({images[1], images[2]}, testing::Options(""));
  for (int i : {1, 2}) {
    ASSERT_FALSE(errors[images[i]->ID]) << images[i]->Path << ": " << errors[images[i]->ID].text();
    // Without a conversion the result replaces the file under its own name and must be smaller
    // than the size recorded at include time.
    EXPECT_LT(static_cast<std::int64_t>(stdfs::file_size(images[i]->Path)),
              images[i]->OriginalSize);
  }
  manager_->Restore({images[1]->ID, images[2]->ID});
  EXPECT_EQ(ReadFileOrDie(images[1]->Path), jpg_bytes);
  EXPECT_EQ(ReadFileOrDie(images[2]->Path), png_bytes);
  // After both restores no backup is left in the cache.
  EXPECT_TRUE(stdfs::is_empty(tmp_.Join("cache/backup")));
}

// A runner that records what each tool run was given and fails it.
class RecordingRunner : public ProcessRunner {
 public:
  // Called from worker threads; records the run and reports that the process could not start, so
  // no encoder ever runs.
  ProcessResult Run(const std::string& path, const std::vector<std::string>&,
                    const std::string& workdir, const ProcessLimits& limits) override {
    std::lock_guard lock(mu_);
    runs_.push_back({path, workdir, limits.time_limit, limits.address_space});
    ProcessResult r;
    r.start_error = Error::New("not started");
    return r;
  }
  struct Seen {
    std::string path, workdir;
    std::chrono::milliseconds timeLimit;
    std::uint64_t addressSpace;
  };
  std::vector<Seen> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> runs_;
};

// Two engines in one process, each with its own settings: every tool run and
// every file of the cache follow the engine's Config, and no setting is read
// from, or written to, a process-wide global.
TEST_F(RealManagerTest, EachEngineRunsWithItsOwnSettings) {
  img::Image photo = img::testimg::SyntheticPhoto(64, 48, 3);
  std::vector<std::uint8_t> bytes = img::testimg::EncodeJpeg(photo, {.quality = 97});
  tmp_.WriteFile("a/p.jpg", std::string(bytes.begin(), bytes.end()));
  tmp_.WriteFile("b/p.jpg", std::string(bytes.begin(), bytes.end()));
  // Saved to show afterwards that neither engine changed the process-wide values.
  const std::string globalBinDir = global::BinDir, globalCacheDir = global::CacheDir;

  struct Case {
    std::string folder, binDir, cacheDir;
    std::chrono::milliseconds limit;
  };
  // One absolute and one relative tool directory, each with its own cache folder and time limit.
  const std::vector<Case> cases = {
      {"a", tmp_.Join("tools-a"), tmp_.Join("cache-a"), std::chrono::seconds(7)},
      {"b", "relative-tools", tmp_.Join("cache-b"), std::chrono::minutes(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // Runner, state and engine are per case, so the second engine sees nothing of the first.
    RecordingRunner runner;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Error> ended;
    Engine engine({.runner = &runner,
                   .settings = {.binDir = c.binDir,
                                .cacheDir = c.cacheDir,
                                .toolTimeLimit = c.limit,
                                .toolAddressSpace = 123456789,
                                .workers = 1},
                   .callbacks = {.onSuccess =
                                     [&](const std::shared_ptr<TaskImage>&) {
                                       std::lock_guard lock(mu);
                                       ended = Error();
                                       cv.notify_all();
                                     },
                                 .onFailed =
                                     [&](const std::shared_ptr<TaskImage>&, const Error& e) {
                                       std::lock_guard lock(mu);
                                       ended = e;
                                       cv.notify_all();
                                     }}});
    // The cache folder comes from this engine's settings.
    EXPECT_EQ(engine.Env().CacheDir(), c.cacheDir);
    auto images = engine.Manager().Include(nullptr, {tmp_.Join(c.folder)});
    ASSERT_EQ(images.size(), 1u);
    // With one image, the wait below ends on its single callback.
    engine.Manager().Compress({images[0]->ID}, testing::Options(""));
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ended.has_value(); });
    }
    // The encoder could not start: the compression failed and the original stayed.
    EXPECT_TRUE(*ended);
    EXPECT_EQ(ReadFileOrDie(images[0]->Path), std::string(bytes.begin(), bytes.end()));
    const auto runs = runner.runs();
    ASSERT_FALSE(runs.empty());
    // A relative binDir is resolved against the working directory; an absolute one is used as
    // given.
    const std::string dir = c.binDir.front() == '/'
                                ? c.binDir
                                : filepath::Join(stdfs::current_path().string(), c.binDir);
    // Every recorded tool run used this engine's directory as both its working directory and the
    // executable's folder, and this engine's time and address-space limits.
    for (const auto& run : runs) {
      EXPECT_EQ(run.workdir, dir);
      EXPECT_EQ(filepath::Dir(run.path), dir);
      EXPECT_EQ(run.timeLimit, c.limit);
      EXPECT_EQ(run.addressSpace, 123456789u);
    }
    // Its work copies went to its own cache folder.
    EXPECT_TRUE(stdfs::exists(c.cacheDir + "/work"));
  }
  // Both engines have ended; the globals hold what they held before.
  EXPECT_EQ(global::BinDir, globalBinDir);
  EXPECT_EQ(global::CacheDir, globalCacheDir);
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
    // Each process opens the journal in the cache folder and recovers it before any engine uses
    // it.
    auto journal = journal::Journal::Open(RealFileSystem(), cache);
    journal::Recover(RealFileSystem(), *journal);
    // The first engine lives only in this block, so it is destroyed, its dispatcher stopped,
    // before the second one opens the same cache.
    Engine first({.journal = journal.get(), .settings = {.binDir = tools_, .cacheDir = cache}});
    auto images = first.Manager().Include(nullptr, {tmp_.Join("p")});
    ASSERT_EQ(images.size(), 1u);
    // Compresses directly on the image rather than through the manager; an empty error means
    // success.
    ASSERT_FALSE(images[0]->Compress());
    compressed_size = images[0]->CompressedSize();
    ASSERT_LT(compressed_size, static_cast<std::int64_t>(original.size()));
    // In place and same format: the file on disk now has the compressed size.
    ASSERT_EQ(stdfs::file_size(path), static_cast<std::uintmax_t>(compressed_size));
  }

  auto journal = journal::Journal::Open(RealFileSystem(), cache);
  journal::Recover(RealFileSystem(), *journal);
  Engine engine({.journal = journal.get(), .settings = {.binDir = tools_, .cacheDir = cache}});
  taskManager& second = engine.Manager();
  // The new engine's include sees the earlier compression: the image comes back compressed with
  // both sizes from before.
  auto images = second.Include(nullptr, {tmp_.Join("p")});
  ASSERT_EQ(images.size(), 1u);
  auto image = images[0];
  EXPECT_TRUE(image->IsCompressed());
  EXPECT_EQ(image->OriginalSize, static_cast<std::int64_t>(original.size()));
  EXPECT_EQ(image->CompressedSize(), compressed_size);
  EXPECT_EQ(ReadFileOrDie(image->OriginalImagePath()), original);
  // A second compression is refused and leaves the backup untouched.
  EXPECT_EQ(image->Compress(), errorAlreadyCompressed);
  EXPECT_EQ(ReadFileOrDie(image->BackupPath()), original);
  // RestoreReporting returns no error; the file gets its original bytes back and the record is no
  // longer compressed.
  ASSERT_FALSE(second.RestoreReporting({image->ID}));
  EXPECT_EQ(ReadFileOrDie(path), original);
  EXPECT_FALSE(image->IsCompressed());
}

}  // namespace
}  // namespace core::task
