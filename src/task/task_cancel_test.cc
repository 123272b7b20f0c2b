// Restore and Remove of an image whose encoder is running: the real pipeline with
// a PNG quantiser that blocks until the test releases it (it never does here).
// They answer without waiting for the encoder, which is killed with its process
// group, and the original and the cache are as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/global.h"
#include "journal/journal.h"
#include "task/engine.h"
#include "task/errors.h"
#include "task/task_manager.h"
#include "testing/fake_tools.h"
#include "testing/task/task_test_env.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace core::task {
namespace {

using core::testing::ReadFileOrDie;
using core::testing::TempDir;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The regular files below dir (names relative to it); none when it is missing.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> names;
  if (!stdfs::exists(dir)) return names;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) names.push_back(stdfs::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TaskCancelTest : public ::testing::Test {
 protected:
  struct End {
    std::uint64_t id;
    std::string kind;  // success, failed
    Error err;
  };

  TaskCancelTest() {
    saved_bin_dir_ = global::BinDir;
    global::BinDir = bin_.path();
    // The quantiser blocks on the gate with a child in its process group; the
    // pids of both are published once they run.
    gate_ = core::testing::WriteBlockingTool(bin_, "pngquant-mod");
  }
  ~TaskCancelTest() override {
    ReleaseTool();  // a failed test leaves no worker waiting for it
    manager_.reset();
    global::BinDir = saved_bin_dir_;
  }

  void Start(bool journaled, const std::string& cache) {
    UseRealCollaborators(env_);
    env_.thumbnail = testing::FakeThumbnailer(RealFileSystem());
    env_.cache_dir = cache;
    if (journaled) {
      journal_ = journal::Journal::Open(RealFileSystem(), *env_.cache_dir);
      env_.journal = journal_.get();
    }
    manager_ = std::make_unique<taskManager>(
        env_,
        taskManager::Config{
            .parallel = 1,
            .callbacks = {.onSuccess =
                              [this](const std::shared_ptr<TaskImage>& image) {
                                Record({image->ID, "success", {}});
                              },
                          .onFailed =
                              [this](const std::shared_ptr<TaskImage>& image, const Error& e) {
                                Record({image->ID, "failed", e});
                              }}});
  }

  void Record(End e) {
    std::lock_guard lock(mu_);
    ends_.push_back(std::move(e));
    cv_.notify_all();
  }
  // The first end reported for id (the limit only ends a test that hangs).
  std::optional<End> AwaitEnd(std::uint64_t id) {
    std::unique_lock lock(mu_);
    std::optional<End> found;
    cv_.wait_for(lock, 60s, [&] {
      for (const End& e : ends_) {
        if (e.id == id) found = e;
      }
      return found.has_value();
    });
    return found;
  }

  // The tool of the next compression: its pid and its child's, once both run.
  std::vector<pid_t> AwaitTool() { return core::testing::TakeBlockingToolPids(bin_); }

  // Runs f while the tool blocks. False when f did not return by itself (the
  // limit only ends a test that hangs): the tool is then let go so that f ends.
  template <typename F>
  bool AnswersWhileToolBlocks(F f) {
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(60s) == std::future_status::ready) return true;
    ReleaseTool();
    done.wait();
    return false;
  }

  // Lets a blocked tool go on (its readers of the gate see the end) and fail.
  void ReleaseTool() {
    int fd = ::open(gate_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }

  TempDir bin_;
  std::string gate_;
  std::string saved_bin_dir_;
  TaskEnv env_;
  std::unique_ptr<journal::Journal> journal_;
  std::unique_ptr<taskManager> manager_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<End> ends_;  // guarded by mu_
};

TEST_F(TaskCancelTest, RestoreAndRemoveOfTheImageBeingEncodedCancelIt) {
  struct Case {
    const char* name;
    bool journaled;
    bool remove;
  } const cases[] = {
      {"restore, journaled", true, false},
      {"remove, journaled", true, true},
      {"restore, no journal", false, false},
      {"remove, no journal", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on fresh folders.
    TempDir tmp;
    ::unlink(bin_.Join("pids").c_str());
    ReleaseTool();
    manager_.reset();
    journal_.reset();
    env_.journal = nullptr;
    Start(c.journaled, tmp.Join("cache"));

    const std::string original = testing::PngBytes(2000, 'o');
    const std::string a = tmp.WriteFile("d/a.png", original);
    tmp.WriteFile("d/b.png", testing::PngBytes(1000));
    auto images = manager_->Include(nullptr, {tmp.Join("d")});
    ASSERT_EQ(images.size(), 2u);
    const std::uint64_t id = images[0]->ID;
    manager_->Compress({id}, testing::Options(""));
    const std::vector<pid_t> pids = AwaitTool();
    ASSERT_EQ(pids.size(), 2u);

    // Everything else answers while the encoder runs.
    EXPECT_TRUE(AnswersWhileToolBlocks([&] {
      EXPECT_EQ(manager_->Images().size(), 2u);
      EXPECT_EQ(manager_->GetImage(id), images[0]);
      auto [thumb, err] = images[0]->ThumbnailImagePath();
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(ReadFileOrDie(thumb), "thumb:" + original.substr(0, 8));
      EXPECT_FALSE(manager_->RestoreReporting({images[1]->ID}));
    }));
    EXPECT_FALSE(core::testing::ProcessEnded(pids[0]));

    // The image itself: answered without the encoder ending on its own.
    EXPECT_TRUE(AnswersWhileToolBlocks([&] {
      if (c.remove) {
        manager_->Remove({id});
      } else {
        EXPECT_FALSE(manager_->RestoreReporting({id}));
      }
    }));
    for (pid_t pid : pids) EXPECT_TRUE(core::testing::WaitProcessGone(pid)) << pid;
    std::optional<End> end = AwaitEnd(id);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->kind, "failed");
    EXPECT_EQ(end->err, ErrorCancelled);
    EXPECT_EQ(end->err.text(), "cancelled");

    EXPECT_EQ(ReadFileOrDie(a), original);
    EXPECT_EQ(FilesBelow(tmp.Join("d")), (std::vector<std::string>{"a.png", "b.png"}));
    EXPECT_EQ(FilesBelow(tmp.Join("cache/work")), std::vector<std::string>{});
    EXPECT_EQ(FilesBelow(tmp.Join("cache/backup")), std::vector<std::string>{});
    EXPECT_FALSE(images[0]->IsCompressed());
    EXPECT_EQ(images[0]->BackupPath(), "");
    EXPECT_EQ(manager_->GetImage(id) == nullptr, c.remove);
    // Removed: its thumbnail went with it; restored: it stays.
    EXPECT_EQ(FilesBelow(tmp.Join("cache/thumbnail")).size(), c.remove ? 0u : 1u);
    if (c.journaled) {
      using journal::ReplacementState;
      auto [rows, err] = journal_->ReplacementsIn(
          {ReplacementState::kStarted, ReplacementState::kCompleted, ReplacementState::kFailed,
           ReplacementState::kRestoring, ReplacementState::kRestored, ReplacementState::kRemoved,
           ReplacementState::kInterrupted, ReplacementState::kAdopted},
          false);
      ASSERT_FALSE(err) << err.text();
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].image_path, a);
      EXPECT_EQ(rows[0].state, journal::ReplacementState::kFailed);
      EXPECT_TRUE(rows[0].backup_released);
    }
  }
}

}  // namespace
}  // namespace core::task
