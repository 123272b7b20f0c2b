// The real core and the page's methods: Stop in the middle of a batch. The PNG
// quantiser is a script: for an input full of 'h' it blocks until it is killed,
// for any other it writes a small PNG at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/fake_tools.h"
#include "testing/task/task_test_env.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/web/test_server.h"
#include "web/rpc.pb.h"

namespace core::web {
namespace {

using namespace testing;
using core::testing::ReadFileOrDie;
using core::testing::TempDir;
namespace stdfs = std::filesystem;

class PageServerTest : public ::testing::Test {
 protected:
  PageServerTest() {
    bin_.WriteFile("small.png", core::task::testing::PngBytes(100, 's'));
    core::testing::WriteRecordingTool(
        bin_, "pngquant-mod",
        "in=\"$1\"; out=\"${2#--output=}\"; here=\"${0%/*}\"\n"
        "if grep -q hhhhhhhhhhhhhhhh \"$in\"; then\n"
        "  echo $$ > \"$here/pid.tmp\"; mv \"$here/pid.tmp\" \"$here/pid\"; exec sleep 600\n"
        "fi\n"
        "cp \"$here/small.png\" \"$out\"");
    core::testing::WriteRecordingTool(bin_, "advpng", "exit 0");
    core::testing::WriteRecordingTool(bin_, "advdef", "exit 0");
    server_.emplace(std::vector<std::string>{"-binDir", bin_.path(), "-cacheDir", Cache()});
  }

  std::string Cache() const { return files_.Join("cache"); }

  template <typename Reply>
  Reply Call(std::string_view method, const google::protobuf::Message& request) {
    Socket s = server_->Connect();
    s.SetReceiveTimeout(60s);  // only ends a test that hangs
    Response res = RoundTrip(
        s, RawRequest("POST", method, "application/grpc-web", Frame(request.SerializeAsString())));
    GrpcWebBody body = ParseGrpcWebBody(res.body(), false);
    Reply reply;
    EXPECT_EQ(body.Status(), 0) << method << " " << body.trailer;
    EXPECT_EQ(body.messages.size(), 1u) << method;
    if (!body.messages.empty()) {
      EXPECT_TRUE(reply.ParseFromString(body.messages[0]));
    }
    return reply;
  }

  // The pid of the blocked quantiser, once it runs.
  pid_t AwaitBlockedTool() {
    const std::string file = bin_.Join("pid");
    if (!core::testing::WaitUntil([&] { return stdfs::exists(file); })) return -1;
    return static_cast<pid_t>(std::stol(ReadFileOrDie(file)));
  }

  TempDir bin_;
  TempDir files_;
  std::optional<ServerProcess> server_;
};

TEST_F(PageServerTest, StopMidBatchKeepsWhatFinishedAndLeavesTheRestAsItWas) {
  // Sorted by name, so the ids follow this order: two quick ones, the blocking
  // one, and two that wait behind it (or finish, with more than one worker).
  const std::map<std::string, std::string> originals = {
      {"a.png", core::task::testing::PngBytes(4000, 'a')},
      {"b.png", core::task::testing::PngBytes(4000, 'b')},
      {"c.png", core::task::testing::PngBytes(4000, 'h')},
      {"d.png", core::task::testing::PngBytes(4000, 'd')},
      {"e.png", core::task::testing::PngBytes(4000, 'e')},
  };
  for (const auto& [name, bytes] : originals) files_.WriteFile("d/" + name, bytes);
  const std::string small = ReadFileOrDie(bin_.Join("small.png"));

  MessageStream<ImagesEvent> watch(*server_, "/Page/WatchImages");
  ASSERT_TRUE(watch.Next());  // the opening event: nothing is waiting
  IncludeRequest include;
  include.add_paths(files_.Join("d"));
  MessageStream<IncludeProgressResponse> walk(*server_, "/Service/Include",
                                              include.SerializeAsString());
  IncludeProgressResponse last;
  while (auto m = walk.Next()) last = *m;
  ASSERT_EQ(last.images_size(), 5);
  std::map<std::uint64_t, std::string> names;
  CompressRequest compress;
  for (const TaskImageInfo& info : last.images()) {
    names[info.id()] = stdfs::path(info.path()).filename().string();
    compress.add_ids(info.id());
  }
  const std::uint64_t a = last.images(0).id(), b = last.images(1).id();
  const std::uint64_t c = last.images(2).id();

  // Follow the page's view until a and b are compressed and c's tool runs.
  std::map<std::uint64_t, ImageInfo> latest;
  auto until = [&](auto done) {
    while (!done()) {
      std::optional<ImagesEvent> event = watch.Next();
      if (!event) return false;
      for (const ImageInfo& info : event->images()) latest[info.id()] = info;
    }
    return true;
  };
  auto is = [&](std::uint64_t id, ImageInfo::State state) {
    return latest.count(id) && latest[id].state() == state;
  };
  ASSERT_TRUE(Call<SuccessResponse>("/Service/Compress", compress).success());
  const pid_t tool = AwaitBlockedTool();
  ASSERT_GT(tool, 0);
  ASSERT_TRUE(until([&] { return is(a, ImageInfo::COMPRESSED) && is(b, ImageInfo::COMPRESSED); }));

  EXPECT_TRUE(Call<SuccessResponse>("/Page/Stop", IdsRequest()).success());
  EXPECT_TRUE(core::testing::WaitProcessGone(tool));
  ASSERT_TRUE(until([&] {
    for (const auto& [id, name] : names)
      if (!is(id, ImageInfo::COMPRESSED) && !is(id, ImageInfo::FAILED)) return false;
    return true;
  }));

  // Every image is either compressed (the small result in place) or stopped
  // (its original as it was); the blocked one was stopped.
  ImagesResponse all = Call<ImagesResponse>("/Page/Images", EmptyRequest());
  ASSERT_EQ(all.images_size(), 5);
  int stopped = 0;
  for (const ImageInfo& info : all.images()) {
    const std::string& name = names[info.id()];
    SCOPED_TRACE(name);
    const std::string now = ReadFileOrDie(info.path());
    if (info.state() == ImageInfo::COMPRESSED) {
      EXPECT_NE(info.id(), c);
      EXPECT_EQ(info.outcome(), ImageInfo::OUTCOME_NONE);
      EXPECT_EQ(info.result_path(), info.path());
      EXPECT_EQ(now, small);
    } else {
      ++stopped;
      EXPECT_EQ(info.state(), ImageInfo::FAILED);
      EXPECT_EQ(info.outcome(), ImageInfo::STOPPED);
      EXPECT_EQ(info.error(), "cancelled");
      EXPECT_EQ(info.result_path(), "");
      EXPECT_EQ(now, originals.at(name));
    }
  }
  EXPECT_EQ(latest[c].outcome(), ImageInfo::STOPPED);
  EXPECT_GE(stopped, 1);

  // Nothing under a temporary name: the folder holds the five names, the work
  // folder nothing.
  std::set<std::string> present;
  for (const auto& e : stdfs::directory_iterator(files_.Join("d")))
    present.insert(e.path().filename().string());
  EXPECT_EQ(present, (std::set<std::string>{"a.png", "b.png", "c.png", "d.png", "e.png"}));
  EXPECT_TRUE(!stdfs::exists(Cache() + "/work") || stdfs::is_empty(Cache() + "/work"));

  // Restore gives the finished ones their originals back, byte for byte.
  IdsRequest restore;
  restore.add_ids(a);
  restore.add_ids(b);
  EXPECT_TRUE(Call<SuccessResponse>("/Service/Restore", restore).success());
  EXPECT_EQ(ReadFileOrDie(files_.Join("d/a.png")), originals.at("a.png"));
  EXPECT_EQ(ReadFileOrDie(files_.Join("d/b.png")), originals.at("b.png"));
}

}  // namespace
}  // namespace core::web
