// The handlers of `Page` on a task manager with a fake pipeline, through fake streams.
#include "web/page_rpc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/filepath.h"
#include "base/log.h"
#include "task/errors.h"
#include "testing/task/task_test_env.h"
#include "testing/temp_dir.h"

namespace core::web {
namespace {

using namespace std::chrono_literals;

// Records the events of one WatchImages stream. When hold is set, a send waits
// inside SendMessage until Release, like a client that stopped reading.
class WatchSink : public StreamSink {
 public:
  // Set before the stream starts; once set, each SendMessage blocks until Release, so WatchImages
  // stays stuck inside Send while later changes pile up in its queue.
  bool hold = false;

  // Records the event before it blocks, so WaitFor sees a stalled stream's first event while the
  // send has not returned; returns false after Leave, which WatchImages takes as the client being
  // gone.
  bool SendMessage(std::string_view bytes) override {
    ImagesEvent m;
    // Each sent message must decode as ImagesEvent; on failure the error is reported but the
    // message is still recorded.
    EXPECT_TRUE(m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    std::unique_lock lock(mu_);
    messages_.push_back(m);
    // Wakes WaitFor for the new message before the send may block on hold.
    changed_.notify_all();
    // Without hold the predicate is true at once; with hold only Release ends the wait, since
    // Leave notifies but leaves the predicate false.
    changed_.wait(lock, [&] { return !hold || released_; });
    return !gone_;
  }
  // WatchImages polls this with a zero timeout, so the predicate form returns gone_ at once.
  bool WaitDone(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return gone_; });
  }
  // After this the next WaitDone returns true and the next SendMessage returns false.
  void Leave() {
    std::lock_guard lock(mu_);
    gone_ = true;
    changed_.notify_all();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until at least n events arrived; returns them.
  std::vector<ImagesEvent> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // A 20 s ceiling keeps a broken stream from hanging the test; on timeout the failure message
    // shows how many events had arrived.
    EXPECT_TRUE(changed_.wait_for(lock, 20s, [&] { return messages_.size() >= n; }))
        << messages_.size();
    // Returns a copy, so the caller reads it without mu_ while the stream thread keeps appending.
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<ImagesEvent> messages_;  // guarded by mu_
  bool gone_ = false;                  // guarded by mu_
  bool released_ = false;              // guarded by mu_
};

// Builds a task manager with one worker on a fake pipeline in a temporary folder, puts a PageRPC
// on top, and captures the log so a test can look for warnings.
class PageRPCTest : public ::testing::Test {
 protected:
  PageRPCTest() : pipe_(RealFileSystem()) {
    env_.cache_dir = tmp_.Join("cache");
    env_.compress = pipe_.AsCompressor();
    env_.detect = task::testing::FakeDetector(RealFileSystem());
    // Thumbnails are not under test; each file gets the same fixed answer.
    env_.thumbnail = [](const std::string&) -> Result<std::string> { return {"png", {}}; };
    // Every JPEG is stored 600 x 300 with orientation 6; nothing else can be probed.
    env_.probe = [](const std::string& path) {
      // The probe is what gives images their dimensions; a PNG gets an empty probe, so the Images
      // test sees width 0 and orientation 0 for it.
      return path.ends_with(".jpg") ? task::PictureProbe{600, 300, 6} : task::PictureProbe{};
    };
    // One worker makes compressions run one at a time, which the Stop test relies on to know that
    // b is the one being encoded when Stop arrives.
    manager_ = std::make_unique<task::taskManager>(env_, task::taskManager::Config{.parallel = 1});
    page_ = std::make_unique<PageRPC>(*manager_);
    // Log lines may come from worker threads, so writes to log_ take logMu_.
    log::SetWriterForTest([this](const std::string& line) {
      std::lock_guard lock(logMu_);
      log_ += line;
    });
  }
  // Unhooks the log writer, which captures this, before the fixture's members go away.
  ~PageRPCTest() override { log::SetWriterForTest(nullptr); }

  // Runs WatchImages on its own thread; *status receives how the call ended.
  std::jthread Watch(WatchSink& sink, RpcStatus* status) {
    // The jthread joins on destruction; the sink and status must outlive it.
    return std::jthread([this, &sink, status] {
      ServerStream<ImagesEvent> stream(sink);
      *status = page_->WatchImages(EmptyRequest(), stream);
    });
  }

  std::vector<std::uint64_t> Include(const std::string& path) {
    std::vector<std::uint64_t> ids;
    // The ids come back in the order the manager registered the images, which the tests take as
    // path order.
    for (const auto& image : manager_->Include(nullptr, {path})) ids.push_back(image->ID);
    return ids;
  }

  core::testing::TempDir tmp_;
  task::testing::FakePipeline pipe_;
  task::TaskEnv env_;
  std::unique_ptr<task::taskManager> manager_;
  std::unique_ptr<PageRPC> page_;
  std::mutex logMu_;
  std::string log_;  // guarded by logMu_
};

// Compresses only c.jpg with a failing pipeline, polls Images until that image shows FAILED, then
// checks each field as sent.
TEST_F(PageRPCTest, ImagesListsTheRegistryWithStatesInIdOrder) {
  tmp_.WriteFile("d/b.png", task::testing::PngBytes(1000));
  tmp_.WriteFile("d/c.jpg", task::testing::JpegBytes(600));
  auto ids = Include(tmp_.Join("d"));
  ASSERT_EQ(ids.size(), 2u);
  // The invalid byte in the error text checks that Fill repairs it.
  pipe_.fail = Error::New("broken \xFE encoder");
  manager_->Compress({ids[1]}, task::testing::Options(""));

  ImagesResponse images;
  // Compression runs on the worker thread, so Images is polled up to 20000 times at 1 ms, about 20
  // s, for the state to arrive.
  for (int i = 0; i < 20000; ++i) {
    images = page_->Images(EmptyRequest()).response;
    if (images.images_size() == 2 && images.images(1).state() == ImageInfo::FAILED) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(images.images_size(), 2);
  // Ids follow the path order of the include.
  EXPECT_EQ(images.images(0).id(), ids[0]);
  EXPECT_EQ(images.images(0).path(), tmp_.Join("d/b.png"));
  EXPECT_EQ(images.images(0).original_size(), 1000);
  EXPECT_EQ(images.images(0).state(), ImageInfo::IDLE);
  EXPECT_EQ(images.images(1).path(), tmp_.Join("d/c.jpg"));
  EXPECT_EQ(images.images(1).state(), ImageInfo::FAILED);
  EXPECT_EQ(images.images(1).error(), "broken ? encoder");
  EXPECT_EQ(images.images(1).format(), "jpg");
  // Dimensions as shown, with the orientation the page turns its fit back by.
  EXPECT_EQ(images.images(1).width(), 300);
  EXPECT_EQ(images.images(1).height(), 600);
  EXPECT_EQ(images.images(1).orientation(), 6u);
  EXPECT_EQ(images.images(0).width(), 0);
  EXPECT_EQ(images.images(0).orientation(), 0u);
}

TEST_F(PageRPCTest, EveryStreamGetsTheChangesAndAStalledOneIsDropped) {
  std::mutex clockMu;
  task::ImageStates::Clock::time_point now{};
  // A manual clock lets the test move 30 s forward at once instead of waiting out the drop
  // timeout.
  manager_->States().Configure({.dropTimeout = 30s, .now = [&] {
                                  std::lock_guard lock(clockMu);
                                  return now;
                                }});
  tmp_.WriteFile("d/a.jpg", task::testing::JpegBytes(100));
  Include(tmp_.Join("d"));

  WatchSink first, second, stalled;
  // Only this sink blocks on send, so only this stream falls behind.
  stalled.hold = true;
  RpcStatus first_status, second_status, stalled_status;
  std::jthread t1 = Watch(first, &first_status);
  std::jthread t2 = Watch(second, &second_status);
  std::jthread t3 = Watch(stalled, &stalled_status);
  // Each opens with the (empty) set of waiting and compressing images; the
  // stalled one is now stuck sending that.
  for (WatchSink* s : {&first, &second, &stalled}) {
    auto events = s->WaitFor(1);
    EXPECT_EQ(events[0].images_size(), 0);
  }

  tmp_.WriteFile("e/b.png", task::testing::PngBytes(100));
  // All three watchers receive b; the first two send it, while the stalled one keeps it queued
  // behind its blocked first send.
  const std::uint64_t b = Include(tmp_.Join("e")).at(0);
  for (WatchSink* s : {&first, &second}) {
    auto events = s->WaitFor(2);
    ASSERT_EQ(events[1].images_size(), 1);
    EXPECT_EQ(events[1].images(0).id(), b);
    EXPECT_EQ(events[1].images(0).state(), ImageInfo::IDLE);
  }
  {
    std::lock_guard lock(clockMu);
    // With the clock 30 s on, the stalled stream has held b undelivered for the whole drop
    // timeout.
    now += 30s;
  }
  manager_->Remove({b});  // the stalled stream has left b undelivered for 30 s
  for (WatchSink* s : {&first, &second}) {
    auto events = s->WaitFor(3);
    EXPECT_EQ(events[2].images_size(), 0);
    EXPECT_EQ(std::vector<std::uint64_t>(events[2].removed().begin(), events[2].removed().end()),
              std::vector<std::uint64_t>{b});
  }
  // Release lets the stalled first send return; the stalled call can then only end through
  // kDropped, which the RESOURCE_EXHAUSTED status confirms.
  stalled.Release();
  t3.join();
  EXPECT_EQ(stalled_status.code, StatusCode::kResourceExhausted);
  EXPECT_NE(stalled_status.message.find("dropped"), std::string::npos);
  {
    std::lock_guard lock(logMu_);
    // WatchImages itself logs nothing, so this warning comes from the state side's handling of the
    // drop.
    EXPECT_NE(log_.find("WARN"), std::string::npos) << log_;
  }

  // The others go on until their clients leave.
  first.Leave();
  second.Leave();
  t1.join();
  t2.join();
  EXPECT_TRUE(first_status.ok());
  EXPECT_TRUE(second_status.ok());
}

// Waits, through a watcher of its own made before the action, until an image's
// state is one of a set, then reads it back through Images (so the wire is checked).
class Follow {
 public:
  // The watcher exists from construction, so a Follow made before the action misses none of its
  // changes.
  explicit Follow(task::taskManager& manager) : watcher_(manager.States().Watch()) {}

  // Feeds the watcher's changes into latest_ until the image's latest state is one of states, or
  // fails after 20 s; a Next that times out just loops back to the deadline check.
  void Until(std::uint64_t id, std::initializer_list<task::ImageState> states) {
    auto reached = [&] {
      auto it = latest_.find(id);
      return it != latest_.end() &&
             std::find(states.begin(), states.end(), it->second) != states.end();
    };
    task::ImagesChange change;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!reached()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "image " << id << " never reached the state";
        return;
      }
      if (watcher_->Next(1s, &change) != task::ImageWatcher::Wake::kChange) continue;
      // Only the last reported state per image counts, so a state that was passed through and left
      // again no longer satisfies Until.
      for (const task::ImageStatus& st : change.images) latest_[st.id] = st.state;
    }
  }

 private:
  std::unique_ptr<task::ImageWatcher> watcher_;
  std::map<std::uint64_t, task::ImageState> latest_;  // each image's latest state seen
};

// Goes through Images rather than the manager so the checked fields are the ones Fill put on the
// wire; an absent id is a test failure and yields an empty ImageInfo.
ImageInfo InfoOf(PageRPC& page, std::uint64_t id) {
  const ImagesResponse all = page.Images(EmptyRequest()).response;
  for (const ImageInfo& info : all.images())
    if (info.id() == id) return info;
  ADD_FAILURE() << "no image " << id;
  return {};
}

// The two states a compression can end in.
constexpr auto kFinal = {task::ImageState::kCompressed, task::ImageState::kFailed};

// Every way a compression can end reaches the page as a kind; the state and the
// error text stay as before.
TEST_F(PageRPCTest, EveryEndingOfACompressionHasItsOutcome) {
  // One pipeline ending per case: fail is the error the fake pipeline returns, and larger makes
  // the encoder's output bigger than its input.
  struct Case {
    const char* name;
    Error fail;
    bool larger;  // the encoder's result is not smaller
    ImageInfo::State state;
    ImageInfo::Outcome outcome;
  };
  // Several errors share an outcome: EACCES and EROFS both give FAILED_PERMISSION, and both
  // target-size errors give FAILED_TARGET_SIZE; a result that is not smaller is FAILED with
  // KEPT_OPTIMAL.
  const Case cases[] = {
      {"success", {}, false, ImageInfo::COMPRESSED, ImageInfo::OUTCOME_NONE},
      {"not smaller", {}, true, ImageInfo::FAILED, ImageInfo::KEPT_OPTIMAL},
      {"cancelled", task::ErrorCancelled, false, ImageInfo::FAILED, ImageInfo::STOPPED},
      {"missing", Error::FromErrno(ENOENT, "open", "/x"), false, ImageInfo::FAILED,
       ImageInfo::FAILED_MISSING},
      {"permission", Error::FromErrno(EACCES, "open", "/x"), false, ImageInfo::FAILED,
       ImageInfo::FAILED_PERMISSION},
      {"read-only file system", Error::FromErrno(EROFS, "open", "/x"), false, ImageInfo::FAILED,
       ImageInfo::FAILED_PERMISSION},
      {"changed", Error::New("a.jpg changed", ErrorKind::kChanged), false, ImageInfo::FAILED,
       ImageInfo::FAILED_CHANGED},
      {"unsupported", task::errorFormatNotSupported, false, ImageInfo::FAILED,
       ImageInfo::FAILED_UNSUPPORTED},
      {"damaged", Error::New("truncated", ErrorKind::kInvalidData), false, ImageInfo::FAILED,
       ImageInfo::FAILED_DAMAGED},
      {"encoder", Error::ToolFailed("exit status 1", 1), false, ImageInfo::FAILED,
       ImageInfo::FAILED_ENCODER},
      {"time limit", Error::New("ran too long", ErrorKind::kTimedOut), false, ImageInfo::FAILED,
       ImageInfo::FAILED_TIMED_OUT},
      {"disk full", Error::FromErrno(ENOSPC, "write", "/x"), false, ImageInfo::FAILED,
       ImageInfo::FAILED_NO_SPACE},
      {"output taken", Error::New("exists", ErrorKind::kExists), false, ImageInfo::FAILED,
       ImageInfo::FAILED_EXISTS},
      {"other process", Error::New("busy", ErrorKind::kBusy), false, ImageInfo::FAILED,
       ImageInfo::FAILED_BUSY},
      {"target size", task::errorWithSize(task::errorTargetSizeBinarySearchNotFound, 950), false,
       ImageInfo::FAILED, ImageInfo::FAILED_TARGET_SIZE},
      {"no quality", task::errorNoQualityFound, false, ImageInfo::FAILED,
       ImageInfo::FAILED_TARGET_SIZE},
      {"anything else", Error::New("something odd"), false, ImageInfo::FAILED,
       ImageInfo::FAILED_OTHER},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case gets its own folder and image, so no case sees a previous case's result or state.
    const std::string path =
        tmp_.WriteFile("d" + std::to_string(i) + "/a.jpg", task::testing::JpegBytes(400));
    const std::uint64_t id = Include(filepath::Dir(path)).at(0);
    pipe_.fail = c.fail;
    // The fake encoder halves its input for a smaller result or appends "more" for a larger one; a
    // 400-byte input gives 200 or 404 bytes.
    pipe_.encode = [&c](const std::string& in) {
      return c.larger ? in + "more" : in.substr(0, in.size() / 2);
    };
    // Made before Compress so the change to the final state can't be missed.
    Follow follow(*manager_);
    manager_->Compress({id}, task::testing::Options(""));
    follow.Until(id, kFinal);
    const ImageInfo info = InfoOf(*page_, id);
    EXPECT_EQ(info.state(), c.state);
    EXPECT_EQ(info.outcome(), c.outcome);
    if (c.fail) {
      EXPECT_EQ(info.error(), c.fail.text());
    }
    if (c.larger) {
      // A not-smaller result carries the fixed text COMPRESS_LARGER as its error, though no Error
      // was injected.
      EXPECT_EQ(info.error(), "COMPRESS_LARGER");
    }
    // Only a successful compression has a result path, and with an empty output folder it is the
    // original's own path.
    EXPECT_EQ(info.result_path(), c.state == ImageInfo::COMPRESSED ? path : "");
  }
}

// What a failure says names the user's file, never our work copies: not in an
// encoder's message, not when the image's folder cannot be written.
TEST_F(PageRPCTest, FailuresNameTheUsersFileNeverAWorkFile) {
  // Wraps the real file system so one case can make writes under the image's folder fail with
  // EACCES.
  FaultInjectingFileSystem faulty(RealFileSystem());
  env_.fs = &faulty;
  const std::string path = tmp_.WriteFile("d/a.jpg", task::testing::JpegBytes(400));
  const std::uint64_t id = Include(tmp_.Join("d")).at(0);
  // Keeps the fixture's fake compressor for the case that only needs the folder write to fail.
  const task::Compressor fake = env_.compress;
  struct Case {
    const char* name;
    task::Compressor compress;
    bool readOnlyFolder;
    std::string error;
    ImageInfo::Outcome outcome;
  };
  const Case cases[] = {
      {"the encoder names its input and output",
       [](std::string_view, std::string_view, const std::string& in, const std::string& out,
          const task::CompressOptions*) {
         // The tool's message names the in and out paths it was handed; the expected text has both
         // replaced by the user's path.
         return Error::ToolFailed("exit status 1|cannot read " + in + ", no " + out, 1);
       },
       false, "exit status 1|cannot read " + path + ", no " + path, ImageInfo::FAILED_ENCODER},
      {"the image's folder cannot be written", fake, true,
       "compress " + path + ": the result cannot be written into " + tmp_.Join("d") +
           ": permission denied",
       ImageInfo::FAILED_PERMISSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.compress = c.compress;
    // The fault applies to writes under d/, so the result cannot land beside the image.
    if (c.readOnlyFolder) faulty.FailAlways(FsOp::kWrite, EACCES, tmp_.Join("d/"));
    Follow follow(*manager_);
    manager_->Compress({id}, task::testing::Options(""));
    follow.Until(id, kFinal);
    // Healed before reading back and before the next case, so only the compression met the fault.
    faulty.Heal();
    const ImageInfo info = InfoOf(*page_, id);
    EXPECT_EQ(info.state(), ImageInfo::FAILED);
    EXPECT_EQ(info.error(), c.error);
    EXPECT_EQ(info.outcome(), c.outcome);
    // Whatever failed, the original bytes are unchanged.
    EXPECT_EQ(core::testing::ReadFileOrDie(path), task::testing::JpegBytes(400));
  }
  env_.fs = &RealFileSystem();  // faulty ends with this test
}

// result_path names the file that holds the picture now, in each of the three
// places a result can go; a repeated request keeps it, a restore clears it.
TEST_F(PageRPCTest, ResultPathNamesTheFileThatHoldsTheResult) {
  const std::string a = tmp_.WriteFile("d/a.jpg", task::testing::JpegBytes(400));
  const std::string b = tmp_.WriteFile("d/b.jpg", task::testing::JpegBytes(400));
  const std::string c = tmp_.WriteFile("d/c.jpg", task::testing::JpegBytes(400));
  const std::vector<std::uint64_t> ids = Include(tmp_.Join("d"));
  ASSERT_EQ(ids.size(), 3u);
  const std::string out = tmp_.Join("out");
  // Three destinations: in place keeps the path, WebP in place appends ".webp", and an output
  // folder puts the result under it with the same name.
  const struct {
    std::uint64_t id;
    std::shared_ptr<const task::CompressOptions> options;
    std::string result;
  } cases[] = {
      {ids[0], task::testing::Options(""), a},
      {ids[1], task::testing::Options("", "webp_lossy"), b + ".webp"},
      {ids[2], task::testing::Options(out), out + "/c.jpg"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.result);
    Follow follow(*manager_);
    manager_->Compress({row.id}, row.options);
    follow.Until(row.id, kFinal);
    const ImageInfo info = InfoOf(*page_, row.id);
    EXPECT_EQ(info.state(), ImageInfo::COMPRESSED) << info.error();
    EXPECT_EQ(info.result_path(), row.result);
    EXPECT_TRUE(std::filesystem::exists(info.result_path()));
  }
  EXPECT_FALSE(std::filesystem::exists(b));  // the WebP took the original's place

  // Asked again: it holds a result already, which stays shown.
  {
    Follow follow(*manager_);
    // Compressing an image that already holds a result ends COMPRESSED with ALREADY_COMPRESSED and
    // leaves its result path as it was.
    manager_->Compress({ids[0]}, task::testing::Options(""));
    follow.Until(ids[0], kFinal);
  }
  ImageInfo again = InfoOf(*page_, ids[0]);
  EXPECT_EQ(again.state(), ImageInfo::COMPRESSED);
  EXPECT_EQ(again.outcome(), ImageInfo::ALREADY_COMPRESSED);
  EXPECT_EQ(again.result_path(), a);

  // The states are read right after Restore returns, with no Follow, so its state changes must be
  // visible by then.
  manager_->Restore({ids[0], ids[1], ids[2]});
  for (std::uint64_t id : ids) {
    const ImageInfo info = InfoOf(*page_, id);
    EXPECT_EQ(info.state(), ImageInfo::RESTORED);
    EXPECT_EQ(info.outcome(), ImageInfo::OUTCOME_NONE);
    EXPECT_EQ(info.result_path(), "");
  }
}

// Stop in the middle of a batch: the one being encoded and the waiting ones are
// stopped, an image that held a result and was asked again keeps it, and what
// finished stays; every original is as it was and no other file is left.
TEST_F(PageRPCTest, StopEndsTheBatchAndKeepsWhatFinished) {
  const std::string original = task::testing::JpegBytes(400);
  const std::string a = tmp_.WriteFile("d/a.jpg", original);
  const std::string b = tmp_.WriteFile("d/b.jpg", original);
  const std::string c = tmp_.WriteFile("d/c.jpg", original);
  const std::vector<std::uint64_t> ids = Include(tmp_.Join("d"));
  ASSERT_EQ(ids.size(), 3u);
  {
    Follow follow(*manager_);
    manager_->Compress({ids[0]}, task::testing::Options(""));
    follow.Until(ids[0], kFinal);
  }
  // The compressed bytes of a, kept to check that the later stop leaves them in place.
  const std::string result = core::testing::ReadFileOrDie(a);
  ASSERT_EQ(InfoOf(*page_, ids[0]).state(), ImageInfo::COMPRESSED);

  // The next encode holds until released.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  // Blocks the worker inside the encode until released and signals entered once it gets there.
  pipe_.during_encode = [&](const std::string&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  Follow follow(*manager_);
  // With one worker, b is encoded first and blocks there while c and a wait behind it.
  manager_->Compress({ids[1], ids[2], ids[0]}, task::testing::Options(""));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; }));
  }
  // An empty IdsRequest stops all of them, and the reply is success before the blocked encoder
  // returns.
  ASSERT_TRUE(page_->Stop(IdsRequest()).response.success());
  // The waiting ones at once, while b's encoder still runs.
  follow.Until(ids[2], kFinal);
  // a already held a result, so being stopped while waiting leaves it COMPRESSED.
  follow.Until(ids[0], {task::ImageState::kCompressed});
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // b's stop only takes effect once its encoder is released; it then ends FAILED with STOPPED.
  follow.Until(ids[1], kFinal);

  const struct {
    std::uint64_t id;
    std::string path, bytes;
    ImageInfo::State state;
    ImageInfo::Outcome outcome;
  } want[] = {
      {ids[0], a, result, ImageInfo::COMPRESSED, ImageInfo::OUTCOME_NONE},
      {ids[1], b, original, ImageInfo::FAILED, ImageInfo::STOPPED},
      {ids[2], c, original, ImageInfo::FAILED, ImageInfo::STOPPED},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.path);
    const ImageInfo info = InfoOf(*page_, w.id);
    EXPECT_EQ(info.state(), w.state);
    EXPECT_EQ(info.outcome(), w.outcome);
    EXPECT_EQ(core::testing::ReadFileOrDie(w.path), w.bytes);
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.Join("d")))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only the three originals remain: no work file or partial result is left behind.
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));

  // Stopped ones compress again when asked.
  pipe_.during_encode = nullptr;
  Follow next(*manager_);
  manager_->Compress({ids[1]}, task::testing::Options(""));
  next.Until(ids[1], kFinal);
  EXPECT_EQ(InfoOf(*page_, ids[1]).state(), ImageInfo::COMPRESSED);
}

// A process runner that records each run and answers from a script.
class ScriptedRunner : public ProcessRunner {
 public:
  // Exit status per program name; a program not named exits 0.
  std::map<std::string, int> exit_status;
  std::vector<std::string> runs;  // "program arg arg ..." joined by '|'

  ProcessResult Run(const std::string& path, const std::vector<std::string>& args,
                    const std::string&, const ProcessLimits& limits) override {
    std::lock_guard lock(mu_);
    std::string line = path;
    for (const std::string& a : args) line += "|" + a;
    runs.push_back(line);
    EXPECT_GT(limits.time_limit.count(), 0);  // a file manager that hangs cannot hold the call
    ProcessResult r;
    r.exited = true;
    // Exit statuses are keyed by the program's base name, so "/bin/gdbus" looks up "gdbus".
    auto it = exit_status.find(filepath::Base(path));
    r.exit_status = it == exit_status.end() ? 0 : it->second;
    // A failing run also returns text on stderr.
    if (r.exit_status != 0) r.stderr_bytes = "no such service\n";
    return r;
  }

 private:
  // Guards runs while Run is called.
  std::mutex mu_;
};

TEST_F(PageRPCTest, ShowInFolderAsksTheFileManagerThenFallsBackToTheFolder) {
  const std::string file = tmp_.WriteFile("my pics/it's 100%.jpg", task::testing::JpegBytes(400));
  const std::uint64_t id = Include(tmp_.Join("my pics")).at(0);
  const std::string folder = tmp_.Join("my pics");
  // The URI percent-encodes the space, apostrophe and percent sign of the file name as %20, %27
  // and %25.
  const std::string uri = "file://" + tmp_.path() + "/my%20pics/it%27s%20100%25.jpg";
  // The expected gdbus run: the ShowItems method of the FileManager1 D-Bus interface with a
  // one-element URI list and an empty last argument, joined by '|' as ScriptedRunner records it.
  const std::string dbus =
      "/bin/gdbus|call|--session|--dest|org.freedesktop.FileManager1|"
      "--object-path|/org/freedesktop/FileManager1|--method|"
      "org.freedesktop.FileManager1.ShowItems|['" +
      uri + "']|";
  struct Case {
    const char* name;
    std::vector<std::string> installed;
    std::map<std::string, int> exit_status;
    std::vector<std::string> runs;
    StatusCode code;
  };
  // Each case says which programs the lookup finds and which of them fail; runs is the exact
  // sequence expected. setsid --wait wraps xdg-open only when setsid is found, and when every way
  // fails the call ends UNAVAILABLE.
  const Case cases[] = {
      {"the file manager answers", {"gdbus", "xdg-open", "setsid"}, {}, {dbus}, StatusCode::kOk},
      {"no file manager service",
       {"gdbus", "xdg-open", "setsid"},
       {{"gdbus", 1}},
       {dbus, "/bin/setsid|--wait|/bin/xdg-open|" + folder},
       StatusCode::kOk},
      {"no gdbus, no setsid", {"xdg-open"}, {}, {"/bin/xdg-open|" + folder}, StatusCode::kOk},
      {"nothing answers",
       {"gdbus", "xdg-open"},
       {{"gdbus", 1}, {"xdg-open", 3}},
       {dbus, "/bin/xdg-open|" + folder},
       StatusCode::kUnavailable},
      {"nothing installed", {}, {}, {}, StatusCode::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    runner.exit_status = c.exit_status;
    const std::vector<std::string> installed = c.installed;
    // The lookup returns /bin/<name> for an installed program and an empty string otherwise, which
    // the shower treats as not found, as the case with nothing installed shows by running nothing.
    PageRPC page(*manager_, FolderShower(runner, [installed](const std::string& name) {
      for (const std::string& i : installed)
        if (i == name) return "/bin/" + name;
      return std::string();
    }));
    IdsRequest req;
    req.add_ids(id);
    auto reply = page.ShowInFolder(req);
    EXPECT_EQ(runner.runs, c.runs);
    EXPECT_EQ(reply.status.code, c.code);
    if (c.code == StatusCode::kOk) {
      EXPECT_EQ(reply.response.path(), file);
    } else {
      EXPECT_TRUE(reply.status.message.starts_with("no file manager answered"))
          << reply.status.message;
    }
  }

  // Once compressed to WebP in place, the result is what is shown.
  {
    Follow follow(*manager_);
    manager_->Compress({id}, task::testing::Options("", "webp_lossy"));
    follow.Until(id, kFinal);
  }
  ScriptedRunner runner;
  PageRPC page(*manager_,
               FolderShower(runner, [](const std::string& name) { return "/bin/" + name; }));
  IdsRequest req;
  req.add_ids(id);
  auto reply = page.ShowInFolder(req);
  ASSERT_TRUE(reply.status.ok()) << reply.status.message;
  EXPECT_EQ(reply.response.path(), file + ".webp");
  ASSERT_EQ(runner.runs.size(), 1u);
  // The URI now ends in .jpg.webp: the shown file is the result, not the replaced original.
  EXPECT_NE(runner.runs[0].find("100%25.jpg.webp']"), std::string::npos) << runner.runs[0];
}

// The method takes ids of registered images only; nothing runs otherwise.
TEST_F(PageRPCTest, ShowInFolderRefusesWhatIsNotRegistered) {
  ScriptedRunner runner;
  PageRPC page(*manager_,
               FolderShower(runner, [](const std::string& name) { return "/bin/" + name; }));
  IdsRequest unknown;
  unknown.add_ids(999);
  // An unknown id gives NOT_FOUND and an empty request INVALID_ARGUMENT; neither reaches the
  // runner.
  EXPECT_EQ(page.ShowInFolder(unknown).status.code, StatusCode::kNotFound);
  EXPECT_EQ(page.ShowInFolder(IdsRequest()).status.code, StatusCode::kInvalidArgument);
  EXPECT_TRUE(runner.runs.empty());
}

TEST_F(PageRPCTest, ServerInfoNamesHomeFeaturesAndWorkers) {
  ServerInfoResponse info = page_->ServerInfo(EmptyRequest()).response;
  EXPECT_EQ(info.workers(), 1u);
  EXPECT_FALSE(info.version().empty());
  EXPECT_EQ(std::vector<std::string>(info.features().begin(), info.features().end()),
            (std::vector<std::string>{"output_dir", "webp_lossy", "webp_lossless", "target_size",
                                      "max_dimensions", "quality", "lossless", "metadata",
                                      "keep_dates"}));
  EXPECT_TRUE(info.home().starts_with("/"));
}

class ListDirectoryTest : public PageRPCTest {
 protected:
  RpcReply<ListDirectoryResponse> List(const std::string& path) {
    ListDirectoryRequest req;
    req.set_path(path);
    return page_->ListDirectory(req);
  }
};

TEST_F(ListDirectoryTest, ListsFoldersFirstAndNeverFollowsOrBlocks) {
  tmp_.WriteFile("d/b.jpg", task::testing::JpegBytes(300));
  tmp_.WriteFile("d/a.txt", "just text");
  tmp_.WriteFile("d/not-a-png.png", "hello world");
  tmp_.WriteFile("d/tiny", "GI");
  tmp_.WriteFile("d/z-folder/c.png", task::testing::PngBytes(50));
  tmp_.WriteFile("d/A-folder/x", "");
  const std::string d = tmp_.Join("d");
  // A FIFO named like an image: opening it for reading would block without O_NONBLOCK.
  ASSERT_EQ(::mkfifo((d + "/pipe.jpg").c_str(), 0644), 0);
  std::filesystem::create_directory_symlink(tmp_.Join("d/z-folder"), d + "/link-to-folder");
  std::filesystem::create_symlink(tmp_.Join("d/b.jpg"), d + "/link.jpg");

  // The path has "." and ".." segments; the reply's path is the normalized folder d, and its
  // parent is the temporary folder.
  auto reply = List(d + "/./z-folder/..");
  ASSERT_TRUE(reply.status.ok()) << reply.status.message;
  const ListDirectoryResponse& r = reply.response;
  EXPECT_EQ(r.path(), d);
  EXPECT_EQ(r.parent(), tmp_.path());
  struct Row {
    std::string name;
    bool dir, image, link;
    std::int64_t size;
  };
  // Folders come first, then files, each group in byte order of names, so "A-folder" precedes
  // "z-folder" and "link-to-folder" precedes "link.jpg". Symlinks are not followed: they are
  // neither dir nor image, and their size is the length of the target path, as lstat reports. The
  // FIFO and the files with image names but other content are not images.
  const Row want[] = {
      {"A-folder", true, false, false, 0},
      {"z-folder", true, false, false, 0},
      {"a.txt", false, false, false, 9},
      {"b.jpg", false, true, false, 300},
      {"link-to-folder", false, false, true,
       static_cast<std::int64_t>(tmp_.Join("d/z-folder").size())},
      {"link.jpg", false, false, true, static_cast<std::int64_t>(tmp_.Join("d/b.jpg").size())},
      {"not-a-png.png", false, false, false, 11},
      {"pipe.jpg", false, false, false, 0},
      {"tiny", false, false, false, 2},
  };
  ASSERT_EQ(r.entries_size(), static_cast<int>(std::size(want)));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const DirectoryEntry& e = r.entries(static_cast<int>(i));
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(e.name(), want[i].name);
    EXPECT_EQ(e.is_dir(), want[i].dir);
    EXPECT_EQ(e.is_image(), want[i].image);
    EXPECT_EQ(e.is_link(), want[i].link);
    EXPECT_EQ(e.size(), want[i].size);
  }
}

TEST_F(ListDirectoryTest, EmptyPathIsTheHomeFolderAndTheRootHasNoParent) {
  tmp_.WriteFile("home/x.gif", "GIF89a-----");
  // HOME is swapped for the test's folder and put back or unset before any ASSERT can return
  // early.
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", tmp_.Join("home").c_str(), 1);
  auto reply = List("");
  auto info = page_->ServerInfo(EmptyRequest()).response;
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(reply.status.ok()) << reply.status.message;
  EXPECT_EQ(reply.response.path(), tmp_.Join("home"));
  EXPECT_EQ(info.home(), tmp_.Join("home"));
  ASSERT_EQ(reply.response.entries_size(), 1);
  EXPECT_TRUE(reply.response.entries(0).is_image());

  auto root = List("/");
  ASSERT_TRUE(root.status.ok());
  // The root lists as "/" with an empty parent.
  EXPECT_EQ(root.response.path(), "/");
  EXPECT_EQ(root.response.parent(), "");
}

TEST_F(ListDirectoryTest, FoldersThatCannotBeListedAreErrorsInWords) {
  tmp_.WriteFile("file.jpg", task::testing::JpegBytes(10));
  struct Case {
    std::string path;
    StatusCode code;
    std::string message;
  };
  // Only the missing folder maps to NOT_FOUND; a file in place of a folder and a relative path
  // both fall through ListingStatus to FAILED_PRECONDITION.
  const Case cases[] = {
      {tmp_.Join("missing"), StatusCode::kNotFound,
       "cannot read folder " + tmp_.Join("missing") + ": no such file or directory"},
      {tmp_.Join("file.jpg"), StatusCode::kFailedPrecondition,
       "not a folder: " + tmp_.Join("file.jpg")},
      {"relative/path", StatusCode::kFailedPrecondition, "not an absolute path: relative/path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = List(c.path);
    EXPECT_EQ(reply.status.code, c.code);
    EXPECT_EQ(reply.status.message, c.message);
  }
}

// Root may read any folder, so the unreadable case runs in a child process
// that has given up root for an unprivileged user.
TEST_F(ListDirectoryTest, AnUnreadableFolderIsPermissionDenied) {
  const std::string locked = tmp_.Join("locked");
  tmp_.WriteFile("locked/x.jpg", task::testing::JpegBytes(10));
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // The parent must stay traversable for the unprivileged child, so only the locked folder itself
  // is unreadable.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The child reports the code and message through the pipe; its exit code tells which step
  // failed: 3 for giving up root, 4 for writing.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    // Group before user, since once setuid gives up root the process can no longer change its
    // group.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto reply = List(locked);
    const std::string out =
        std::to_string(static_cast<int>(reply.status.code)) + "|" + reply.status.message;
    // _exit skips atexit handlers and test teardown in the child.
    if (::write(pipefd[1], out.data(), out.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[512];
  // Reads until EOF, which comes once the child exits and its write end closes; the parent closed
  // its own copy above.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ::chmod(locked.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  EXPECT_EQ(got, std::to_string(static_cast<int>(StatusCode::kPermissionDenied)) +
                     "|cannot read folder " + locked + ": permission denied");
}

}  // namespace
}  // namespace core::web
