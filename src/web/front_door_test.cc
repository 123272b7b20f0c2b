// Tests of the front door against the real core executable on a free port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/web/test_server.h"
#include "web/base64.h"
#include "web/http_server.h"
#include "web/rpc.pb.h"

namespace core::web {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string Header(const Response& res, std::string_view name) {
  auto it = res.find(name);
  return it == res.end() ? "<none>" : std::string(it->value());
}

class FrontDoorTest : public ::testing::Test {
 protected:
  // In sanitizer builds the server reports what it finds on standard error.
  void TearDown() override {
    const std::string err = server_.process().Stderr();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  }

  ServerProcess server_;
};

TEST_F(FrontDoorTest, InfoAnswersAckJson) {
  Socket s = server_.Connect();
  Response res = RoundTrip(s, RawRequest("GET", "/info"));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), R"({"ack":true})");
  EXPECT_EQ(Header(res, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Header(res, "Content-Length"), "12");
  EXPECT_EQ(Header(res, "Access-Control-Allow-Origin"), "<none>");
  // The connection stays open for the next request.
  Response again = RoundTrip(s, RawRequest("GET", "/info"));
  EXPECT_EQ(again.body(), R"({"ack":true})");
}

TEST_F(FrontDoorTest, RouterAnswersEverythingElse) {
  struct Case {
    std::string method, target, content_type;
    int status;
    std::string location;  // for redirects
  };
  const Case cases[] = {
      {"GET", "/nope", "", 404, ""},
      {"POST", "/info", "", 404, ""},
      {"HEAD", "/info", "", 404, ""},
      {"PUT", "/info", "text/plain", 404, ""},
      {"GET", "/info/", "", 301, "/info"},
      {"GET", "/info/?x=1", "", 301, "/info?x=1"},
      {"GET", "/inf%6F", "", 200, ""},
      {"GET", "/image/1", "", 404, ""},
      {"GET", "/image/1/original/", "", 301, "/image/1/original"},
      // Not gRPC-Web, so the router answers, without cross-origin headers.
      {"OPTIONS", "/Service/Compress", "", 404, ""},
      {"POST", "/Service/Compress", "application/grpc", 404, ""},
      {"POST", "/Service/Compress", "application/grpc+proto", 404, ""},
      {"POST", "/Service/Compress", "Application/grpc-web", 404, ""},
      {"POST", "/Service/Compress", "application/grpc-Web+proto", 404, ""},
      {"GET", "/Service/Compress", "application/grpc-web", 404, ""},
      {"PUT", "/Service/Compress", "application/grpc-web", 404, ""},
  };
  Socket s = server_.Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.content_type);
    std::string raw =
        RawRequest(c.method, c.target, c.content_type, c.content_type.empty() ? "" : Frame(""));
    Response res = RoundTrip(s, raw, c.method == "HEAD");
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(Header(res, "Access-Control-Allow-Origin"), "<none>");
    EXPECT_EQ(Header(res, "Access-Control-Allow-Headers"), "<none>");
    if (c.status == 404) {
      EXPECT_EQ(Header(res, "Content-Type"), "text/plain");
      EXPECT_EQ(Header(res, "Content-Length"), "18");
      if (c.method != "HEAD") {
        EXPECT_EQ(res.body(), "404 page not found");
      }
    }
    if (c.status == 301) {
      EXPECT_EQ(Header(res, "Location"), c.location);
    }
  }
  // The access log lists routed requests, in order.
  ASSERT_TRUE(server_.process().WaitForOutput("PUT     /Service/Compress"));
  std::string out = server_.process().Stdout();
  std::size_t nope = out.find("| 404 |");
  ASSERT_NE(nope, std::string::npos);
  EXPECT_NE(out.find("GET     /nope", nope), std::string::npos);
  EXPECT_NE(out.find("| 301 |"), std::string::npos);
  EXPECT_NE(out.find("OPTIONS /Service/Compress"), std::string::npos);
}

// A browser marks a request that a page of another site makes (a link, a
// form, a frame, a script) with "Sec-Fetch-Site: cross-site"; it is refused
// like a foreign host. Clients that send no such header are not affected.
TEST_F(FrontDoorTest, OnlyLoopbackHostsAndNoOtherSitesAreServed) {
  struct Case {
    std::string host_lines;  // raw header lines
    int status;
  };
  const std::string port = std::to_string(server_.port());
  const Case cases[] = {
      {"Host: 127.0.0.1\r\n", 200},
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: LocalHost\r\n", 200},
      {"Host: [::1]:" + port + "\r\n", 200},
      {"Host: [::1]\r\n", 200},
      {"", 403},
      {"Host: \r\n", 403},
      {"Host: evil.example\r\n", 403},
      {"Host: evil.example:" + port + "\r\n", 403},
      {"Host: 127.0.0.1.evil.example\r\n", 403},
      {"Host: localhost.evil.example:" + port + "\r\n", 403},
      {"Host: 127.0.0.2\r\n", 403},
      {"Host: 127.0.0.1:\r\n", 403},
      {"Host: 127.0.0.1:80x\r\n", 403},
      {"Host: [::1]x\r\n", 403},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", 403},
      {"Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"Host: 127.0.0.1\r\nSec-Fetch-Site: Cross-Site\r\n", 403},
      {"Host: 127.0.0.1\r\nSec-Fetch-Site: same-site\r\n", 200},
      {"Host: 127.0.0.1\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {"Host: 127.0.0.1\r\nSec-Fetch-Site: none\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_lines);
    Socket s = server_.Connect();
    Response info = RoundTrip(s, "GET /info HTTP/1.1\r\n" + c.host_lines + "\r\n");
    EXPECT_EQ(info.result_int(), c.status);
    if (c.status == 403) {
      EXPECT_EQ(info.body(), "");
    }

    std::string body = Frame(EmptyRequest().SerializeAsString());
    Response rpc = RoundTrip(s, "POST /Service/Nope HTTP/1.1\r\n" + c.host_lines +
                                    "Content-Type: application/grpc-web\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(rpc.result_int(), c.status);
    if (c.status == 403) {
      EXPECT_EQ(rpc.body(), "");
      EXPECT_EQ(Header(rpc, "Access-Control-Allow-Origin"), "<none>");
    }
  }
}

// No page of another origin may frame ours or embed its images.
TEST_F(FrontDoorTest, AnswersCannotBeFramedAndImagesStayWithTheirOrigin) {
  struct Case {
    std::string target, fetch_site, corp;
  };
  const Case cases[] = {
      {"/", "", "<none>"},
      {"/info", "", "<none>"},
      {"/image/1/thumbnail", "", "same-origin"},
      {"/image/1/original", "same-origin", "same-origin"},
      {"/image/1/original", "none", "same-origin"},
      // A front end of ours on another port still shows the pictures.
      {"/image/1/thumbnail", "same-site", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.fetch_site);
    Socket s = server_.Connect();
    const std::string fetch_site =
        c.fetch_site.empty() ? "" : "Sec-Fetch-Site: " + c.fetch_site + "\r\n";
    Response res =
        RoundTrip(s, "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fetch_site + "\r\n");
    EXPECT_EQ(Header(res, "X-Frame-Options"), "DENY");
    EXPECT_EQ(Header(res, "Cross-Origin-Resource-Policy"), c.corp);
  }
  Socket s = server_.Connect();
  Response page = RoundTrip(s, RawRequest("GET", "/"));
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_NE(Header(page, "Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
}

// A CompressRequest whose encoding is exactly size bytes.
std::string CompressRequestOfSize(std::size_t size) {
  CompressRequest req;
  std::string dir(size - 10, 'd');
  req.mutable_options()->set_output_dir(dir);
  while (req.ByteSizeLong() > size) dir.pop_back(), req.mutable_options()->set_output_dir(dir);
  while (req.ByteSizeLong() < size) dir.push_back('d'), req.mutable_options()->set_output_dir(dir);
  EXPECT_EQ(req.ByteSizeLong(), size);
  return req.SerializeAsString();
}

TEST_F(FrontDoorTest, GrpcWebStatuses) {
  struct Case {
    std::string name, path, body;
    int status;
  };
  const std::string empty = EmptyRequest().SerializeAsString();
  CompressRequest compress;
  compress.add_ids(7);
  compress.mutable_options()->set_format("webp_lossy");
  const std::string garbage = "\xff\xff\xff\xff";  // not a message of any type
  std::string oversized_header = Frame("");        // declares 5 MiB, sends none of it
  oversized_header[1] = 0, oversized_header[2] = 0x50, oversized_header[3] = 0,
  oversized_header[4] = 0;

  const Case cases[] = {
      {"unknown method", "/Service/Nope", Frame(empty), 12},
      {"unknown service", "/Other/Compress", Frame(empty), 12},
      {"lowercase method", "/Service/compress", Frame(empty), 12},
      {"no method", "/Service", Frame(empty), 12},
      {"unknown method, bad body", "/Service/Nope", garbage, 12},
      // Bodies that are not one frame with the method's request message.
      {"undecodable message", "/Service/SubscribeTick", Frame(garbage), 13},
      {"empty body", "/Service/SubscribeTick", "", 13},
      {"short frame header", "/Service/SubscribeTick", std::string("\0\0\0", 3), 13},
      {"truncated message", "/Service/Compress", Frame(compress.SerializeAsString()).substr(0, 8),
       13},
      {"two frames", "/Service/Compress", Frame(compress.SerializeAsString()) + Frame(empty), 13},
      {"compressed flag", "/Service/SubscribeTick", Frame(empty, 1), 13},
      {"trailer flag", "/Service/SubscribeTick", Frame(empty, 0x80), 13},
      // Over the 4 MiB limit, before any handler runs.
      {"4 MiB + 1 message", "/Service/Compress", Frame(CompressRequestOfSize(4194305)), 8},
      {"5 MiB declared", "/Service/Compress", oversized_header, 8},
      {"9 MiB body", "/Service/Compress", Frame(std::string(9 << 20, 'x')), 8},
  };
  for (const Case& c : cases) {
    for (bool text : {false, true}) {
      SCOPED_TRACE(c.name + (text ? " (text)" : " (binary)"));
      Socket s = server_.Connect();
      const char* type = text ? "application/grpc-web-text" : "application/grpc-web+proto";
      Response res =
          RoundTrip(s, RawRequest("POST", c.path, type, text ? Base64Encode(c.body) : c.body));
      EXPECT_EQ(res.result_int(), 200);
      EXPECT_EQ(Header(res, "Content-Type"), type);
      EXPECT_EQ(Header(res, "Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(Header(res, "Access-Control-Allow-Headers"), "*");
      GrpcWebBody body = ParseGrpcWebBody(res.body(), text);
      EXPECT_TRUE(body.well_formed) << res.body().substr(0, 200);
      EXPECT_TRUE(body.messages.empty());
      EXPECT_EQ(body.Status(), c.status) << body.trailer;
      EXPECT_NE(body.Message(), "") << body.trailer;
    }
  }
}

TEST_F(FrontDoorTest, TextVariantAcceptsConcatenatedBase64AndAgreesWithBinary) {
  IdsRequest req;  // unknown ids: nothing to restore, success
  req.add_ids(1);
  req.add_ids(2);
  const std::string frame = Frame(req.SerializeAsString());
  const std::string pieces = Base64Encode(frame.substr(0, 1)) + Base64Encode(frame.substr(1, 4)) +
                             Base64Encode(frame.substr(5));
  ASSERT_NE(pieces, Base64Encode(frame));  // really padded pieces

  Socket s = server_.Connect();
  Response binary =
      RoundTrip(s, RawRequest("POST", "/Service/Restore", "application/grpc-web", frame));
  Response text =
      RoundTrip(s, RawRequest("POST", "/Service/Restore", "application/grpc-web-text", pieces));
  Response bad =
      RoundTrip(s, RawRequest("POST", "/Service/Restore", "application/grpc-web-text", "AA*A"));
  EXPECT_EQ(Header(binary, "Content-Type"), "application/grpc-web");
  EXPECT_EQ(Header(text, "Content-Type"), "application/grpc-web-text");
  GrpcWebBody b = ParseGrpcWebBody(binary.body(), false);
  GrpcWebBody t = ParseGrpcWebBody(text.body(), true);
  ASSERT_TRUE(b.well_formed);
  ASSERT_TRUE(t.well_formed);
  EXPECT_EQ(b.Status(), 0);
  ASSERT_EQ(b.messages.size(), 1u);
  SuccessResponse answer;
  ASSERT_TRUE(answer.ParseFromString(b.messages[0]));
  EXPECT_TRUE(answer.success());
  EXPECT_EQ(t.trailer, b.trailer);
  EXPECT_EQ(t.messages, b.messages);
  EXPECT_EQ(ParseGrpcWebBody(bad.body(), true).Status(), 13);
  // gRPC-Web requests are not in the access log, and the connection still serves HTTP.
  EXPECT_EQ(RoundTrip(s, RawRequest("GET", "/info")).body(), R"({"ack":true})");
  EXPECT_EQ(server_.process().Stdout().find("/Service/"), std::string::npos);
}

// A SubscribeTick call whose messages are read as they arrive.
class TickStream {
 public:
  TickStream(const ServerProcess& server, bool text,
             const std::string& request = EmptyRequest().SerializeAsString())
      : text_(text), socket_(server.Connect()) {
    socket_.SetReceiveTimeout(60s);  // only ends a test that hangs
    const char* type = text ? "application/grpc-web-text" : "application/grpc-web";
    std::string body = Frame(request);
    if (!socket_.WriteAll(
            RawRequest("POST", "/Service/SubscribeTick", type, text ? Base64Encode(body) : body))) {
      throw std::runtime_error("send failed");
    }
    parser_.body_limit(std::uint64_t{1} << 30);
    ErrorCode ec;
    http::read_header(socket_, buffer_, parser_, ec);
    if (ec) throw std::runtime_error("no response header: " + ec.message());
  }

  const Response::header_type& header() { return parser_.get().base(); }
  // The body so far.
  const std::string& body() { return parser_.get().body(); }
  // Reads until the body is complete; false when the connection failed first.
  bool ReadToEnd() {
    while (!parser_.is_done()) {
      ErrorCode ec;
      http::read_some(socket_, buffer_, parser_, ec);
      if (ec) return false;
    }
    return true;
  }

  // The next Tick; nullopt when the stream failed.
  std::optional<Tick> Next() {
    for (;;) {
      const std::string& body = parser_.get().body();
      if (!text_ || body.size() % 4 == 0) {
        GrpcWebBody frames = ParseGrpcWebBody(body, text_);
        if (frames.messages.size() > taken_) {
          Tick tick;
          if (!tick.ParseFromString(frames.messages[taken_++])) return std::nullopt;
          return tick;
        }
      }
      ErrorCode ec;
      http::read_some(socket_, buffer_, parser_, ec);
      if (ec) return std::nullopt;
    }
  }

  void Close() { socket_ = Socket(); }

 private:
  bool text_;
  Socket socket_;
  boost::beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
  std::size_t taken_ = 0;
};

// The spacing of the ticks is checked with a fake clock in the handler's own test.
TEST_F(FrontDoorTest, SubscribeTickSendsWholeSecondsOnTwoStreamsAtOnce) {
  const auto wall_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t start = wall_seconds();
  TickStream binary(server_, false);
  TickStream text(server_, true);
  EXPECT_EQ(binary.header().result_int(), 200);
  EXPECT_EQ(binary.header()[http::field::content_type], "application/grpc-web");
  EXPECT_EQ(binary.header()["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(text.header()[http::field::content_type], "application/grpc-web-text");

  // Read side by side, each tick as it arrives: were the calls served one after
  // the other, the second stream would stay silent while the first is open.
  std::vector<Tick> ticks[2];
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 2; ++k) {
      auto t = (k == 0 ? binary : text).Next();
      ASSERT_TRUE(t.has_value());
      ticks[k].push_back(*t);
    }
  }
  const std::int64_t now = wall_seconds();
  for (const auto& stream : ticks) {
    // The current time in whole seconds, at least a period apart.
    EXPECT_GE(stream.front().timestamp(), start);
    EXPECT_LE(stream.back().timestamp(), now);
    for (std::size_t i = 1; i < stream.size(); ++i) {
      EXPECT_GE(stream[i].timestamp() - stream[i - 1].timestamp(), 1);
    }
  }
}

// An EmptyRequest whose encoding is exactly size bytes (an unknown field, which
// the method ignores).
std::string EmptyRequestOfSize(std::size_t size) {
  EmptyRequest req;
  std::string filler(size - 4, 'x');
  auto set = [&] {
    google::protobuf::UnknownFieldSet* unknown = req.GetReflection()->MutableUnknownFields(&req);
    unknown->Clear();
    unknown->AddLengthDelimited(1, filler);
  };
  set();
  while (req.ByteSizeLong() > size) filler.pop_back(), set();
  while (req.ByteSizeLong() < size) filler.push_back('x'), set();
  EXPECT_EQ(req.ByteSizeLong(), size);
  return req.SerializeAsString();
}

TEST_F(FrontDoorTest, RequestMessagesUpToFourMiBAreServed) {
  const std::string at_limit = EmptyRequestOfSize(4194304);
  const std::string over_limit = EmptyRequestOfSize(4194305);
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "binary");
    TickStream served(server_, text, at_limit);
    EXPECT_EQ(served.header().result_int(), 200);
    auto tick = served.Next();
    ASSERT_TRUE(tick.has_value());
    EXPECT_GT(tick->timestamp(), 0);

    TickStream refused(server_, text, over_limit);
    ASSERT_TRUE(refused.ReadToEnd());
    GrpcWebBody body = ParseGrpcWebBody(refused.body(), text);
    EXPECT_TRUE(body.well_formed);
    EXPECT_TRUE(body.messages.empty());
    EXPECT_EQ(body.Status(), 8) << body.trailer;
  }
}

// That the thread ends without waiting for the next tick is shown in the
// handlers' test, where no tick ever falls due.
TEST_F(FrontDoorTest, AbandonedStreamEndsItsConnectionThread) {
  CoreProcess& core = server_.process();
  TickStream stream(server_, false);
  ASSERT_TRUE(stream.Next().has_value());
  const int with_stream = core.ThreadCount();
  ASSERT_GT(with_stream, 1);

  stream.Close();
  EXPECT_TRUE(core::testing::WaitUntil([&] { return core.ThreadCount() < with_stream; }));
  EXPECT_EQ(core.ThreadCount(), with_stream - 1);
}

}  // namespace
}  // namespace core::web

namespace core::web {
namespace {

// Opens up to n connections to port that send nothing.
std::vector<Socket> IdleConnections(int port, int n) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::vector<Socket> all;
  for (int i = 0; i < n; ++i) {
    auto [socket, err] = Socket::ConnectLoopback(port);
    if (err) break;
    all.push_back(std::move(socket));
  }
  return all;
}

TEST(FrontDoorLimitsTest, ThousandsOfIdleConnectionsAndASlowHeaderLeaveInfoAnswering) {
  ServerProcess server;
  std::vector<Socket> idle = IdleConnections(server.port(), 2000);
  ASSERT_EQ(idle.size(), 2000u) << "the test process could not open them";
  Socket slow = server.Connect();
  ASSERT_TRUE(slow.WriteAll("GET /info HTTP/1.1\r\nHo"));  // and nothing more

  Socket s = server.Connect();
  Response res = RoundTrip(s, RawRequest("GET", "/info"));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), R"({"ack":true})");
  // One thread per open connection at most, and never more than the cap allows.
  const int threads = server.process().ThreadCount();
  EXPECT_GT(threads, 0);
  EXPECT_LE(threads, kMaxConnections + 64);
  EXPECT_LE(threads, 2002 + 64);
}

// Starts core on port with its standard output a pipe whose reading end is
// already closed. Returns its pid.
pid_t SpawnWithClosedStdout(int port) {
  const std::string binary = core::testing::BinaryDir() + "/core";
  std::string port_text = std::to_string(port);
  std::string flag = "-port";
  std::vector<char*> argv{const_cast<char*>(binary.c_str()), flag.data(), port_text.data(),
                          nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  ::close(out[0]);  // nobody reads: every write to standard output fails with EPIPE
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  return rc == 0 ? pid : -1;
}

TEST(FrontDoorLimitsTest, AClosedStandardOutputDoesNotEndTheProcess) {
  const int port = FreePort();
  const pid_t pid = SpawnWithClosedStdout(port);
  ASSERT_GT(pid, 0);
  auto alive = [&] { return ::waitpid(pid, nullptr, WNOHANG) == 0; };
  ASSERT_TRUE(core::testing::WaitUntil(
      [&] { return Socket::ConnectLoopback(port).value.valid() || !alive(); }));
  // Each of these logs a line, which fails to be written.
  for (int i = 0; i < 3; ++i) {
    auto [s, err] = Socket::ConnectLoopback(port);
    ASSERT_FALSE(err) << "the server is gone";
    IdsRequest ids;
    ids.add_ids(1);
    Response res = RoundTrip(s, RawRequest("POST", "/Service/Remove", "application/grpc-web+proto",
                                           Frame(ids.SerializeAsString())));
    EXPECT_EQ(res.result_int(), 200);
  }
  EXPECT_TRUE(alive());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(FrontDoorLimitsTest, SigtermEndsTheProcessWithStatusZero) {
  for (int signo : {SIGTERM, SIGINT}) {
    ServerProcess server;
    // An open stream and an idle connection do not hold the end up.
    Socket stream = server.Connect();
    ASSERT_TRUE(stream.WriteAll(
        RawRequest("POST", "/Service/SubscribeTick", "application/grpc-web+proto", Frame(""))));
    Socket idle = server.Connect();
    ASSERT_TRUE(server.process().WaitForOutput("port="));
    ASSERT_EQ(::kill(server.process().pid(), signo), 0);
    EXPECT_EQ(server.process().WaitExit(), 0) << "signal " << signo;
    EXPECT_TRUE(server.process().WaitForOutput("Shutting down"));
  }
}

}  // namespace
}  // namespace core::web
