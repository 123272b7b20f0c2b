#include "task/task_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "base/filepath.h"
#include "task/cache_name.h"
#include "task/errors.h"
#include "testing/base/fault_file_system.h"
#include "testing/task/task_test_env.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace core::task {
namespace {

using core::testing::ReadFileOrDie;
using core::testing::TempDir;
using core::testing::WaitUntil;
using testing::JpegBytes;
using testing::Options;
using testing::PngBytes;
using namespace std::chrono_literals;

// A gate that encoders wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until n encoders are held at the gate.
  bool AwaitWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

class TaskManagerTest : public ::testing::Test {
 protected:
  struct Event {
    std::string kind;  // start, success, failed
    std::uint64_t id;
    Error err;
  };

  TaskManagerTest() : fs_(RealFileSystem()), pipe_(RealFileSystem()) {
    env_.fs = &fs_;
    env_.cache_dir = tmp_.Join("cache");
    env_.compress = pipe_.AsCompressor();
    env_.detect = testing::FakeDetector(RealFileSystem());
    env_.thumbnail = testing::FakeThumbnailer(RealFileSystem());
  }

  std::unique_ptr<taskManager> NewManager(std::size_t parallel) {
    // The callbacks reach the manager they are given to; it exists before the first Compress.
    auto self = std::make_shared<taskManager*>(nullptr);
    CompressCallbacks callbacks;
    callbacks.onStart = [this, self](const std::shared_ptr<TaskImage>& image) {
      taskManager* raw = *self;
      // Raised with no lock held: the manager and the record answer at once.
      const bool removed = raw->GetImage(image->ID) == nullptr;
      EXPECT_EQ(removed, removed_on_start_);
      // A removed record keeps no thumbnail.
      EXPECT_EQ(!image->ThumbnailImagePath().err, !removed);
      Record({"start", image->ID, {}});
    };
    callbacks.onSuccess = [this, self](const std::shared_ptr<TaskImage>& image) {
      (*self)->Images();
      EXPECT_TRUE(image->IsCompressed());
      Record({"success", image->ID, {}});
    };
    callbacks.onFailed = [this](const std::shared_ptr<TaskImage>& image, const Error& err) {
      image->BackupPath();
      Record({"failed", image->ID, err});
    };
    auto m = std::make_unique<taskManager>(
        env_, taskManager::Config{.parallel = parallel, .callbacks = std::move(callbacks)});
    *self = m.get();
    return m;
  }

  void Record(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  // Waits until `n` success or failure events have arrived; returns all events.
  std::vector<Event> AwaitEnds(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] {
      return static_cast<std::size_t>(
                 std::count_if(events_.begin(), events_.end(),
                               [](const Event& e) { return e.kind != "start"; })) >= n;
    });
    return events_;
  }

  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Includes roots while another thread takes the progress names.
  std::pair<std::vector<std::shared_ptr<TaskImage>>, std::vector<std::string>> IncludeWithProgress(
      taskManager& m, const std::vector<std::string>& roots) {
    Chan<std::string> progress;
    std::vector<std::string> names;
    std::thread taker([&] {
      while (auto n = progress.Take()) names.push_back(*n);
    });
    auto added = m.Include(&progress, roots);
    progress.Close();
    taker.join();
    return {added, names};
  }

  static std::vector<std::string> Paths(const std::vector<std::shared_ptr<TaskImage>>& images) {
    std::vector<std::string> paths;
    for (const auto& i : images) paths.push_back(i->Path);
    return paths;
  }

  TempDir tmp_;
  FaultInjectingFileSystem fs_;  // the registry's; the fake pipeline uses the real one
  testing::FakePipeline pipe_;
  TaskEnv env_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;  // guarded by mu_
  bool removed_on_start_ = false;
};

TEST_F(TaskManagerTest, DefaultParallelismLeavesOneProcessor) {
  std::size_t cpus = std::thread::hardware_concurrency();
  std::size_t n = DefaultParallelism();
  EXPECT_GE(n, 1u);
  if (cpus >= 2) {
    EXPECT_LE(n, cpus - 1);
  }
}

TEST_F(TaskManagerTest, IncludeRegistersEachPathOnceInPathOrder) {
  auto m = NewManager(1);
  tmp_.WriteFile("d/b.png", "bb");
  tmp_.WriteFile("d/a.png", "a");
  tmp_.WriteFile("d/sub/c.gif", "ccc");
  tmp_.WriteFile("d/notes.txt", "x");

  // The folder and a file inside it, the file named first and spelt untidily.
  auto [added, names] = IncludeWithProgress(*m, {tmp_.path() + "//d/./b.png", tmp_.Join("d")});
  EXPECT_EQ(Paths(added), (std::vector<std::string>{tmp_.Join("d/a.png"), tmp_.Join("d/b.png"),
                                                    tmp_.Join("d/sub/c.gif")}));
  EXPECT_EQ(names, (std::vector<std::string>{"b.png", "a.png", "b.png", "c.gif"}));
  EXPECT_EQ(added[0]->OriginalSize, 1);
  EXPECT_EQ(added[2]->OriginalSize, 3);
  EXPECT_LT(added[0]->ID, added[1]->ID);
  EXPECT_LT(added[1]->ID, added[2]->ID);
  EXPECT_GE(added[0]->ID, 1u);

  // Again: nothing new, but every name is reported.
  auto [again, names2] = IncludeWithProgress(*m, {tmp_.Join("d")});
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(names2, (std::vector<std::string>{"a.png", "b.png", "c.gif"}));
  EXPECT_EQ(Paths(m->Images()), Paths(added));

  // Counted instead of handed over: the same finds, the latest name kept.
  IncludeProgress counted;
  EXPECT_TRUE(m->IncludeCounted(&counted, {tmp_.Join("d"), tmp_.Join("d/a.png")}).empty());
  EXPECT_EQ(counted.Count(), 4u);
  EXPECT_EQ(counted.LastName(), "a.png");
  EXPECT_EQ(m->GetImage(added[1]->ID), added[1]);
  EXPECT_EQ(m->GetImage(0), nullptr);

  // A removed path included again gets a new id.
  std::uint64_t old_id = added[0]->ID;
  m->Remove({old_id, 987654321});
  EXPECT_EQ(m->GetImage(old_id), nullptr);
  auto readded = m->Include(nullptr, {tmp_.Join("d/a.png")});
  ASSERT_EQ(readded.size(), 1u);
  EXPECT_GT(readded[0]->ID, added[2]->ID);
}

TEST_F(TaskManagerTest, EmptyRootNamesNothing) {
  auto m = NewManager(1);
  tmp_.WriteFile("cwd/here.png", "x");
  std::string old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp_.Join("cwd"));
  auto added = m->Include(nullptr, {"", "missing.png"});
  auto relative = m->Include(nullptr, {"./here.png"});
  std::filesystem::current_path(old_cwd);
  EXPECT_TRUE(added.empty());
  ASSERT_EQ(relative.size(), 1u);
  EXPECT_EQ(relative[0]->Path, "here.png");
}

TEST_F(TaskManagerTest, CompressTwiceFailsTheSecondWithAlreadyCompressed) {
  auto m = NewManager(1);
  tmp_.WriteFile("d/a.jpg", JpegBytes(1000));
  tmp_.WriteFile("d/b.png", PngBytes(1000));
  auto images = m->Include(nullptr, {tmp_.Join("d")});
  ASSERT_EQ(images.size(), 2u);

  m->Compress({images[0]->ID}, Options(""));
  auto events = AwaitEnds(1);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "start");
  EXPECT_EQ(events[1].kind, "success");
  EXPECT_EQ(ReadFileOrDie(images[0]->Path).size(), 500u);

  // An empty id list queues everything, also the compressed image.
  m->Compress({}, Options(""));
  events = AwaitEnds(3);
  ASSERT_EQ(events.size(), 6u);
  int already = 0, success = 0;
  for (const Event& e : events) {
    if (e.kind == "failed" && e.err == errorAlreadyCompressed && e.id == images[0]->ID) ++already;
    if (e.kind == "success" && e.id == images[1]->ID) ++success;
  }
  EXPECT_EQ(already, 1);
  EXPECT_EQ(success, 1);

  // Nothing registered is asked for: nothing happens. The queue is first in,
  // first out with one slot, so anything queued for 424242 would start before
  // a marker queued behind it ends.
  m->Compress({424242}, Options(""));
  EXPECT_EQ(m->WaitingCount(), 0u);
  m->Compress({images[0]->ID}, Options(""));  // the marker
  events = AwaitEnds(4);
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[6].kind, "start");
  EXPECT_EQ(events[6].id, images[0]->ID);
  EXPECT_EQ(events[7].kind, "failed");
  EXPECT_EQ(events[7].err, errorAlreadyCompressed);
}

TEST_F(TaskManagerTest, FailuresReachTheCallbackWithTheirOwnError) {
  auto m = NewManager(1);
  tmp_.WriteFile("d/big.jpg", JpegBytes(100));
  tmp_.WriteFile("d/bmp.png", "BM not an image we compress");
  auto images = m->Include(nullptr, {tmp_.Join("d")});
  pipe_.encode = [](const std::string& in) { return in + in; };
  m->Compress({}, Options(""));
  auto events = AwaitEnds(2);
  std::map<std::string, Error> errors;
  for (const Event& e : events) {
    if (e.kind == "failed") errors[filepath::Base(m->GetImage(e.id)->Path)] = e.err;
  }
  EXPECT_EQ(errors["big.jpg"], ErrorCompressLarger);
  EXPECT_EQ(errors["bmp.png"], errorFormatNotSupported);
}

// The result vanished between the compression and the worker's look at it.
TEST_F(TaskManagerTest, UnreadableResultFailsWithCompressFileFailed) {
  auto m = NewManager(1);
  tmp_.WriteFile("d/a.png", PngBytes(1000));
  auto images = m->Include(nullptr, {tmp_.Join("d")});
  // The compression itself looks at the destination three times (whether it is
  // a result in force already, before it writes, and for the result's stamp);
  // the fourth look is the worker's.
  fs_.FailNth(FsOp::kStat, 4, ENOENT, "/d/a.png.webp");
  m->Compress({}, Options("", "webp_lossless"));
  auto events = AwaitEnds(1);
  ASSERT_EQ(events.back().kind, "failed");
  EXPECT_EQ(events.back().err, ErrorCompressFileFailed);
  EXPECT_TRUE(images[0]->IsCompressed());
}

TEST(ImageQueueTest, EntriesAreRecordsNotPaths) {
  TaskEnv env;
  auto a = std::make_shared<TaskImage>(env, 1, "/p/x.png", 1);
  auto b = std::make_shared<TaskImage>(env, 2, "/p/x.png", 1);  // same path, other record
  auto c = std::make_shared<TaskImage>(env, 3, "/p/y.png", 1);
  ImageQueue q;
  EXPECT_EQ(q.Pop(), nullptr);
  q.Append(a);
  q.Append(b);
  q.Append(a);
  q.Append(c);
  EXPECT_EQ(q.Length(), 3u);
  EXPECT_EQ(q.IndexOf(b), 1);
  q.Remove(a);
  q.Remove(a);
  EXPECT_EQ(q.IndexOf(a), -1);
  EXPECT_EQ(q.IndexOf(c), 1);
  EXPECT_EQ(q.Pop(), b);
  EXPECT_EQ(q.Pop(), c);
  EXPECT_EQ(q.Length(), 0u);
}

// With one slot: the first image holds it at a gate, the second has been taken
// by the dispatcher (which then waits for the slot), the others wait in the queue.
TEST_F(TaskManagerTest, RestoreOrRemoveOfAWaitingImageTakesItOffTheQueue) {
  auto m = NewManager(1);
  for (const char* n : {"d/0.jpg", "d/1.jpg", "d/2.jpg", "d/3.jpg", "d/4.jpg"})
    tmp_.WriteFile(n, JpegBytes(400));
  auto images = m->Include(nullptr, {tmp_.Join("d")});
  Gate gate;
  pipe_.during_encode = [&](const std::string&) { gate.Wait(); };
  std::vector<std::uint64_t> ids;
  for (const auto& i : images) ids.push_back(i->ID);
  m->Compress(ids, Options(""));
  ASSERT_TRUE(gate.AwaitWaiting(1));
  ASSERT_TRUE(WaitUntil([&] { return m->DispatcherWaitsForSlot(); }));
  ASSERT_EQ(m->WaitingCount(), 3u);

  m->Restore({images[2]->ID});
  m->Remove({images[3]->ID});
  EXPECT_EQ(m->WaitingCount(), 1u);
  EXPECT_EQ(m->GetImage(images[3]->ID), nullptr);
  // Asking again for a waiting image does not queue it twice.
  m->Compress({images[4]->ID}, Options(""));
  EXPECT_EQ(m->WaitingCount(), 1u);

  gate.Open();
  AwaitEnds(3);
  // A marker behind them: had 2 or 3 stayed queued, they would start before it
  // (first in, first out, one slot).
  m->Compress({images[0]->ID}, Options(""));
  AwaitEnds(4);
  std::vector<std::uint64_t> started;
  for (const Event& e : Events()) {
    if (e.kind == "start") started.push_back(e.id);
  }
  EXPECT_EQ(started, (std::vector<std::uint64_t>{images[0]->ID, images[1]->ID, images[4]->ID,
                                                 images[0]->ID}));
  EXPECT_FALSE(images[2]->IsCompressed());
  EXPECT_FALSE(images[3]->IsCompressed());
}

// A request made while the image's compression runs changes neither that
// compression nor where its files are found afterwards.
TEST_F(TaskManagerTest, OptionsOfARunningCompressionStayFixed) {
  auto m = NewManager(1);
  const std::string original = PngBytes(1000);
  tmp_.WriteFile("d/a.png", original);
  std::filesystem::create_directories(tmp_.Join("out"));
  auto images = m->Include(nullptr, {tmp_.Join("d")});
  Gate gate;
  pipe_.during_encode = [&](const std::string&) { gate.Wait(); };
  m->Compress({}, Options("", "webp_lossy"));
  ASSERT_TRUE(gate.AwaitWaiting(1));
  m->Compress({}, Options(tmp_.Join("out")));  // queued again with other options
  gate.Open();
  auto events = AwaitEnds(2);
  ASSERT_EQ(events.back().kind, "failed");
  EXPECT_EQ(events.back().err, errorAlreadyCompressed);
  EXPECT_EQ(images[0]->CompressedImagePath(), tmp_.Join("d/a.png.webp"));
  m->Restore({images[0]->ID});
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("d/a.png")), original);
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("d/a.png.webp")));
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("out/a.png")));
}

// Removed or restored after the dispatcher took it, before a slot was free: its
// compression is cancelled before anything is touched, and reported so.
TEST_F(TaskManagerTest, ImageRemovedOrRestoredWhileTakenIsCancelled) {
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "remove" : "restore");
    TempDir dir;
    removed_on_start_ = false;
    const std::string original = JpegBytes(400, 'o');
    dir.WriteFile("1.jpg", JpegBytes(400));
    const std::string second = dir.WriteFile("2.jpg", original);
    auto m = NewManager(1);
    auto images = m->Include(nullptr, {dir.path()});
    Gate gate;
    pipe_.during_encode = [&](const std::string&) { gate.Wait(); };
    const int calls = pipe_.calls();
    m->Compress({images[0]->ID, images[1]->ID}, Options(""));
    ASSERT_TRUE(gate.AwaitWaiting(1));
    // Image 2 is next: wait until the dispatcher has taken it off the queue.
    ASSERT_TRUE(WaitUntil([&] { return m->DispatcherWaitsForSlot(); }));
    ASSERT_EQ(m->WaitingCount(), 0u);
    removed_on_start_ = remove;
    if (remove) {
      m->Remove({images[1]->ID});
    } else {
      m->Restore({images[1]->ID});
    }
    gate.Open();
    auto events = AwaitEnds(2);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.back().kind, "failed");
    EXPECT_EQ(events.back().id, images[1]->ID);
    EXPECT_EQ(events.back().err, ErrorCancelled);
    EXPECT_EQ(pipe_.calls(), calls + 1);  // the encoder never saw image 2
    EXPECT_FALSE(images[1]->IsCompressed());
    EXPECT_EQ(images[1]->BackupPath(), "");
    EXPECT_FALSE(std::filesystem::exists(tmp_.Join("cache/backup/" + CacheFileName(second))));
    EXPECT_EQ(ReadFileOrDie(second), original);
    pipe_.during_encode = nullptr;
    m.reset();
    std::lock_guard lock(mu_);
    events_.clear();
  }
}

TEST_F(TaskManagerTest, AtMostNEncodersRunAtOnce) {
  auto m = NewManager(3);
  EXPECT_EQ(m->parallel(), 3u);
  for (int i = 0; i < 12; ++i) tmp_.WriteFile("d/" + std::to_string(i) + ".jpg", JpegBytes(300));
  auto images = m->Include(nullptr, {tmp_.Join("d")});
  Gate gate;
  std::atomic<int> calls{0};
  pipe_.during_encode = [&](const std::string&) {
    if (calls++ < 3) gate.Wait();  // the first three hold their slots
  };
  m->Compress({}, Options(""));
  ASSERT_TRUE(gate.AwaitWaiting(3));
  // The dispatcher has taken the fourth image and found every slot taken.
  ASSERT_TRUE(WaitUntil([&] { return m->DispatcherWaitsForSlot(); }));
  EXPECT_EQ(m->WaitingCount(), 8u);
  EXPECT_EQ(pipe_.max_running(), 3);
  EXPECT_EQ(calls.load(), 3);
  gate.Open();
  auto events = AwaitEnds(12);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const Event& e) { return e.kind == "success"; }),
            12);
  EXPECT_EQ(pipe_.max_running(), 3);
}

// ---------------------------------------------------------------------------
// Waking, and no disk work under the manager's lock

// The dispatcher sleeps without a timeout while the queue is empty, so only the
// queueing of an image wakes it: without that wake this test never ends.
TEST_F(TaskManagerTest, AQueuedImageWakesTheSleepingDispatcher) {
  tmp_.WriteFile("w/a.jpg", JpegBytes(100));
  tmp_.WriteFile("w/b.jpg", JpegBytes(100));
  auto m = NewManager(1);
  auto added = m->Include(nullptr, {tmp_.Join("w")});
  ASSERT_EQ(added.size(), 2u);
  for (std::size_t i = 0; i < added.size(); ++i) {
    // Asleep on the empty queue, nothing running.
    ASSERT_TRUE(m->WaitUntilIdle(std::chrono::hours(1)));
    EXPECT_TRUE(m->DispatcherIdle());
    m->Compress({added[i]->ID}, Options(""));
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [](auto& e) {
               return e.kind == "success";
             })) == i + 1;
    });
  }
}

// The condition shutdown waits for: no image waiting or being compressed.
TEST_F(TaskManagerTest, WaitUntilIdleWaitsForTheLastCompressionToEnd) {
  for (int i = 0; i < 3; ++i) tmp_.WriteFile("i/" + std::to_string(i) + ".jpg", JpegBytes(200));
  auto m = NewManager(1);
  auto added = m->Include(nullptr, {tmp_.Join("i")});
  Gate gate;
  pipe_.during_encode = [&](const std::string&) { gate.Wait(); };
  m->Compress({}, Options(""));
  ASSERT_TRUE(gate.AwaitWaiting(1));
  // One encoding, two waiting: not idle, at once.
  EXPECT_FALSE(m->WaitUntilIdle(0ms));
  EXPECT_FALSE(m->DispatcherIdle());
  gate.Open();
  ASSERT_TRUE(m->WaitUntilIdle(std::chrono::hours(1)));
  // Every compression has been reported by then.
  auto events = Events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const Event& e) { return e.kind == "success"; }),
            3);
}

// Holds the first file-system call of kind `op` whose path contains `part` at
// `gate`; every later call goes through.
void HoldFirst(FaultInjectingFileSystem& fs, FsOp op, std::string part, Gate& gate) {
  auto armed = std::make_shared<std::atomic<bool>>(true);
  fs.SetHook([op, part = std::move(part), &gate, armed](FsOp o, const std::string& path) {
    if (o == op && path.find(part) != std::string::npos && armed->exchange(false)) gate.Wait();
  });
}

// While an Include walks a folder, every other request is answered: lookups,
// a whole compression, a restore and a removal (each of which waited for the
// whole walk when the walk held the manager's lock).
TEST_F(TaskManagerTest, RequestsAreAnsweredWhileAnIncludeWalks) {
  const std::string original = JpegBytes(400, 'o');
  const std::string old = tmp_.WriteFile("old/a.jpg", original);
  tmp_.WriteFile("big/sub/b.jpg", JpegBytes(100));
  tmp_.WriteFile("big/sub/c.png", PngBytes(100));
  auto m = NewManager(1);
  auto before = m->Include(nullptr, {tmp_.Join("old")});
  ASSERT_EQ(before.size(), 1u);
  const std::uint64_t id = before[0]->ID;

  Gate gate;
  HoldFirst(fs_, FsOp::kReadDir, "/big/sub", gate);
  std::vector<std::shared_ptr<TaskImage>> added;
  std::vector<std::string> names;
  std::thread include(
      [&] { std::tie(added, names) = IncludeWithProgress(*m, {tmp_.Join("big")}); });
  ASSERT_TRUE(gate.AwaitWaiting(1));

  EXPECT_EQ(m->GetImage(id), before[0]);
  EXPECT_EQ(Paths(m->Images()), std::vector<std::string>{old});
  m->Compress({id}, Options(""));
  auto events = AwaitEnds(1);
  ASSERT_EQ(events.back().kind, "success");
  EXPECT_FALSE(m->RestoreReporting({id}));
  EXPECT_EQ(ReadFileOrDie(old), original);
  m->Remove({id});
  EXPECT_EQ(m->GetImage(id), nullptr);

  gate.Open();
  include.join();
  EXPECT_EQ(Paths(added),
            (std::vector<std::string>{tmp_.Join("big/sub/b.jpg"), tmp_.Join("big/sub/c.png")}));
  EXPECT_EQ(names, (std::vector<std::string>{"b.jpg", "c.png"}));
  EXPECT_EQ(m->Images().size(), 2u);
  EXPECT_EQ(m->States().Snapshot().size(), 2u);
}

// Two Includes of one folder at once register every path once: a path found by
// both belongs to the first that registers it; the other one still reports
// every find's name.
TEST_F(TaskManagerTest, TwoIncludesOfOneFolderAtOnceRegisterEachPathOnce) {
  constexpr int kFiles = 300;  // more than one batch of registrations
  for (int i = 0; i < kFiles; ++i) tmp_.WriteFile("d/" + std::to_string(i) + ".jpg", JpegBytes(30));
  auto m = NewManager(1);

  // The first walk is held until the second Include has registered everything.
  Gate gate;
  HoldFirst(fs_, FsOp::kReadDir, "/d", gate);
  std::vector<std::shared_ptr<TaskImage>> first;
  std::vector<std::string> firstNames;
  std::thread held(
      [&] { std::tie(first, firstNames) = IncludeWithProgress(*m, {tmp_.Join("d")}); });
  ASSERT_TRUE(gate.AwaitWaiting(1));
  auto [second, secondNames] = IncludeWithProgress(*m, {tmp_.Join("d")});
  gate.Open();
  held.join();
  EXPECT_EQ(second.size(), static_cast<std::size_t>(kFiles));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(firstNames.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(firstNames, secondNames);

  // Many at once, unsynchronised: every path once, with one id, in both maps.
  TempDir other;
  for (int i = 0; i < kFiles; ++i) other.WriteFile(std::to_string(i) + ".png", PngBytes(30));
  std::vector<std::vector<std::shared_ptr<TaskImage>>> results(6);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = m->Include(nullptr, {other.path()}); });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> ids;
  std::set<std::string> paths;
  std::size_t total = 0;
  for (const auto& r : results) {
    total += r.size();
    for (const auto& image : r) {
      ids.insert(image->ID);
      paths.insert(image->Path);
      EXPECT_EQ(m->GetImage(image->ID), image);
    }
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kFiles));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(m->Images().size(), static_cast<std::size_t>(2 * kFiles));
  EXPECT_EQ(m->States().Snapshot().size(), static_cast<std::size_t>(2 * kFiles));
}

// While a restore copies an original back, the registry answers, and a Remove
// or a Compress of that very image during the copy ends as if it had come after.
TEST_F(TaskManagerTest, RequestsDuringARestoreCopy) {
  enum class During { kNothing, kRemove, kCompress };
  for (const During during : {During::kNothing, During::kRemove, During::kCompress}) {
    SCOPED_TRACE(static_cast<int>(during));
    TempDir dir;
    const std::string original = JpegBytes(600, 'o');
    const std::string path = dir.WriteFile("a.jpg", original);
    dir.WriteFile("b.jpg", JpegBytes(300));
    auto m = NewManager(1);
    auto images = m->Include(nullptr, {dir.path()});
    ASSERT_EQ(images.size(), 2u);
    const std::uint64_t a = images[0]->ID, b = images[1]->ID;
    m->Compress({a}, Options(""));
    ASSERT_EQ(AwaitEnds(1).back().kind, "success");
    const std::string backup = images[0]->BackupPath();
    ASSERT_FALSE(backup.empty());

    Gate gate;
    HoldFirst(fs_, FsOp::kOpenRead, "/cache/backup/", gate);
    Error restored;
    std::thread restore([&] { restored = m->RestoreReporting({a}); });
    ASSERT_TRUE(gate.AwaitWaiting(1));
    // The copy is held: lookups answer, and another image compresses meanwhile.
    EXPECT_EQ(m->GetImage(a), images[0]);
    EXPECT_EQ(m->Images().size(), 2u);
    m->Compress({b}, Options(""));
    ASSERT_EQ(AwaitEnds(2).back().id, b);
    std::thread other;
    if (during == During::kRemove) {
      // Remove returns once the copy has ended; the image leaves the registry at once.
      other = std::thread([&] { m->Remove({a}); });
      ASSERT_TRUE(WaitUntil([&] { return m->GetImage(a) == nullptr; }));
    } else if (during == During::kCompress) {
      m->Compress({a}, Options(""));
    }
    gate.Open();
    restore.join();
    if (other.joinable()) other.join();
    EXPECT_FALSE(restored) << restored.text();

    std::optional<ImageStatus> state;
    for (const ImageStatus& s : m->States().Snapshot()) {
      if (s.id == a) state = s;
    }
    switch (during) {
      case During::kNothing:
        EXPECT_EQ(ReadFileOrDie(path), original);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->state, ImageState::kRestored);
        break;
      case During::kRemove:
        EXPECT_EQ(ReadFileOrDie(path), original);
        EXPECT_FALSE(state);  // not brought back by the restore's end
        EXPECT_EQ(m->GetImage(a), nullptr);
        break;
      case During::kCompress: {
        // Compressed again after the restore.
        auto events = AwaitEnds(3);
        EXPECT_EQ(events.back().id, a);
        EXPECT_EQ(events.back().kind, "success");
        EXPECT_TRUE(images[0]->IsCompressed());
        EXPECT_LT(ReadFileOrDie(path).size(), original.size());
        ASSERT_TRUE(state);
        ASSERT_TRUE(m->WaitUntilIdle(std::chrono::hours(1)));
        for (const ImageStatus& s : m->States().Snapshot()) {
          if (s.id == a) {
            EXPECT_EQ(s.state, ImageState::kCompressed);
          }
        }
        break;
      }
    }
    if (during != During::kCompress) {
      EXPECT_FALSE(std::filesystem::exists(backup));
    }
    fs_.SetHook(nullptr);
    m.reset();
    std::lock_guard lock(mu_);
    events_.clear();
  }
}

}  // namespace
}  // namespace core::task
