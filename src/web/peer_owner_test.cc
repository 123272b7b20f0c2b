// Who may drive the server: the policy on its own, the kernel lookup on real
// loopback connections, and the real core asked by its owner and by another user.
#include "web/peer_owner.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/subprocess.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/web/test_server.h"
#include "web/rpc.pb.h"
#include "web/socket.h"

namespace core::web {
namespace {

using core::testing::CapturedLog;
using core::testing::TempDir;

constexpr std::uint32_t kOwner = 1000;

// A successful lookup result: the uid with an empty Error.
Result<std::uint32_t> Uid(std::uint32_t uid) { return {uid, Error()}; }

TEST(PeerPolicyTest, AdmitsTheOwnerAndAllowedUsersOnlyAndNeverAnUnknownPeer) {
  struct Case {
    const char* name;
    Result<std::uint32_t> peer;
    std::vector<std::uint32_t> allowed;
    bool admitted;
  };
  // The failed case still carries kOwner as its value, so it checks that Admit goes by the error
  // and never by the value.
  const Case cases[] = {
      {"owner", Uid(kOwner), {}, true},
      {"another user", Uid(1001), {}, false},
      {"root is another user too", Uid(0), {}, false},
      {"an allowed user", Uid(1001), {1002, 1001}, true},
      {"a user not in the list", Uid(1003), {1002, 1001}, false},
      {"lookup failed", {kOwner, Error::New("peer owner: lookup: no such socket")}, {}, false},
  };
  // The fake lookups ignore the socket, so an unconnected Socket is enough. Its address is empty,
  // which is why the expected log line reads "at : ".
  Socket unconnected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    PeerPolicy policy(kOwner, c.allowed, [&](const Socket&) { return c.peer; });
    EXPECT_EQ(policy.Admit(unconnected), c.admitted);
    EXPECT_EQ(log.Text().find("refused a connection") != std::string::npos, !c.admitted)
        << log.Text();
  }
}

TEST(PeerPolicyTest, RefusalsAreLoggedOncePerUserWithinTheInterval) {
  CapturedLog log;
  std::uint32_t next = 1001;
  // The lambda reads `next` by reference, so changing it below changes the uid that later Admit
  // calls see.
  PeerPolicy policy(kOwner, {}, [&](const Socket&) { return Uid(next); });
  Socket unconnected;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(policy.Admit(unconnected));
  next = 1002;
  EXPECT_FALSE(policy.Admit(unconnected));
  const std::vector<std::string> lines = log.lines();
  // Five refusals of uid 1001 within one interval give one line, and the first refusal of 1002
  // gives its own, because the rate limit is kept per uid: two lines in all.
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("refused a connection from uid 1001 at : not this server's user"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("uid 1002"), std::string::npos) << lines[1];
}

// A loopback listener and one accepted connection from this process.
struct LoopbackPair {
  LoopbackPair() {
    // Port 0 lets the kernel choose a free port. The constructor throws on failure because it has
    // no test result to return.
    auto [l, err] = Listener::Listen("127.0.0.1:0");
    if (err) throw std::runtime_error(err.text());
    listener = std::move(l);
    client = Socket::ConnectLoopback(listener.port()).value;
    // Connecting before accepting lets both ends be set up on one thread: Accept returns the
    // connection already queued by ConnectLoopback.
    server = listener.Accept().value;
  }
  Listener listener;
  Socket client;
  Socket server;
};

TEST(LoopbackPeerUidTest, FindsThisProcessAsTheOwnerOfItsOwnConnection) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.server.valid());
  auto [uid, err] = LoopbackPeerUid(pair.server);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(uid, ProcessUid());
}

// A peer that closed its socket before the check has no owner any more, so it
// is not taken for anybody (the kernel reports such sockets as root's).
TEST(LoopbackPeerUidTest, APeerThatClosedItsSocketIsNotAttributed) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.server.valid());
  // Assigning a default Socket drops the client end, so the peer's socket is gone before the
  // lookup runs.
  pair.client = Socket();  // closed
  auto [uid, err] = LoopbackPeerUid(pair.server);
  EXPECT_TRUE(err) << "attributed to uid " << uid;
}

TEST(LoopbackPeerUidTest, AnUnconnectedSocketIsAnError) {
  Socket unconnected;
  EXPECT_TRUE(LoopbackPeerUid(unconnected).err);
}

// The real core, asked through curl as its owner and as another user.
class AnotherUserTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kNobody = 65534;

  void SetUp() override {
    // Switching curl to another user through setpriv takes root, so without it the whole fixture
    // is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make requests as another user";
    // The directory and frame files are made readable by everyone, so curl running as kNobody can
    // read the bodies it sends with "--data-binary @file".
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    empty_frame_ = tmp_.WriteFile("empty.bin", testing::Frame(""));
    IncludeRequest include;
    include.add_paths(tmp_.Join("pictures"));
    include_frame_ = tmp_.WriteFile("include.bin", testing::Frame(include.SerializeAsString()));
    for (const std::string& f : {empty_frame_, include_frame_})
      ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  }

  // The HTTP status curl saw; "000" when the connection failed.
  std::string Status(int port, bool as_nobody, const std::string& method, const std::string& path,
                     const std::string& body_file = "") {
    std::vector<std::string> args;
    std::string program = "/usr/bin/curl";
    // As another user the program becomes setpriv: its own options, then "--", then curl's path.
    // Curl's arguments, appended below, follow after that.
    if (as_nobody) {
      args = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
              "--clear-groups", "--", program};
      program = "/usr/bin/setpriv";
    }
    // "-o /dev/null" discards the body and "-w %{http_code}" prints only the status, so curl's
    // stdout is exactly the three-digit code Status returns.
    for (const std::string& a :
         {std::string("-s"), std::string("-o"), std::string("/dev/null"), std::string("-w"),
          std::string("%{http_code}"), std::string("-X"), method})
      args.push_back(a);
    if (!body_file.empty()) {
      args.insert(args.end(), {"-H", "Content-Type: application/grpc-web+proto", "--data-binary",
                               "@" + body_file});
    }
    args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    ProcessResult r = DefaultProcessRunner().Run(program, args, "", {});
    EXPECT_FALSE(r.start_error) << r.start_error.text();
    return r.stdout_bytes;
  }

  TempDir tmp_;
  std::string empty_frame_, include_frame_;
};

TEST_F(AnotherUserTest, OnlyTheOwnerReachesAnyHandlerUnlessAllowedOnPurpose) {
  // One picture the owner registers, so that its original can be asked for.
  tmp_.WriteFile("pictures/a.gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13));
  struct Request {
    std::string method, path, body;
  };
  const std::vector<Request> requests = {
      {"GET", "/", ""},
      {"GET", "/info", ""},
      {"POST", "/Page/ServerInfo", empty_frame_},
      {"POST", "/Page/Images", empty_frame_},
      {"POST", "/Service/Include", include_frame_},
      {"GET", "/image/1/original", ""},
  };
  {
    testing::ServerProcess server;
    // The owner registers the pictures directory first, so the request for "/image/1/original" has
    // a picture to serve.
    ASSERT_EQ(Status(server.port(), false, "POST", "/Service/Include", include_frame_), "200");
    for (const Request& r : requests) {
      SCOPED_TRACE(r.method + " " + r.path);
      EXPECT_EQ(Status(server.port(), false, r.method, r.path, r.body), "200");
      // Each request runs twice, as the owner expecting 200 and as kNobody expecting 403. This
      // covers every kind of handler, from the plain pages to gRPC-Web calls and images.
      EXPECT_EQ(Status(server.port(), true, r.method, r.path, r.body), "403");
    }
    // The server's output must show the refusal under kNobody's uid.
    EXPECT_TRUE(server.process().WaitForOutput("refused a connection from uid 65534"))
        << server.process().Stdout();
  }
  {
    // A second server that allows kNobody through -allowUid. The same requests made as kNobody
    // must now all succeed.
    testing::ServerProcess shared({"-allowUid", std::to_string(kNobody)});
    ASSERT_EQ(Status(shared.port(), false, "POST", "/Service/Include", include_frame_), "200");
    for (const Request& r : requests) {
      SCOPED_TRACE("allowed: " + r.method + " " + r.path);
      EXPECT_EQ(Status(shared.port(), true, r.method, r.path, r.body), "200");
    }
  }
}

}  // namespace
}  // namespace core::web
