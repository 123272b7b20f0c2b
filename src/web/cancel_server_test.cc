// The real core with a PNG quantiser that blocks until it is killed: Restore and
// Remove of the image being encoded answer at once, the tool is gone, the
// original is untouched, and the progress stream says "cancelled".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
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

class CancelServerTest : public ::testing::Test {
 protected:
  CancelServerTest() {
    // The quantiser blocks on the gate with a child in its process group; the
    // pids of both are published once they run.
    gate_ = core::testing::WriteBlockingTool(bin_, "pngquant-mod");
    server_.emplace(std::vector<std::string>{"-binDir", bin_.path(), "-cacheDir", Cache()});
  }
  ~CancelServerTest() override {
    // In sanitizer builds the server reports what it finds on standard error.
    const std::string err = server_->process().Stderr();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  }

  std::string Cache() const { return files_.Join("cache"); }

  // A unary call; the reply's message, or a failed test.
  template <typename Reply>
  Reply Call(std::string_view method, const std::string& request) {
    Socket s = server_->Connect();
    s.SetReceiveTimeout(60s);  // only ends a test that hangs
    Response res = RoundTrip(s, RawRequest("POST", method, "application/grpc-web", Frame(request)));
    GrpcWebBody body = ParseGrpcWebBody(res.body(), false);
    Reply reply;
    EXPECT_EQ(body.Status(), 0) << method << " " << body.trailer;
    EXPECT_EQ(body.messages.size(), 1u) << method;
    if (!body.messages.empty()) {
      EXPECT_TRUE(reply.ParseFromString(body.messages[0]));
    }
    return reply;
  }
  int Get(const std::string& target) {
    Socket s = server_->Connect();
    s.SetReceiveTimeout(60s);
    return RoundTrip(s, RawRequest("GET", target)).result_int();
  }

  // The tool of the next compression: its pid and its child's, once both run.
  std::vector<pid_t> AwaitTool() { return core::testing::TakeBlockingToolPids(bin_); }

  TempDir bin_;
  TempDir files_;
  std::string gate_;
  std::optional<ServerProcess> server_;
};

TEST_F(CancelServerTest, RestoreAndRemoveOfTheImageBeingEncodedAnswerAtOnce) {
  // Whole PNGs as far as structure goes (the pipeline refuses damaged files before
  // a tool runs); their pixels do not decode.
  const std::string original = core::task::testing::PngBytes(4008, 'o');
  const std::string a = files_.WriteFile("d/a.png", original);
  files_.WriteFile("d/b.png", core::task::testing::PngBytes(3008, 'b'));

  MessageStream<CompressProgressResponse> progress(*server_, "/Service/CompressProgress",
                                                   EmptyRequest().SerializeAsString());
  IncludeRequest include;
  include.add_paths(files_.Join("d"));
  MessageStream<IncludeProgressResponse> walk(*server_, "/Service/Include",
                                              include.SerializeAsString());
  IncludeProgressResponse last;
  while (auto m = walk.Next()) last = *m;
  ASSERT_TRUE(last.done());
  ASSERT_EQ(last.images_size(), 2);
  const std::uint64_t id = last.images(0).id();
  const std::uint64_t other = last.images(1).id();
  ASSERT_EQ(last.images(0).path(), a);

  // The FAILED event of image `id`, after its START.
  auto awaitCancelled = [&] {
    bool started = false;
    while (auto m = progress.Next()) {
      if (m->id() != id) continue;
      if (m->status() == CompressProgressResponse::START) started = true;
      if (m->status() == CompressProgressResponse::FAILED) {
        EXPECT_TRUE(started);
        return m->error();
      }
      if (m->status() == CompressProgressResponse::SUCCESS) return std::string("SUCCESS");
    }
    return std::string("stream ended");
  };

  IdsRequest ids;
  ids.add_ids(id);
  IdsRequest others;
  others.add_ids(other);
  for (const char* action : {"Restore", "Remove"}) {
    SCOPED_TRACE(action);
    CompressRequest compress;
    compress.add_ids(id);
    EXPECT_TRUE(Call<SuccessResponse>("/Service/Compress", compress.SerializeAsString()).success());
    const std::vector<pid_t> pids = AwaitTool();
    ASSERT_EQ(pids.size(), 2u);

    // The server answers everything while the tool runs: a thumbnail (here the
    // placeholder: the bytes do not decode), the original, another restore.
    EXPECT_EQ(Get("/info"), 200);
    EXPECT_EQ(Get("/image/" + std::to_string(id) + "/thumbnail"), 200);
    EXPECT_EQ(Get("/image/" + std::to_string(id) + "/original"), 200);
    EXPECT_EQ(Get("/image/" + std::to_string(id) + "/compressed"), 404);
    EXPECT_TRUE(Call<SuccessResponse>("/Service/Restore", others.SerializeAsString()).success());
    EXPECT_FALSE(core::testing::ProcessEnded(pids[0]));

    // Nobody lets the tool go: the answer comes because the work is cancelled.
    const std::string method = std::string("/Service/") + action;
    EXPECT_TRUE(Call<SuccessResponse>(method, ids.SerializeAsString()).success());
    for (pid_t pid : pids) EXPECT_TRUE(core::testing::WaitProcessGone(pid)) << pid;
    EXPECT_EQ(awaitCancelled(), "cancelled");
    EXPECT_EQ(ReadFileOrDie(a), original);
  }
  EXPECT_EQ(Get("/image/" + std::to_string(id) + "/original"), 404);  // removed
  EXPECT_TRUE(!stdfs::exists(Cache() + "/work") || stdfs::is_empty(Cache() + "/work"));
  EXPECT_TRUE(!stdfs::exists(Cache() + "/backup") || stdfs::is_empty(Cache() + "/backup"));
}

}  // namespace
}  // namespace core::web
