// The real core executable under conditions that used to freeze it or lose
// data: files that are not regular files, a server killed while its encoders
// run, progress subscribers that stop reading, encoders that never end, and
// SIGTERM in the middle of a batch. The encoders are shell scripts in a tool
// directory of the test's own (-binDir), so every test waits for an event
// (a stream message, a log line, a pid file, a process's end), never for a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/fake_tools.h"
#include "testing/temp_dir.h"
#include "testing/test_codecs.h"
#include "testing/wait.h"
#include "testing/web/test_server.h"
#include "web/rpc.pb.h"

namespace core::entry {
namespace {

namespace fs = std::filesystem;
using core::testing::ReadFileOrDie;
using core::testing::TempDir;
using core::testing::WaitUntil;
using web::ErrorCode;
using web::Response;
using web::Socket;
using web::testing::Frame;
using web::testing::GrpcWebBody;
using web::testing::MessageStream;
using web::testing::ParseGrpcWebBody;
using web::testing::RawRequest;
using web::testing::RoundTrip;
using web::testing::ServerProcess;
namespace http = web::http;
using namespace std::chrono_literals;

constexpr char kGrpcWeb[] = "application/grpc-web+proto";

// A PNG of noise, which no encoder makes much smaller, carrying `marker` in a
// tEXt chunk before its end (a whole file, which the pipeline's structure check
// lets through): the fake encoders grep for the marker to know what to do.
std::string NoisePng(int size, std::uint32_t seed, const std::string& marker = "") {
  img::testcodec::PngParams p;
  p.width = p.height = size;
  p.samples.resize(static_cast<std::size_t>(size) * size * 3);
  for (auto& s : p.samples) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<std::uint8_t>(seed >> 24);
  }
  img::testcodec::Bytes bytes = img::testcodec::EncodePng(p);
  std::string png(bytes.begin(), bytes.end());
  if (marker.empty()) return png;
  // The marker goes into a text chunk before IEND, so the file stays a whole PNG
  // (the pipeline refuses data after a PNG's end) and the fake tool finds it.
  const std::string data = std::string("Comment\0", 8) + "\n" + marker + "\n";
  std::string chunk;
  for (int shift = 24; shift >= 0; shift -= 8)
    chunk.push_back(static_cast<char>((data.size() >> shift) & 0xff));
  chunk += "tEXt" + data;
  const uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4),
                            static_cast<uInt>(chunk.size() - 4));
  for (int shift = 24; shift >= 0; shift -= 8)
    chunk.push_back(static_cast<char>((crc >> shift) & 0xff));
  constexpr std::size_t kIendSize = 12;
  return png.insert(png.size() - kIendSize, chunk);
}

// A tool directory whose pngquant-mod acts on the marker of its input:
//   behave=hang    writes its pid to <tools>/pid, then never ends;
//   behave=report  prints a long report (8 KiB of 'r') and fails;
//   behave=slow    takes 2 seconds, then succeeds;
//   none           succeeds at once.
// Success writes <tools>/small.png, a valid PNG far smaller than any input.
// advpng and advdef leave their input as it is.
class FakeTools {
 public:
  FakeTools() {
    const std::string small = NoisePng(1, 7);
    dir_.WriteFile("small.png", small);
    core::testing::WriteRecordingTool(
        dir_, "pngquant-mod",
        "in=\"$1\"; out=\"${2#--output=}\"; here=\"${0%/*}\"\n"
        "if grep -q behave=hang \"$in\"; then\n"
        "  echo $$ > \"$here/pid.tmp\"; mv \"$here/pid.tmp\" \"$here/pid\"; exec sleep 600\n"
        "fi\n"
        "if grep -q behave=report \"$in\"; then\n"
        "  head -c 8192 /dev/zero | tr '\\0' r >&2; exit 1\n"
        "fi\n"
        "if grep -q behave=slow \"$in\"; then sleep 2; fi\n"
        "cp \"$here/small.png\" \"$out\"");
    core::testing::WriteRecordingTool(dir_, "advpng", "exit 0");
    core::testing::WriteRecordingTool(dir_, "advdef", "exit 0");
  }
  const std::string& path() const { return dir_.path(); }
  std::string SmallPng() const { return ReadFileOrDie(dir_.Join("small.png")); }

  // The pid of the hanging encoder, once it has written it.
  pid_t WaitHangingPid() const {
    const std::string file = dir_.Join("pid");
    if (!WaitUntil([&] { return ::access(file.c_str(), F_OK) == 0; })) return -1;
    return static_cast<pid_t>(std::stol(ReadFileOrDie(file)));
  }

 private:
  TempDir dir_;
};

// ---- Calls to the server ----

GrpcWebBody Call(const ServerProcess& server, std::string_view method,
                 const google::protobuf::Message& request) {
  Socket s = server.Connect();
  s.SetReceiveTimeout(60s);  // only ends a test that hangs
  Response res =
      RoundTrip(s, RawRequest("POST", method, kGrpcWeb, Frame(request.SerializeAsString())));
  EXPECT_EQ(res.result_int(), 200) << method;
  GrpcWebBody body = ParseGrpcWebBody(res.body(), false);
  EXPECT_TRUE(body.well_formed) << method;
  return body;
}

// Includes roots and returns the newly registered images, by file name.
std::map<std::string, std::uint64_t> Include(const ServerProcess& server,
                                             const std::vector<std::string>& roots) {
  IncludeRequest req;
  for (const auto& r : roots) req.add_paths(r);
  GrpcWebBody body = Call(server, "/Service/Include", req);
  EXPECT_EQ(body.Status(), 0) << body.Message();
  std::map<std::string, std::uint64_t> ids;
  IncludeProgressResponse last;
  if (body.messages.empty() || !last.ParseFromString(body.messages.back())) {
    ADD_FAILURE() << "no final Include message";
    return ids;
  }
  EXPECT_TRUE(last.done());
  for (const TaskImageInfo& info : last.images()) {
    ids[fs::path(info.path()).filename().string()] = info.id();
  }
  return ids;
}

void Compress(const ServerProcess& server, const std::vector<std::uint64_t>& ids,
              const std::string& output_dir = "") {
  CompressRequest req;
  for (auto id : ids) req.add_ids(id);
  req.mutable_options()->set_output_dir(output_dir);
  EXPECT_EQ(Call(server, "/Service/Compress", req).Status(), 0);
}

std::vector<std::uint64_t> Values(const std::map<std::string, std::uint64_t>& ids) {
  std::vector<std::uint64_t> v;
  for (const auto& [name, id] : ids) v.push_back(id);
  return v;
}

// Reads WatchImages until every image in ids has reached a final state
// (compressed or failed) and returns those states; empty when the stream ended first.
std::map<std::uint64_t, ImageInfo> WaitFinalStates(MessageStream<ImagesEvent>& watch,
                                                   const std::vector<std::uint64_t>& ids) {
  std::map<std::uint64_t, ImageInfo> final_states;
  const std::set<std::uint64_t> wanted(ids.begin(), ids.end());
  while (final_states.size() < wanted.size()) {
    std::optional<ImagesEvent> event = watch.Next();
    if (!event) return {};
    for (const ImageInfo& info : event->images()) {
      if (!wanted.count(info.id())) continue;
      if (info.state() == ImageInfo::COMPRESSED || info.state() == ImageInfo::FAILED) {
        final_states[info.id()] = info;
      } else {
        final_states.erase(info.id());  // compressed again after a failure
      }
    }
  }
  return final_states;
}

// The names in dir.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// ---- The tests ----

// A FIFO and a link to a device wear image names; neither is registered, and an
// image that turns into a FIFO after it was added fails instead of freezing
// thumbnails, the image endpoint, the registry and the compression queue.
TEST(HostileConditionsTest, FifoAndDeviceLinkAreSkippedAndNothingFreezes) {
  FakeTools tools;
  TempDir images, cache;
  std::map<std::string, std::string> originals;
  for (const char* name : {"a.png", "b.png", "c.png"}) {
    originals[name] = NoisePng(32, static_cast<std::uint32_t>(name[0]));
    images.WriteFile(name, originals[name]);
  }
  ASSERT_EQ(::mkfifo(images.Join("x.jpg").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", images.Join("y.jpg").c_str()), 0);

  ServerProcess server({"-binDir", tools.path(), "-cacheDir", cache.path()});
  MessageStream<ImagesEvent> watch(server, "/Page/WatchImages");
  std::map<std::string, std::uint64_t> ids = Include(server, {images.path()});
  std::set<std::string> registered;
  for (const auto& [name, id] : ids) registered.insert(name);
  EXPECT_EQ(registered, (std::set<std::string>{"a.png", "b.png", "c.png"}));

  // c.png becomes a FIFO after it was added.
  ASSERT_EQ(::unlink(images.Join("c.png").c_str()), 0);
  ASSERT_EQ(::mkfifo(images.Join("c.png").c_str(), 0644), 0);

  struct Get {
    std::string name, type;
    int status;
  };
  const Get gets[] = {
      {"a.png", "thumbnail", 200},
      {"b.png", "original", 200},
      {"c.png", "thumbnail", 200},  // the placeholder picture
      {"c.png", "original", 404},
  };
  for (const Get& g : gets) {
    SCOPED_TRACE(g.name + " " + g.type);
    Socket s = server.Connect();
    s.SetReceiveTimeout(60s);
    Response res =
        RoundTrip(s, RawRequest("GET", "/image/" + std::to_string(ids[g.name]) + "/" + g.type));
    EXPECT_EQ(res.result_int(), g.status);
    if (g.status == 200) {
      EXPECT_EQ(res[http::field::content_type], "image/png");
      EXPECT_TRUE(res.body().starts_with("\x89PNG"));
    }
  }
  ImagesResponse all;
  GrpcWebBody listed = Call(server, "/Page/Images", EmptyRequest());
  ASSERT_EQ(listed.messages.size(), 1u);
  ASSERT_TRUE(all.ParseFromString(listed.messages[0]));
  EXPECT_EQ(all.images_size(), 3);

  Compress(server, Values(ids));
  std::map<std::uint64_t, ImageInfo> states = WaitFinalStates(watch, Values(ids));
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[ids["a.png"]].state(), ImageInfo::COMPRESSED);
  EXPECT_EQ(states[ids["b.png"]].state(), ImageInfo::COMPRESSED);
  EXPECT_EQ(states[ids["c.png"]].state(), ImageInfo::FAILED);
  EXPECT_EQ(ReadFileOrDie(images.Join("a.png")), tools.SmallPng());

  // Adding the folder again walks past the FIFOs too.
  EXPECT_TRUE(Include(server, {images.path()}).empty());
  struct stat st {};
  ASSERT_EQ(::lstat(images.Join("c.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The kernel kills every encoder when the server dies, even by SIGKILL, which
// gives the server no chance to do it itself.
TEST(HostileConditionsTest, KilledServerTakesItsEncodersWithIt) {
  FakeTools tools;
  TempDir images, cache;
  images.WriteFile("a.png", NoisePng(32, 1, "behave=hang"));
  ServerProcess server({"-binDir", tools.path(), "-cacheDir", cache.path()});
  std::map<std::string, std::uint64_t> ids = Include(server, {images.path()});
  Compress(server, Values(ids));
  const pid_t tool = tools.WaitHangingPid();
  ASSERT_GT(tool, 0);
  ASSERT_FALSE(core::testing::ProcessEnded(tool));

  ASSERT_EQ(::kill(server.process().pid(), SIGKILL), 0);
  // The kernel kills the tool as the server dies; the limit allows for a busy machine.
  EXPECT_TRUE(WaitUntil([&] { return core::testing::ProcessEnded(tool); }, 5s))
      << "encoder " << tool << " outlived the server";
  server.process().WaitExit();
  if (!core::testing::ProcessEnded(tool)) ::kill(tool, SIGKILL);
}

// An encoder that never ends is killed at the time limit with everything it
// started; the image fails with a clear text and its original is as it was,
// under its own name, whether it was to be replaced or written elsewhere (the
// encoder works on a copy in the cache folder either way).
TEST(HostileConditionsTest, ToolThatNeverExitsIsKilledAtItsLimit) {
  for (bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "into an output folder");
    FakeTools tools;
    TempDir images, cache, out;
    const std::string original = NoisePng(32, 1, "behave=hang");
    images.WriteFile("a.png", original);
    ServerProcess server(
        {"-binDir", tools.path(), "-cacheDir", cache.path(), "-toolTimeLimit", "1"});
    MessageStream<CompressProgressResponse> progress(server, "/Service/CompressProgress");
    std::map<std::string, std::uint64_t> ids = Include(server, {images.path()});
    Compress(server, Values(ids), in_place ? "" : out.path());

    std::optional<CompressProgressResponse> start = progress.Next();
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->status(), CompressProgressResponse::START);
    const pid_t tool = tools.WaitHangingPid();
    ASSERT_GT(tool, 0);
    std::optional<CompressProgressResponse> end = progress.Next();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->id(), ids["a.png"]);
    EXPECT_EQ(end->status(), CompressProgressResponse::FAILED);
    EXPECT_NE(end->error().find("timed out"), std::string::npos) << end->error();
    EXPECT_TRUE(core::testing::WaitProcessGone(tool));

    EXPECT_EQ(ReadFileOrDie(images.Join("a.png")), original);
    EXPECT_EQ(Names(images.path()), std::set<std::string>{"a.png"});
    EXPECT_TRUE(Names(out.path()).empty());
    if (fs::exists(cache.Join("work"))) {
      EXPECT_TRUE(Names(cache.Join("work")).empty());
    }
  }
}

// A client socket that holds as little as the kernel allows, with a small
// segment size, so that the server's side of the connection fills after a few
// tens of kilobytes and its writes block.
Socket NarrowConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  Socket socket(fd);
  const int tiny = 1, segment = 536;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment) != 0) {
    throw std::runtime_error("cannot narrow the connection");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect");
  }
  return socket;
}

// A progress call on a NarrowConnection whose client reads the response header
// and then stops reading until ReadToEnd.
class SilentCall {
 public:
  SilentCall(int port, std::string_view method) : socket_(NarrowConnection(port)) {
    socket_.SetReceiveTimeout(60s);  // only ends a test that hangs
    if (!socket_.WriteAll(RawRequest("POST", method, kGrpcWeb, Frame("")))) {
      throw std::runtime_error("cannot send the request");
    }
    parser_.body_limit(std::uint64_t{1} << 30);
    ErrorCode ec;
    http::read_header(socket_, buffer_, parser_, ec);
    if (ec) throw std::runtime_error("no response header: " + ec.message());
  }

  GrpcWebBody ReadToEnd() {
    ErrorCode ec;
    http::read(socket_, buffer_, parser_, ec);
    EXPECT_FALSE(ec) << ec.message();
    return ParseGrpcWebBody(parser_.get().body(), false);
  }

 private:
  Socket socket_;
  boost::beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
};

// Subscribers that never read, one per kind of progress stream, while a batch
// of 50 images runs: the batch finishes, a reading subscriber sees every image
// end, and each silent one is dropped with a WARN line and its call ended with
// RESOURCE_EXHAUSTED. Half of the images fail with long reports and the folder
// has a long path, so the events outgrow what the silent connections hold; the
// last image takes longer than the drop timeout.
TEST(HostileConditionsTest, SubscribersThatNeverReadAreDroppedAndTheBatchFinishes) {
  FakeTools tools;
  TempDir root, cache;
  std::string folder = root.path();
  for (int i = 0; i < 8; ++i) folder += "/" + std::string(200, static_cast<char>('a' + i));
  constexpr int kImages = 50;
  std::map<std::string, std::string> behaviour;
  for (int i = 0; i < kImages; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%02d.png", i);
    behaviour[name] = i == kImages - 1 ? "behave=slow" : i % 2 == 0 ? "behave=report" : "";
    root.WriteFile(fs::relative(folder, root.path()).string() + "/" + name,
                   NoisePng(16, static_cast<std::uint32_t>(i), behaviour[name]));
  }
  ServerProcess server(
      {"-binDir", tools.path(), "-cacheDir", cache.path(), "-progressDropTimeout", "1"});

  // The silent subscribers read their response's header (so their calls are
  // subscribed) and nothing after it until the end of the test.
  SilentCall silent[] = {{server.port(), "/Service/CompressProgress"},
                         {server.port(), "/Page/WatchImages"}};
  MessageStream<ImagesEvent> watch(server, "/Page/WatchImages");

  std::map<std::string, std::uint64_t> ids = Include(server, {folder});
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kImages));
  Compress(server, Values(ids));

  std::map<std::uint64_t, ImageInfo> states = WaitFinalStates(watch, Values(ids));
  ASSERT_EQ(states.size(), static_cast<std::size_t>(kImages));
  for (const auto& [name, id] : ids) {
    SCOPED_TRACE(name);
    if (behaviour[name] == "behave=report") {
      EXPECT_EQ(states[id].state(), ImageInfo::FAILED);
      EXPECT_NE(states[id].error().find(std::string(1000, 'r')), std::string::npos);
    } else {
      EXPECT_EQ(states[id].state(), ImageInfo::COMPRESSED);
      EXPECT_EQ(states[id].compressed_size(), static_cast<std::int64_t>(tools.SmallPng().size()));
    }
  }

  ASSERT_TRUE(server.process().WaitForOutput("CompressProgress subscriber dropped", 60s))
      << server.process().Stdout().substr(0, 4000);
  ASSERT_TRUE(server.process().WaitForOutput("dropped an image watcher", 60s));
  // What the silent clients find once they read: the events sent before the
  // drop, then the end of the call with RESOURCE_EXHAUSTED.
  for (SilentCall& call : silent) {
    GrpcWebBody body = call.ReadToEnd();
    EXPECT_TRUE(body.well_formed);
    EXPECT_EQ(body.Status(), 8) << body.trailer;
  }
}

// SIGTERM while a batch is being encoded: the process ends with status 0, every
// original is as it was unless its result replaced it with a backup beside, no
// work file is left in the image folder and no encoder is left running.
TEST(HostileConditionsTest, SigtermDuringABatchLeavesEveryOriginalSafe) {
  for (bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "into an output folder");
    FakeTools tools;
    TempDir images, cache, out;
    const std::map<std::string, std::string> originals = {
        {"a.png", NoisePng(32, 1)},
        {"b.png", NoisePng(32, 2)},
        {"c.png", NoisePng(32, 3, "behave=hang")},
        {"d.png", NoisePng(32, 4)},
    };
    for (const auto& [name, bytes] : originals) images.WriteFile(name, bytes);
    ServerProcess server({"-binDir", tools.path(), "-cacheDir", cache.path()});
    MessageStream<CompressProgressResponse> progress(server, "/Service/CompressProgress");
    std::map<std::string, std::uint64_t> ids = Include(server, {images.path()});
    Compress(server, Values(ids), in_place ? "" : out.path());

    // a and b are done before c starts to hang (one worker on this machine; with
    // more, a and b may still be running, which the checks below allow for).
    const pid_t tool = tools.WaitHangingPid();
    ASSERT_GT(tool, 0);
    ASSERT_EQ(::kill(server.process().pid(), SIGTERM), 0);
    EXPECT_EQ(server.process().WaitExit(), 0);
    EXPECT_TRUE(core::testing::WaitProcessGone(tool));

    EXPECT_EQ(Names(images.path()), (std::set<std::string>{"a.png", "b.png", "c.png", "d.png"}));
    std::set<std::string> backups;
    if (fs::exists(cache.Join("backup"))) {
      for (const auto& e : fs::directory_iterator(cache.Join("backup"))) {
        backups.insert(ReadFileOrDie(e.path().string()));
      }
    }
    for (const auto& [name, bytes] : originals) {
      SCOPED_TRACE(name);
      const std::string now = ReadFileOrDie(images.Join(name));
      if (now != bytes) {
        EXPECT_TRUE(in_place) << "an original was changed by a compression into another folder";
        EXPECT_EQ(now, tools.SmallPng());
        EXPECT_TRUE(backups.count(bytes)) << "replaced without a backup";
      }
    }
    if (!in_place) {
      for (const std::string& name : Names(out.path())) {
        EXPECT_TRUE(originals.count(name)) << "work file left behind: " << name;
      }
    }
  }
}

}  // namespace
}  // namespace core::entry
