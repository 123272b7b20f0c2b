// The connection limits of the HTTP server, in-process with small limits.
#include "web/http_server.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "testing/wait.h"
#include "testing/web/test_server.h"

namespace core::web {
namespace {

using namespace std::chrono_literals;
using testing::RawRequest;
using testing::RoundTrip;

// Answers 200 "ok"; GET /hold first waits until the test lets it go.
class TestHandler final : public Handler {
 public:
  void Serve(const IncomingRequest& in, ResponseWriter& writer) const override {
    if (in.request.target() == "/hold") {
      held_.set_value();
      release_.wait();
    }
    Response res{http::status::ok, in.request.version()};
    res.body() = "ok";
    writer.Write(res);
  }
  mutable std::promise<void> held_;
  std::shared_future<void> release_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(ServeLimits limits) {
    auto [listener, err] = Listener::Listen("127.0.0.1:0");
    ASSERT_FALSE(err) << err.text();
    listener_ = std::move(listener);
    handler_ = std::make_shared<TestHandler>();
    handler_->release_ = release_.get_future().share();
    server_ = std::thread([this, limits] { (void)Serve(listener_, handler_, limits); });
  }
  ~HttpServerTest() override {
    release_.set_value();
    listener_.StopAccepting();
    if (server_.joinable()) server_.join();
    // Every connection thread has ended before the next test counts its own.
    EXPECT_TRUE(core::testing::WaitUntil([] { return OpenConnections() == 0; }));
  }
  Socket Connect() {
    auto [socket, err] = Socket::ConnectLoopback(listener_.port());
    EXPECT_FALSE(err) << err.text();
    return std::move(socket);
  }
  static Response ReadResponse(Socket& socket) {
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    ErrorCode ec;
    http::read(socket, buffer, parser, ec);
    EXPECT_FALSE(ec) << ec.message();
    return parser.release();
  }
  // True when the server closed the connection without sending anything more.
  static bool ClosedByServer(Socket& socket) {
    char byte;
    ErrorCode ec;
    const std::size_t n = socket.read_some(net::buffer(&byte, 1), ec);
    return n == 0 && (ec == net::error::eof || ec == net::error::connection_reset);
  }

  Listener listener_;
  std::shared_ptr<TestHandler> handler_;
  std::promise<void> release_;
  std::thread server_;
};

TEST_F(HttpServerTest, BeyondTheCapANewConnectionGets503AndNoThread) {
  Start({.headerTimeout = 60s, .idleTimeout = 60s, .maxConnections = 2});
  Socket a = Connect();
  Socket b = Connect();
  ASSERT_TRUE(core::testing::WaitUntil([] { return OpenConnections() == 2; }));

  // The refusal comes at once, before the client has sent anything.
  Socket c = Connect();
  Response busy = ReadResponse(c);
  EXPECT_EQ(busy.result_int(), 503);
  EXPECT_FALSE(busy.keep_alive());
  EXPECT_EQ(OpenConnections(), 2);

  // A slot freed is a slot served.
  a = Socket();
  ASSERT_TRUE(core::testing::WaitUntil([] { return OpenConnections() == 1; }));
  Socket d = Connect();
  EXPECT_EQ(RoundTrip(d, RawRequest("GET", "/")).result_int(), 200);
}

TEST_F(HttpServerTest, SilentSlowAndIdleConnectionsCloseWhileACallRunsOn) {
  Start({.headerTimeout = 200ms, .bodyTimeout = 200ms, .idleTimeout = 200ms});
  // A call that outlasts every limit.
  Socket held = Connect();
  ASSERT_TRUE(held.WriteAll(RawRequest("GET", "/hold")));
  handler_->held_.get_future().wait();

  Socket silent = Connect();  // never sends a byte
  Socket slow = Connect();    // starts a header and never finishes it
  ASSERT_TRUE(slow.WriteAll("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  Socket short_body = Connect();  // declares a body and sends half of it
  ASSERT_TRUE(
      short_body.WriteAll("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nhalf"));
  Socket idle = Connect();  // one request, then keeps the connection idle
  Response first = RoundTrip(idle, RawRequest("GET", "/"));
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_TRUE(first.keep_alive());

  EXPECT_TRUE(ClosedByServer(silent));
  EXPECT_TRUE(ClosedByServer(slow));
  EXPECT_TRUE(ClosedByServer(short_body));
  EXPECT_TRUE(ClosedByServer(idle));

  release_.set_value();
  release_ = {};
  Response late = ReadResponse(held);
  EXPECT_EQ(late.result_int(), 200);
  EXPECT_EQ(late.body(), "ok");
}

}  // namespace
}  // namespace core::web
