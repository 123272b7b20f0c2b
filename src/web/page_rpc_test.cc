// The handlers of `Page` on a task manager with a fake pipeline, through fake streams.
#include "web/page_rpc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testing/task/task_test_env.h"
#include "testing/temp_dir.h"

namespace core::web {
namespace {

using namespace std::chrono_literals;

// Records the events of one WatchImages stream. When hold is set, a send waits
// inside SendMessage until Release, like a client that stopped reading.
class WatchSink : public StreamSink {
 public:
  bool hold = false;

  bool SendMessage(std::string_view bytes) override {
    ImagesEvent m;
    EXPECT_TRUE(m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    std::unique_lock lock(mu_);
    messages_.push_back(m);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold || released_; });
    return !gone_;
  }
  bool WaitDone(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return gone_; });
  }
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
    EXPECT_TRUE(changed_.wait_for(lock, 20s, [&] { return messages_.size() >= n; }))
        << messages_.size();
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<ImagesEvent> messages_;  // guarded by mu_
  bool gone_ = false;                  // guarded by mu_
  bool released_ = false;              // guarded by mu_
};

class PageRPCTest : public ::testing::Test {
 protected:
  PageRPCTest() : pipe_(RealFileSystem()) {
    env_.cache_dir = tmp_.Join("cache");
    env_.compress = pipe_.AsCompressor();
    env_.detect = task::testing::FakeDetector(RealFileSystem());
    env_.thumbnail = [](const std::string&) -> Result<std::string> { return {"png", {}}; };
    // Every JPEG is stored 600 x 300 with orientation 6; nothing else can be probed.
    env_.probe = [](const std::string& path) {
      return path.ends_with(".jpg") ? task::PictureProbe{600, 300, 6} : task::PictureProbe{};
    };
    manager_ = std::make_unique<task::taskManager>(
        env_, task::taskManager::Config{.parallel = 1, .poll = 5ms});
    page_ = std::make_unique<PageRPC>(*manager_);
    log::SetWriterForTest([this](const std::string& line) {
      std::lock_guard lock(logMu_);
      log_ += line;
    });
  }
  ~PageRPCTest() override { log::SetWriterForTest(nullptr); }

  // Runs WatchImages on its own thread; *status receives how the call ended.
  std::jthread Watch(WatchSink& sink, RpcStatus* status) {
    return std::jthread([this, &sink, status] {
      ServerStream<ImagesEvent> stream(sink);
      *status = page_->WatchImages(EmptyRequest(), stream);
    });
  }

  std::vector<std::uint64_t> Include(const std::string& path) {
    std::vector<std::uint64_t> ids;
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

TEST_F(PageRPCTest, ImagesListsTheRegistryWithStatesInIdOrder) {
  tmp_.WriteFile("d/b.png", task::testing::PngBytes(1000));
  tmp_.WriteFile("d/c.jpg", task::testing::JpegBytes(600));
  auto ids = Include(tmp_.Join("d"));
  ASSERT_EQ(ids.size(), 2u);
  pipe_.fail = Error::New("broken \xFE encoder");
  manager_->Compress({ids[1]}, task::testing::Options(""));

  ImagesResponse images;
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
  manager_->States().Configure({.dropTimeout = 30s, .now = [&] {
                                  std::lock_guard lock(clockMu);
                                  return now;
                                }});
  tmp_.WriteFile("d/a.jpg", task::testing::JpegBytes(100));
  Include(tmp_.Join("d"));

  WatchSink first, second, stalled;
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
  const std::uint64_t b = Include(tmp_.Join("e")).at(0);
  for (WatchSink* s : {&first, &second}) {
    auto events = s->WaitFor(2);
    ASSERT_EQ(events[1].images_size(), 1);
    EXPECT_EQ(events[1].images(0).id(), b);
    EXPECT_EQ(events[1].images(0).state(), ImageInfo::IDLE);
  }
  {
    std::lock_guard lock(clockMu);
    now += 30s;
  }
  manager_->Remove({b});  // the stalled stream has left b undelivered for 30 s
  for (WatchSink* s : {&first, &second}) {
    auto events = s->WaitFor(3);
    EXPECT_EQ(events[2].images_size(), 0);
    EXPECT_EQ(std::vector<std::uint64_t>(events[2].removed().begin(), events[2].removed().end()),
              std::vector<std::uint64_t>{b});
  }
  stalled.Release();
  t3.join();
  EXPECT_EQ(stalled_status.code, StatusCode::kResourceExhausted);
  EXPECT_NE(stalled_status.message.find("dropped"), std::string::npos);
  {
    std::lock_guard lock(logMu_);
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
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto reply = List(locked);
    const std::string out =
        std::to_string(static_cast<int>(reply.status.code)) + "|" + reply.status.message;
    if (::write(pipefd[1], out.data(), out.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[512];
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
