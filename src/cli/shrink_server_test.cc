// shrink against the real server: the same file with the same options gives the
// same bytes whether the server (Include, then Compress into an output folder)
// or the command compresses it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/test_codecs.h"
#include "testing/test_images.h"
#include "testing/wait.h"
#include "testing/web/test_server.h"
#include "web/rpc.pb.h"

// Passed to posix_spawn so that shrink inherits the test's environment.
extern char** environ;

namespace core::cli {
namespace {

using core::testing::ReadFileOrDie;
using core::testing::TempDir;
using namespace core::web::testing;

// The messages of one gRPC-Web call.
std::vector<std::string> Call(ServerProcess& server, const std::string& method,
                              const google::protobuf::Message& request) {
  // A new connection per call; a malformed reply or nonzero gRPC status fails the test, but the
  // messages are returned anyway.
  web::Socket s = server.Connect();
  web::Response res = RoundTrip(s, RawRequest("POST", method, "application/grpc-web+proto",
                                              Frame(request.SerializeAsString())));
  GrpcWebBody body = ParseGrpcWebBody(res.body(), false);
  EXPECT_TRUE(body.well_formed);
  EXPECT_EQ(body.Status(), 0) << method << ": " << body.Message();
  return body.messages;
}

int RunShrink(std::vector<std::string> args) {
  // The binary's own path becomes argv[0], as a shell would pass it.
  args.insert(args.begin(), core::testing::BinaryDir() + "/shrink");
  std::vector<char*> argv;
  // argv points into the strings of args, which must outlive the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  // -1 also when shrink was killed by a signal; the caller compares files rather than this status.
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

TEST(ShrinkServerTest, SameBytesAsTheServer) {
  TempDir dir;
  const std::string tools = core::testing::BinaryDir() + "/tools";
  // A quality-95 JPEG and an 8-bit RGB PNG (colour type 2), both from synthetic photos.
  auto photo =
      img::testimg::EncodeJpeg(img::testimg::SyntheticPhoto(120, 90, 3, 5), {.quality = 95});
  img::Image rgb = img::testimg::SyntheticPhoto(64, 48, 3, 6);
  auto png = img::testcodec::EncodePng(
      {.width = 64, .height = 48, .color_type = 2, .bit_depth = 8, .samples = rgb.pixels});
  const std::map<std::string, std::string> files = {
      {"p.jpg", std::string(photo.begin(), photo.end())},
      {"q.png", std::string(png.begin(), png.end())},
  };
  for (const auto& [name, bytes] : files) dir.WriteFile("in/" + name, bytes);

  // Each case pairs shrink flags with the CompressRequest options they must match:
  // "--target-size=3k" is 3072 bytes, and a bare "--webp" is webp_lossy.
  struct Case {
    std::vector<std::string> args;
    std::string format;
    std::uint64_t targetSize = 0;
    std::uint32_t quality = 0;
    bool lossless = false;
    std::string metadata;
  } cases[] = {
      {{}},
      {{"--quality=35"}, "", 0, 35},
      {{"--webp=lossless"}, "webp_lossless"},
      {{"--target-size=3k"}, "", 3072},
      {{"--lossless"}, "", 0, 0, true},
      {{"--metadata=all"}, "", 0, 0, false, "all"},
      {{"--metadata=private", "--webp"}, "webp_lossy", 0, 0, false, "private"},
  };
  // One server serves every case; its cache is kept apart from the one shrink uses.
  ServerProcess server({"-binDir", tools, "-cacheDir", dir.Join("cache")});
  IncludeRequest include;
  include.add_paths(dir.Join("in"));
  // Included once; the last progress message must list both images, whose ids every Compress
  // request uses.
  std::vector<std::string> progress = Call(server, "/Service/Include", include);
  ASSERT_FALSE(progress.empty());
  IncludeProgressResponse last;
  ASSERT_TRUE(last.ParseFromString(progress.back()));
  ASSERT_EQ(last.images_size(), 2);

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "defaults" : c.args[0]);
    // Each case writes into fresh numbered folders, so results from earlier cases cannot match by
    // accident.
    const std::string byServer = dir.Join("server" + std::to_string(++n));
    const std::string byShrink = dir.Join("shrink" + std::to_string(n));
    CompressRequest req;
    for (const TaskImageInfo& image : last.images()) req.add_ids(image.id());
    req.mutable_options()->set_output_dir(byServer);
    req.mutable_options()->set_format(c.format);
    req.mutable_options()->set_targetsize(c.targetSize);
    req.mutable_options()->set_quality(c.quality);
    req.mutable_options()->set_lossless(c.lossless);
    req.mutable_options()->set_metadata(c.metadata);
    Call(server, "/Service/Compress", req);
    // Done when the registry shows every image compressed or failed.
    ImagesResponse images;
    // images keeps the last parsed reply, whose names and states are used after the wait.
    ASSERT_TRUE(core::testing::WaitUntil([&] {
      std::vector<std::string> got = Call(server, "/Page/Images", EmptyRequest());
      if (got.size() != 1 || !images.ParseFromString(got[0])) return false;
      for (const ImageInfo& i : images.images()) {
        if (i.state() != ImageInfo::COMPRESSED && i.state() != ImageInfo::FAILED) return false;
      }
      return true;
    }));

    // shrink uses the same tools but its own cache, so it computes its results itself.
    std::vector<std::string> args = {"-o",  byShrink,      "--tool-dir",
                                     tools, "--cache-dir", dir.Join("shrink-cache")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (const auto& [name, bytes] : files) args.push_back(dir.Join("in/" + name));
    RunShrink(args);
    for (const ImageInfo& i : images.images()) {
      // The file name after the last '/'; WebP results carry ".webp".
      const std::string name = i.path().substr(i.path().rfind('/') + 1);
      const std::string ext = c.format.empty() ? "" : ".webp";
      SCOPED_TRACE(name + " " + i.error());
      const bool serverWrote = i.state() == ImageInfo::COMPRESSED;
      // shrink must write a result exactly when the server compressed the file, and none
      // otherwise.
      ASSERT_EQ(serverWrote, std::filesystem::exists(byShrink + "/" + name + ext));
      if (serverWrote) {
        EXPECT_TRUE(ReadFileOrDie(byServer + "/" + name + ext) ==
                    ReadFileOrDie(byShrink + "/" + name + ext));
      }
    }
    // Back to idle, for the next options.
    IdsRequest restore;
    for (const ImageInfo& i : images.images()) restore.add_ids(i.id());
    Call(server, "/Service/Restore", restore);
  }
}

}  // namespace
}  // namespace core::cli
