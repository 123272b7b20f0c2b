#include "task/image_state.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "task/errors.h"
#include "task/task_manager.h"
#include "testing/task/task_test_env.h"
#include "testing/temp_dir.h"

namespace core::task {
namespace {

using core::testing::TempDir;
using testing::JpegBytes;
using testing::Options;
using testing::PngBytes;
using namespace std::chrono_literals;

ImageStatus Idle(std::uint64_t id, std::string path) {
  return ImageStatus{
      .id = id, .path = std::move(path), .originalSize = 100 * static_cast<std::int64_t>(id)};
}

// Takes what is pending at once (the watcher must have something).
ImagesChange Take(ImageWatcher& w) {
  ImagesChange change;
  EXPECT_EQ(w.Next(0ms, &change), ImageWatcher::Wake::kChange);
  return change;
}

std::vector<std::pair<std::uint64_t, ImageState>> States(const std::vector<ImageStatus>& images) {
  std::vector<std::pair<std::uint64_t, ImageState>> out;
  for (const ImageStatus& s : images) out.emplace_back(s.id, s.state);
  return out;
}

class ImageStatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetWriterForTest([this](const std::string& line) {
      std::lock_guard lock(logMu_);
      log_ += line;
    });
  }
  void TearDown() override { log::SetWriterForTest(nullptr); }

  std::string Log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  std::mutex logMu_;
  std::string log_;
};

TEST_F(ImageStatesTest, FirstBatchHoldsWaitingAndCompressingImagesOnly) {
  ImageStates states;
  states.Added({Idle(1, "/a"), Idle(2, "/b"), Idle(3, "/c"), Idle(4, "/d")});
  states.Waiting(2);
  states.Waiting(3);
  states.Compressing(3, "png");
  states.Waiting(4);
  states.Compressing(4, "jpg");
  states.Compressed(4, 40, true);

  auto w = states.Watch();
  ImagesChange first = Take(*w);
  EXPECT_EQ(States(first.images), (std::vector<std::pair<std::uint64_t, ImageState>>{
                                      {2, ImageState::kWaiting}, {3, ImageState::kCompressing}}));
  EXPECT_EQ(first.images[1].format, "png");

  // With nothing waiting the first batch still comes, empty.
  ImageStates empty;
  auto w2 = empty.Watch();
  ImagesChange none = Take(*w2);
  EXPECT_TRUE(none.images.empty());
  EXPECT_EQ(w2->Next(0ms, &none), ImageWatcher::Wake::kTimeout);
}

TEST_F(ImageStatesTest, EveryWatcherGetsTheLatestStateOfEachChangedImage) {
  ImageStates states;
  states.Added({Idle(1, "/a"), Idle(2, "/b")});
  auto w1 = states.Watch();
  auto w2 = states.Watch();
  Take(*w1);
  Take(*w2);

  states.Waiting(1);
  states.Compressing(1, "jpg");
  states.Failed(1, "COMPRESS_LARGER", false);
  states.Added({Idle(3, "/c")});
  for (ImageWatcher* w : {w1.get(), w2.get()}) {
    ImagesChange c = Take(*w);
    ASSERT_EQ(c.images.size(), 2u);
    // Three changes of image 1 arrive as its latest state.
    EXPECT_EQ(c.images[0].id, 1u);
    EXPECT_EQ(c.images[0].state, ImageState::kFailed);
    EXPECT_EQ(c.images[0].error, "COMPRESS_LARGER");
    EXPECT_EQ(c.images[0].format, "jpg");
    EXPECT_EQ(c.images[1], Idle(3, "/c"));
  }

  // A removal replaces pending changes of the same image.
  states.Waiting(2);
  states.Removed({2, 99});
  ImagesChange c = Take(*w1);
  EXPECT_TRUE(c.images.empty());
  EXPECT_EQ(c.removed, std::vector<std::uint64_t>{2});
  // Later reports about a removed image are not published.
  states.Compressing(2, "jpg");
  EXPECT_EQ(w1->Next(0ms, &c), ImageWatcher::Wake::kTimeout);
  EXPECT_EQ(States(states.Snapshot()), (std::vector<std::pair<std::uint64_t, ImageState>>{
                                           {1, ImageState::kFailed}, {3, ImageState::kIdle}}));
}

TEST_F(ImageStatesTest, AStalledWatcherIsDroppedAndTheOthersGoOn) {
  std::mutex clockMu;
  ImageStates::Clock::time_point now{};
  auto advance = [&](std::chrono::seconds d) {
    std::lock_guard lock(clockMu);
    now += d;
  };
  ImageStates states(ImageStates::Config{.dropTimeout = 30s, .now = [&] {
                                           std::lock_guard lock(clockMu);
                                           return now;
                                         }});
  states.Added({Idle(1, "/a"), Idle(2, "/b")});
  auto stalled = states.Watch();
  auto live = states.Watch();
  Take(*stalled);
  Take(*live);

  states.Waiting(1);  // the stalled watcher leaves this undelivered
  Take(*live);
  advance(30s);
  states.Waiting(2);  // 30 s undelivered: the stalled watcher is dropped now
  EXPECT_TRUE(stalled->dropped());
  EXPECT_FALSE(live->dropped());
  EXPECT_NE(Log().find("dropped an image watcher"), std::string::npos) << Log();

  ImagesChange c;
  EXPECT_EQ(stalled->Next(0ms, &c), ImageWatcher::Wake::kDropped);
  c = Take(*live);
  ASSERT_EQ(c.images.size(), 1u);
  EXPECT_EQ(c.images[0].id, 2u);

  // A watcher that takes its changes is never dropped, however long it was idle.
  advance(100s);
  states.Compressing(2, "png");
  advance(29s);
  states.Compressed(2, 5, true);
  EXPECT_FALSE(live->dropped());
  c = Take(*live);
  EXPECT_EQ(c.images[0].state, ImageState::kCompressed);
}

TEST_F(ImageStatesTest, NextWakesWhenAChangeArrivesFromAnotherThread) {
  ImageStates states;
  states.Added({Idle(1, "/a")});
  auto w = states.Watch();
  Take(*w);
  std::jthread worker([&] { states.Waiting(1); });
  ImagesChange c;
  ASSERT_EQ(w->Next(std::chrono::milliseconds(std::chrono::minutes(1)), &c),
            ImageWatcher::Wake::kChange);
  EXPECT_EQ(c.images[0].state, ImageState::kWaiting);
}

// The states the task manager keeps, with the fake pipeline on real files.
class ManagedStatesTest : public ImageStatesTest {
 protected:
  ManagedStatesTest() : pipe_(RealFileSystem()) {
    env_.cache_dir = tmp_.Join("cache");
    env_.compress = pipe_.AsCompressor();
    env_.detect = testing::FakeDetector(RealFileSystem());
    env_.thumbnail = testing::FakeThumbnailer(RealFileSystem());
    manager_ = std::make_unique<taskManager>(
        env_, taskManager::Config{
                  .parallel = 1,
                  .callbacks = {.onSuccess = [this](const std::shared_ptr<TaskImage>&) { Ended(); },
                                .onFailed = [this](const std::shared_ptr<TaskImage>&,
                                                   const Error&) { Ended(); }}});
  }

  void Ended() {
    std::lock_guard lock(mu_);
    ++ended_;
    cv_.notify_all();
  }
  // Waits until n compressions have ended since the start.
  void AwaitEnded(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return ended_ >= n; }));
  }

  ImageStatus Status(std::uint64_t id) {
    for (const ImageStatus& s : manager_->States().Snapshot()) {
      if (s.id == id) return s;
    }
    return {};
  }

  TempDir tmp_;
  testing::FakePipeline pipe_;
  TaskEnv env_;
  std::unique_ptr<taskManager> manager_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;  // guarded by mu_
};

TEST_F(ManagedStatesTest, DimensionsAreShownTurnedByTheOriginalsOrientation) {
  // The original (1000 bytes) is stored 600 x 300 with orientation 6; the fake
  // result (500 bytes) is stored 300 x 150, and a WebP-like result has no
  // orientation of its own: it is shown as the original is.
  env_.probe = [](const std::string& path) -> PictureProbe {
    const auto size = std::filesystem::file_size(path);
    if (size == 1000) return {600, 300, 6};
    if (size == 500) return {300, 150, 1};
    return {};
  };
  tmp_.WriteFile("d/a.jpg", JpegBytes(1000));
  tmp_.WriteFile("d/b.jpg", JpegBytes(800));  // cannot be probed
  auto images = manager_->Include(nullptr, {tmp_.Join("d")});
  ASSERT_EQ(images.size(), 2u);
  const std::uint64_t a = images[0]->ID, b = images[1]->ID;
  EXPECT_EQ(Status(a).width, 300);
  EXPECT_EQ(Status(a).height, 600);
  EXPECT_EQ(Status(a).orientation, 6);
  EXPECT_EQ(Status(b).width, 0);
  EXPECT_EQ(Status(b).orientation, 0);

  manager_->Compress({a}, Options(""));
  AwaitEnded(1);
  ASSERT_EQ(Status(a).state, ImageState::kCompressed);
  EXPECT_EQ(Status(a).compressedWidth, 150);
  EXPECT_EQ(Status(a).compressedHeight, 300);
  manager_->Restore({a});
  EXPECT_EQ(Status(a).compressedWidth, 0);
  EXPECT_EQ(Status(a).compressedHeight, 0);
  EXPECT_EQ(Status(a).width, 300);  // the original's stay
}

TEST_F(ManagedStatesTest, StatesFollowIncludeCompressRestoreAndRemove) {
  tmp_.WriteFile("d/a.jpg", JpegBytes(1000));
  tmp_.WriteFile("d/b.jpg", JpegBytes(800));
  tmp_.WriteFile("d/c.png", PngBytes(1000));
  auto images = manager_->Include(nullptr, {tmp_.Join("d")});
  ASSERT_EQ(images.size(), 3u);
  const std::uint64_t a = images[0]->ID, b = images[1]->ID, c = images[2]->ID;
  EXPECT_EQ(Status(a), (ImageStatus{.id = a, .path = tmp_.Join("d/a.jpg"), .originalSize = 1000}));
  auto watcher = manager_->States().Watch();
  EXPECT_TRUE(Take(*watcher).images.empty());

  // Held inside the encoder: a is compressing, b and c wait.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool inside = false, open = false;
  pipe_.during_encode = [&](const std::string&) {
    std::unique_lock lock(gateMu);
    inside = true;
    gateCv.notify_all();
    gateCv.wait(lock, [&] { return open; });
  };
  manager_->Compress({a, b, c}, Options(""));
  {
    std::unique_lock lock(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lock, 20s, [&] { return inside; }));
  }
  EXPECT_EQ(Status(a).state, ImageState::kCompressing);
  EXPECT_EQ(Status(a).format, "jpg");
  // A second page opening now starts from exactly these three.
  auto late = manager_->States().Watch();
  EXPECT_EQ(
      States(Take(*late).images),
      (std::vector<std::pair<std::uint64_t, ImageState>>{
          {a, ImageState::kCompressing}, {b, ImageState::kWaiting}, {c, ImageState::kWaiting}}));
  // The dispatcher takes b off the queue and waits for the slot; c stays queued.
  for (int i = 0; i < 10000 && manager_->WaitingCount() != 1; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(manager_->WaitingCount(), 1u);
  // c leaves the queue through Restore: back to idle, as there was nothing to restore.
  manager_->Restore({c});
  EXPECT_EQ(Status(c).state, ImageState::kIdle);
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  AwaitEnded(2);
  EXPECT_EQ(Status(a).state, ImageState::kCompressed);
  EXPECT_EQ(Status(a).compressedSize, 500);
  EXPECT_EQ(Status(b).state, ImageState::kCompressed);

  // Compressing it again is refused, and it stays compressed.
  manager_->Compress({a}, Options(""));
  AwaitEnded(3);
  EXPECT_EQ(Status(a).state, ImageState::kCompressed);
  EXPECT_EQ(Status(a).error, errorAlreadyCompressed.text());

  manager_->Restore({a});
  EXPECT_EQ(Status(a).state, ImageState::kRestored);
  EXPECT_EQ(Status(a).compressedSize, 0);

  // A failure keeps its text.
  pipe_.fail = Error::New("encoder said \xFF no");
  manager_->Compress({c}, Options(""));
  AwaitEnded(4);
  EXPECT_EQ(Status(c).state, ImageState::kFailed);
  EXPECT_EQ(Status(c).error, "encoder said \xFF no");
  EXPECT_EQ(Status(c).format, "png");

  manager_->Remove({a});
  EXPECT_EQ(manager_->States().Snapshot().size(), 2u);

  // The first watcher saw the last state of each image and the removal.
  ImagesChange all;
  std::map<std::uint64_t, ImageState> last;
  std::vector<std::uint64_t> removed;
  while (watcher->Next(0ms, &all) == ImageWatcher::Wake::kChange) {
    for (const ImageStatus& s : all.images) last[s.id] = s.state;
    removed.insert(removed.end(), all.removed.begin(), all.removed.end());
  }
  EXPECT_EQ(last[b], ImageState::kCompressed);
  EXPECT_EQ(last[c], ImageState::kFailed);
  EXPECT_EQ(removed, std::vector<std::uint64_t>{a});
}

}  // namespace
}  // namespace core::task
