// The RPC handlers on a task manager with a fake pipeline, through a fake stream.
#include "web/lumo_rpc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testing/base/fault_file_system.h"
#include "testing/task/task_test_env.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/web/fake_stream.h"
#include "web/server.h"
#include "web/socket.h"

namespace core::web {
namespace {

using namespace std::chrono_literals;

using testing::FakeStream;

class LumoRPCTest : public ::testing::Test {
 protected:
  LumoRPCTest() : fs_(RealFileSystem()), pipe_(fs_) {
    env_.fs = &fs_;
    env_.cache_dir = tmp_.Join("cache");
    env_.compress = pipe_.AsCompressor();
    env_.detect = task::testing::FakeDetector(fs_);
    env_.thumbnail = [](const std::string&) -> Result<std::string> { return {"png", {}}; };
    // The progress callbacks, and a count of the success events once the
    // subscriber's callback has run (and sent, if it does).
    task::CompressCallbacks callbacks = feed_.Callbacks();
    callbacks.onSuccess = [send = callbacks.onSuccess, this](const auto& image) {
      send(image);
      ++successes_;
    };
    manager_ = std::make_unique<task::taskManager>(
        env_, task::taskManager::Config{.parallel = 1, .callbacks = std::move(callbacks)});
    rpc_ = std::make_unique<LumoRPC>(*manager_, LumoRPC::ProgressQueueConfig{}, nullptr, &feed_);
  }

  // Runs CompressProgress on its own thread until the stream's client leaves.
  std::jthread Subscribe(FakeStream<CompressProgressResponse>& sink) {
    std::jthread t([this, &sink] {
      ServerStream<CompressProgressResponse> stream(sink);
      EXPECT_TRUE(rpc_->CompressProgress(EmptyRequest(), stream).ok());
    });
    // The handler opens the stream once it holds the slot.
    EXPECT_TRUE(sink.WaitOpened());
    return t;
  }

  IncludeProgressResponse IncludeAll(const std::vector<std::string>& paths,
                                     std::vector<IncludeProgressResponse>* all = nullptr) {
    FakeStream<IncludeProgressResponse> sink;
    return IncludeAll(paths, sink, all);
  }
  IncludeProgressResponse IncludeAll(const std::vector<std::string>& paths,
                                     FakeStream<IncludeProgressResponse>& sink,
                                     std::vector<IncludeProgressResponse>* all = nullptr) {
    ServerStream<IncludeProgressResponse> stream(sink);
    IncludeRequest req;
    for (const auto& p : paths) req.add_paths(p);
    EXPECT_TRUE(rpc_->Include(req, stream).ok());
    auto messages = sink.messages();
    if (all) *all = messages;
    EXPECT_FALSE(messages.empty());
    return messages.empty() ? IncludeProgressResponse() : messages.back();
  }

  core::testing::TempDir tmp_;
  FaultInjectingFileSystem fs_;  // used here only to slow a walk down
  task::testing::FakePipeline pipe_;
  task::TaskEnv env_;
  std::atomic<int> successes_{0};
  ProgressFeed feed_;  // outlives the manager, whose workers publish to it
  std::unique_ptr<task::taskManager> manager_;
  std::unique_ptr<LumoRPC> rpc_;
};

TEST_F(LumoRPCTest, IncludeFinalMessageListsNewImagesInPathOrder) {
  tmp_.WriteFile("d/a.png", task::testing::PngBytes(10));
  tmp_.WriteFile("d/c.gif", "GIF89a..");
  tmp_.WriteFile("d/b.jpg", task::testing::JpegBytes(30));

  IncludeProgressResponse last = IncludeAll({tmp_.Join("d")});
  EXPECT_TRUE(last.done());
  EXPECT_EQ(last.included(), 3u);
  ASSERT_EQ(last.images_size(), 3);
  EXPECT_EQ(last.images(0).path(), tmp_.Join("d/a.png"));
  EXPECT_EQ(last.images(1).path(), tmp_.Join("d/b.jpg"));
  EXPECT_EQ(last.images(2).path(), tmp_.Join("d/c.gif"));
  EXPECT_LT(last.images(0).id(), last.images(1).id());
  EXPECT_LT(last.images(1).id(), last.images(2).id());
  EXPECT_EQ(last.images(1).original_size(), 30);
  EXPECT_EQ(last.images(0).compressed_size(), 0);
  EXPECT_EQ(last.sample_name(), "c.gif");

  // Again: nothing new; the sample is still the last file found.
  IncludeProgressResponse again = IncludeAll({tmp_.Join("d")});
  EXPECT_TRUE(again.done());
  EXPECT_EQ(again.included(), 0u);
  EXPECT_EQ(again.images_size(), 0);
  EXPECT_EQ(again.sample_name(), "c.gif");
}

// Each requested path says what it gave, so the page can tell a typo from an
// empty folder; the whole request's kind is ADDED when anything was added.
TEST_F(LumoRPCTest, IncludeFinalMessageTellsWhatEachPathGave) {
  tmp_.WriteFile("old/a.jpg", task::testing::JpegBytes(30));
  tmp_.WriteFile("new/b.png", task::testing::PngBytes(30));
  tmp_.WriteFile("notes.txt", "text");
  tmp_.WriteFile("empty/readme.txt", "no pictures here");
  tmp_.WriteFile("single.gif", "GIF89a..");
  ::mkdir(tmp_.Join("bare").c_str(), 0755);
  ASSERT_EQ(IncludeAll({tmp_.Join("old"), tmp_.Join("single.gif")}).images_size(), 2);

  using R = IncludeProgressResponse;
  struct Case {
    std::string path;
    R::Kind kind;
  };
  const Case cases[] = {
      {tmp_.Join("missing"), R::NOT_FOUND},
      {"", R::NOT_FOUND},
      {tmp_.Join("notes.txt"), R::NOT_PICTURE},
      {tmp_.Join("empty"), R::NO_PICTURES},
      {tmp_.Join("bare"), R::NO_PICTURES},
      {tmp_.Join("old"), R::ALL_ADDED},
      {tmp_.Join("old/"), R::ALL_ADDED},
      {tmp_.Join("single.gif"), R::ALL_ADDED},
      // "ol" is a prefix of "old" but not a folder above it.
      {tmp_.Join("ol"), R::NOT_FOUND},
      {tmp_.Join("new"), R::ADDED},
  };
  // One path at a time: the request's kind is the path's own.
  for (const Case& c : cases) {
    if (c.kind == R::ADDED) continue;
    SCOPED_TRACE(c.path);
    R last = IncludeAll({c.path});
    EXPECT_EQ(last.kind(), c.kind);
    ASSERT_EQ(last.paths_size(), 1);
    EXPECT_EQ(last.paths(0).path(), c.path);
    EXPECT_EQ(last.paths(0).kind(), c.kind);
  }
  // All at once: each path its own kind, in request order; something was added.
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(c.path);
  R all = IncludeAll(paths);
  EXPECT_EQ(all.kind(), R::ADDED);
  EXPECT_EQ(all.images_size(), 1);
  ASSERT_EQ(all.paths_size(), static_cast<int>(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(all.paths(static_cast<int>(i)).kind(), cases[i].kind);
  }
  // No path at all: nothing to tell.
  EXPECT_EQ(IncludeAll({}).kind(), R::KIND_NONE);
}

// Normally the final message is the only one; a call held up past a tick period
// (a loaded machine, a sanitizer) may send progress messages first, which then
// count nothing.
TEST_F(LumoRPCTest, IncludeOfNothingSendsOneFinalMessage) {
  std::vector<IncludeProgressResponse> all;
  IncludeProgressResponse last = IncludeAll({}, &all);
  ASSERT_GE(all.size(), 1u);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_FALSE(all[i].done());
    EXPECT_EQ(all[i].included(), 0u);
    EXPECT_EQ(all[i].images_size(), 0);
  }
  EXPECT_TRUE(last.done());
  EXPECT_EQ(last.included(), 0u);
  EXPECT_EQ(last.sample_name(), "");
}

TEST_F(LumoRPCTest, SlowIncludeSendsProgressThenFinalLast) {
  for (int i = 0; i < 6; ++i)
    tmp_.WriteFile("d/" + std::to_string(i) + "/a.png", task::testing::PngBytes(8));
  // Each directory listing (seven of them) lasts until one more progress
  // message has gone out: a walk that spans several ticks.
  FakeStream<IncludeProgressResponse> sink;
  std::size_t listings = 0;  // touched by the walking thread only
  fs_.SetHook([&](FsOp op, const std::string&) {
    if (op == FsOp::kReadDir) {
      EXPECT_TRUE(sink.WaitFor(++listings));
    }
  });
  std::vector<IncludeProgressResponse> all;
  IncludeProgressResponse last = IncludeAll({tmp_.Join("d")}, sink, &all);
  fs_.SetHook(nullptr);
  EXPECT_TRUE(last.done());
  EXPECT_EQ(last.included(), 6u);
  ASSERT_GE(all.size(), 8u);  // a progress message per listing, then the final one
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_FALSE(all[i].done());
    EXPECT_EQ(all[i].images_size(), 0);
    EXPECT_GE(all[i].included(), seen);  // counts only grow
    seen = all[i].included();
  }
}

TEST_F(LumoRPCTest, CompressReportsStartThenSuccessToTheSubscriber) {
  tmp_.WriteFile("d/a.png", task::testing::PngBytes(100));
  tmp_.WriteFile("d/b.bmp.png", task::testing::BmpBytes(100));
  IncludeProgressResponse inc = IncludeAll({tmp_.Join("d")});
  ASSERT_EQ(inc.images_size(), 2);
  const std::uint64_t png = inc.images(0).id();
  const std::uint64_t bmp = inc.images(1).id();

  FakeStream<CompressProgressResponse> sink;
  std::jthread sub = Subscribe(sink);

  CompressRequest req;  // no options: all defaults
  req.add_ids(png);
  req.add_ids(bmp);
  auto reply = rpc_->Compress(req);
  EXPECT_TRUE(reply.status.ok());
  EXPECT_TRUE(reply.response.success());

  ASSERT_TRUE(sink.WaitFor(4));
  sink.Leave();
  sub.join();
  auto events = sink.messages();
  ASSERT_EQ(events.size(), 4u);
  for (std::uint64_t id : {png, bmp}) {
    std::vector<CompressProgressResponse> mine;
    for (const auto& e : events) {
      if (e.id() == id) mine.push_back(e);
    }
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].status(), CompressProgressResponse::START);
    if (id == png) {
      EXPECT_EQ(mine[1].status(), CompressProgressResponse::SUCCESS);
      EXPECT_EQ(mine[1].compressed_size(), 50);
    } else {
      EXPECT_EQ(mine[1].status(), CompressProgressResponse::FAILED);
      EXPECT_EQ(mine[1].error(), "FORMAT_NOT_SUPPORTED");
    }
  }
  // A START event is the id alone on the wire.
  std::string wire;
  ASSERT_TRUE(events[0].SerializeToString(&wire));
  CompressProgressResponse only_id;
  only_id.set_id(events[0].id());
  EXPECT_EQ(wire, only_id.SerializeAsString());
}

TEST_F(LumoRPCTest, OnlyTheNewestSubscriberHearsAndKeepsTheSlotWhenAnOlderOneEnds) {
  tmp_.WriteFile("d/a.png", task::testing::PngBytes(100));
  tmp_.WriteFile("d/b.png", task::testing::PngBytes(100));
  IncludeProgressResponse inc = IncludeAll({tmp_.Join("d")});
  ASSERT_EQ(inc.images_size(), 2);

  FakeStream<CompressProgressResponse> a, b;
  std::jthread sub_a = Subscribe(a);
  std::jthread sub_b = Subscribe(b);

  CompressRequest first;
  first.add_ids(inc.images(0).id());
  ASSERT_TRUE(rpc_->Compress(first).status.ok());
  ASSERT_TRUE(b.WaitFor(2));
  EXPECT_TRUE(a.messages().empty());

  a.Leave();
  sub_a.join();  // the older subscription ends; the newer one keeps the slot

  CompressRequest second;
  second.add_ids(inc.images(1).id());
  ASSERT_TRUE(rpc_->Compress(second).status.ok());
  ASSERT_TRUE(b.WaitFor(4));
  EXPECT_TRUE(manager_->GetImage(inc.images(1).id())->IsCompressed());
  EXPECT_EQ(b.messages()[3].id(), inc.images(1).id());
  EXPECT_EQ(b.messages()[3].status(), CompressProgressResponse::SUCCESS);
  EXPECT_TRUE(a.messages().empty());
  b.Leave();
}

// A sink whose client takes nothing: every send waits until the test lets it go.
class SilentSink : public StreamSink {
 public:
  void Open() override {
    std::lock_guard lock(mu_);
    opened_ = true;
    cv_.notify_all();
  }
  bool WaitOpened() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return opened_; });
  }
  bool SendMessage(std::string_view) override {
    std::unique_lock lock(mu_);
    ++blocked_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return true;
  }
  // The client never leaves unless Close says so.
  bool WaitDone(std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool WaitBlocked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return blocked_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Lets every send through and the client leave: a failed test ends its
  // subscriber instead of waiting for it forever.
  void Close() {
    std::lock_guard lock(mu_);
    released_ = closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool opened_ = false;
  int blocked_ = 0;
  bool released_ = false;
  bool closed_ = false;
};

struct CloseAtExit {
  SilentSink& sink;
  ~CloseAtExit() { sink.Close(); }
};

TEST_F(LumoRPCTest, ASubscriberThatStopsReadingIsDroppedAndTheBatchGoesOn) {
  constexpr int kImages = 20;
  for (int i = 0; i < kImages; ++i)
    tmp_.WriteFile("d/" + std::to_string(i) + ".png", task::testing::PngBytes(100));
  IncludeProgressResponse inc = IncludeAll({tmp_.Join("d")});
  ASSERT_EQ(inc.images_size(), kImages);

  std::atomic<std::int64_t> fake_ms{0};
  LumoRPC rpc(*manager_,
              {.dropTimeout = 30s,
               .now =
                   [&] {
                     return std::chrono::steady_clock::time_point(
                         std::chrono::milliseconds(fake_ms.load()));
                   }},
              nullptr, &feed_);
  std::vector<std::string> lines;
  std::mutex lines_mu;
  log::SetWriterForTest([&](const std::string& line) {
    std::lock_guard lock(lines_mu);
    lines.push_back(line);
  });

  std::atomic<int>& successes = successes_;

  SilentSink silent;
  std::promise<RpcStatus> ended;
  std::jthread sub([&] {
    ServerStream<CompressProgressResponse> stream(silent);
    ended.set_value(rpc.CompressProgress(EmptyRequest(), stream));
  });
  CloseAtExit close_at_exit{silent};  // runs before sub is joined
  // Subscribed before anything is compressed, so that no event passes it by.
  ASSERT_TRUE(silent.WaitOpened());
  // The first image: its START event leaves the queue and its send hangs; SUCCESS waits behind it.
  CompressRequest first;
  first.add_ids(inc.images(0).id());
  ASSERT_TRUE(rpc.Compress(first).status.ok());
  ASSERT_TRUE(silent.WaitBlocked());
  ASSERT_TRUE(core::testing::WaitUntil([&] { return successes.load() == 1; }));

  fake_ms = 31'000;  // the subscriber has left an event unsent for longer than its drop timeout
  CompressRequest rest;
  for (int i = 1; i < kImages; ++i) rest.add_ids(inc.images(i).id());
  ASSERT_TRUE(rpc.Compress(rest).status.ok());
  // Every worker finishes although the subscriber still takes nothing.
  ASSERT_TRUE(core::testing::WaitUntil([&] { return successes.load() == kImages; }));
  for (const auto& image : inc.images())
    EXPECT_TRUE(manager_->GetImage(image.id())->IsCompressed());

  silent.Release();
  RpcStatus status = ended.get_future().get();
  sub.join();
  log::SetWriterForTest(nullptr);
  EXPECT_EQ(status.code, StatusCode::kResourceExhausted);
  int warns = 0;
  for (const std::string& line : lines) {
    if (line.find("WARN") != std::string::npos &&
        line.find("CompressProgress subscriber dropped") != std::string::npos) {
      ++warns;
    }
  }
  EXPECT_EQ(warns, 1);

  // The slot is free again: a new subscriber hears the next compression.
  FakeStream<CompressProgressResponse> next;
  std::jthread sub_next([&] {
    ServerStream<CompressProgressResponse> stream(next);
    EXPECT_TRUE(rpc.CompressProgress(EmptyRequest(), stream).ok());
  });
  ASSERT_TRUE(next.WaitOpened());
  ASSERT_TRUE(rpc.Restore([&] {
                   IdsRequest r;
                   r.add_ids(inc.images(0).id());
                   return r;
                 }())
                  .status.ok());
  ASSERT_TRUE(rpc.Compress(first).status.ok());
  ASSERT_TRUE(next.WaitFor(2));
  next.Leave();
}

TEST_F(LumoRPCTest, FailureTextIsMadeValidUtf8) {
  tmp_.WriteFile("d/a.png", task::testing::PngBytes(100));
  IncludeProgressResponse inc = IncludeAll({tmp_.Join("d")});
  pipe_.fail = Error::New("tool said \xff here");

  FakeStream<CompressProgressResponse> sink;
  std::jthread sub = Subscribe(sink);
  CompressRequest req;
  req.add_ids(inc.images(0).id());
  ASSERT_TRUE(rpc_->Compress(req).status.ok());
  ASSERT_TRUE(sink.WaitFor(2));
  sink.Leave();
  EXPECT_EQ(sink.messages()[1].error(), "tool said ? here");
  EXPECT_EQ(sink.messages()[1].outcome(), ImageInfo::FAILED_OTHER);
}

// With a fake clock: the handler opens the stream, then waits a period before
// every tick, afresh after each send, and ends without a send once the client
// has gone.
TEST_F(LumoRPCTest, SubscribeTickSendsWholeSecondsOnePeriodApart) {
  FakeStream<Tick> sink(testing::Clock::kFake);
  const auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = seconds();
  std::jthread handler([&] {
    ServerStream<Tick> stream(sink);
    EXPECT_TRUE(rpc_->SubscribeTick(EmptyRequest(), stream).ok());
  });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(sink.WaitForWaits(i));
    EXPECT_EQ(sink.messages().size(),
              static_cast<std::size_t>(i - 1));  // nothing before the period is over
    sink.Elapse();
    ASSERT_TRUE(sink.WaitFor(i));
  }
  ASSERT_TRUE(sink.WaitForWaits(4));
  sink.Leave();
  handler.join();
  const std::int64_t after = seconds();

  const std::string wait = "wait 1000ms";  // a second
  EXPECT_EQ(sink.history(),
            (std::vector<std::string>{"open", wait, "send", wait, "send", wait, "send", wait}));
  std::int64_t previous = before;
  for (const Tick& t : sink.messages()) {
    EXPECT_GE(t.timestamp(), previous);  // the current time, in whole seconds
    EXPECT_LE(t.timestamp(), after);
    previous = t.timestamp();
  }
}

// Its waits for the next tick stretched without end: a tick never falls due.
class NoTickDueRPC final : public LumoRPC {
 public:
  using LumoRPC::LumoRPC;
  RpcStatus SubscribeTick(const EmptyRequest& request, ServerStream<Tick>& stream) override {
    Stretched sink(stream);
    ServerStream<Tick> stretched(sink);
    return LumoRPC::SubscribeTick(request, stretched);
  }

 private:
  class Stretched final : public StreamSink {
   public:
    explicit Stretched(ServerStream<Tick>& stream) : stream_(stream) {}
    bool SendMessage(std::string_view bytes) override {
      Tick t;
      return t.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) && stream_.Send(t);
    }
    bool WaitDone(std::chrono::milliseconds) override {
      stream_.WaitDone();
      return true;
    }
    void Open() override { stream_.Open(); }

   private:
    ServerStream<Tick>& stream_;
  };
};

// Over a real connection: a client that closes a tick stream ends its
// connection's thread; nothing else could, as no tick ever falls due.
TEST_F(LumoRPCTest, ClosedTickStreamEndsItsConnectionWithoutATick) {
  Result<Listener> listening = Listener::Listen("127.0.0.1:0");
  ASSERT_FALSE(listening.err) << listening.err.text();
  Listener& listener = listening.value;
  const FrontDoor door(std::make_unique<NoTickDueRPC>(*manager_));
  // Connected before the server side accepts it, so that no failure leaves the accept waiting.
  auto [client, connect_err] = Socket::ConnectLoopback(listener.port());
  ASSERT_FALSE(connect_err) << connect_err.text();
  client.SetReceiveTimeout(60s);
  std::promise<void> ended;
  std::future<void> connection_ended = ended.get_future();
  std::jthread connection([&] {
    auto [socket, err] = listener.Accept();
    EXPECT_FALSE(err) << err.text();
    if (!err) ServeConnection(std::move(socket), door);
    ended.set_value();
  });

  const std::string empty_frame(5, '\0');  // an empty request message
  // From here on no early return: the connection thread ends only once the client closes.
  EXPECT_TRUE(
      client.WriteAll("POST /Service/SubscribeTick HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                      "application/grpc-web\r\n"
                      "Content-Length: 5\r\n\r\n" +
                      empty_frame));
  // The response header says the call is open and its handler waits.
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  ErrorCode ec;
  http::read_header(client, buffer, parser, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(parser.get().result_int(), 200);

  client = Socket();  // closes the connection
  EXPECT_EQ(connection_ended.wait_for(60s), std::future_status::ready);
}

TEST_F(LumoRPCTest, RestoreAndRemoveOfUnknownIdsSucceed) {
  IdsRequest req;
  req.add_ids(424242);
  EXPECT_TRUE(rpc_->Restore(req).response.success());
  EXPECT_TRUE(rpc_->Remove(req).response.success());
}

TEST_F(LumoRPCTest, RestoreThatCannotPutTheOriginalBackIsAnErrorNamingTheImage) {
  const std::string path = tmp_.WriteFile("d/a.png", task::testing::PngBytes(100));
  IncludeProgressResponse inc = IncludeAll({tmp_.Join("d")});
  ASSERT_EQ(inc.images_size(), 1);
  const std::uint64_t id = inc.images(0).id();
  ASSERT_FALSE(manager_->GetImage(id)->Compress());

  fs_.FailAlways(FsOp::kOpenWrite, ENOSPC, tmp_.Join("d/"));
  IdsRequest req;
  req.add_ids(id);
  auto reply = rpc_->Restore(req);
  fs_.Heal();
  EXPECT_FALSE(reply.status.ok());
  EXPECT_NE(reply.status.message.find(path), std::string::npos) << reply.status.message;
  EXPECT_TRUE(manager_->GetImage(id)->IsCompressed());
  EXPECT_TRUE(rpc_->Restore(req).status.ok());
  EXPECT_EQ(core::testing::ReadFileOrDie(path), task::testing::PngBytes(100));
}

TEST_F(LumoRPCTest, CompressSyncFailuresAreUnknownWithTheErrorText) {
  tmp_.WriteFile("x.bmp", task::testing::BmpBytes(64));
  struct Case {
    std::string path;
    std::string want_prefix;
  } cases[] = {
      {tmp_.Join("x.bmp"), "FORMAT_NOT_SUPPORTED"},
      {tmp_.Join("missing.png"), "open " + tmp_.Join("missing.png")},
  };
  for (const auto& c : cases) {
    CompressSyncRequest req;
    req.set_path(c.path);
    auto reply = rpc_->CompressSync(req);
    EXPECT_EQ(reply.status.code, StatusCode::kUnknown) << c.path;
    EXPECT_EQ(reply.status.message.rfind(c.want_prefix, 0), 0u) << reply.status.message;
  }
}

}  // namespace
}  // namespace core::web
