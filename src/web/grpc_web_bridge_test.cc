/*
 * Drives GrpcWebBridge end to end with FakeRPC handlers and a FakeResponseWriter. The tests check
 * the response Content-Type, one chunk per frame, trailers for handler errors, streaming while the
 * handler runs and after the client leaves, and oversized bodies. The fixture's Call frames, and
 * for text encodes, the message as a client would.
 */
#include "web/grpc_web_bridge.h"

#include <gtest/gtest.h>

#include <thread>

#include "task/task_manager.h"
#include "testing/web/fake_response_writer.h"
#include "web/base64.h"
#include "web/grpc_web_frame.h"

namespace core::web {
namespace {

using namespace std::chrono_literals;

// Handlers with known answers, in place of the real ones.
class FakeRPC : public LumoRPC {
 public:
  explicit FakeRPC(task::taskManager& manager) : LumoRPC(manager) {}
  RpcReply<SuccessResponse> Compress(const CompressRequest& request) override {
    SuccessResponse r;
    // True only for exactly two ids, so a true answer shows the request message reached the
    // handler intact.
    r.set_success(request.ids_size() == 2);
    return {r, RpcStatus::Ok()};
  }
  RpcReply<CompressSyncResponse> CompressSync(const CompressSyncRequest& request) override {
    // An error with an empty response, so only the trailer should be written.
    return {{},
            RpcStatus::Error(StatusCode::kUnknown,
                             "open " + request.path() + ": no such file or directory")};
  }
  // Sends three ticks, then waits for the client to leave and tries once more.
  RpcStatus SubscribeTick(const EmptyRequest&, ServerStream<Tick>& stream) override {
    for (int i = 1; i <= 3; ++i) {
      Tick t;
      t.set_timestamp(i);
      // Counts sends that reported success; the test expects all three.
      sent_ok_ += stream.Send(t);
    }
    // Blocks until the test lets the client go; the three ticks must already have reached the
    // writer by then.
    stream.WaitDone();
    Tick t;
    // A send after the client has gone must fail.
    late_send_ok_ = stream.Send(t);
    // With a zero timeout this must report done without waiting.
    done_right_away_ = stream.WaitDone(0ms);
    return RpcStatus::Ok();
  }
  int sent_ok_ = 0;
  // Starts true so the test also fails if the late send never ran.
  bool late_send_ok_ = true;
  bool done_right_away_ = false;
};

class GrpcWebBridgeTest : public ::testing::Test {
 protected:
  // Sends one call; body is the request message, framed (and encoded for text) here.
  void Call(std::string path, std::string content_type, const std::string& message,
            FakeResponseWriter* writer) {
    std::string body = DataFrame(message);
    if (content_type.starts_with("application/grpc-web-text")) body = Base64Encode(body);
    request_ = Request{http::verb::post, path, 11};
    request_.set(http::field::content_type, content_type);
    request_.body() = body;
    // body_complete is true here; the oversized case calls Serve itself.
    bridge_.Serve({request_, true, "127.0.0.1"}, *writer);
  }

  // The handlers above never reach the registry; the base class needs one.
  task::TaskEnv env_;
  task::taskManager manager_{env_, task::taskManager::Config{.parallel = 1}};
  FakeRPC rpc_{manager_};
  // Members are declared in dependency order (env_, manager_, rpc_, methods_, bridge_), so each is
  // built after what it uses.
  MethodTable methods_ = ServiceMethods(rpc_);
  GrpcWebBridge bridge_{methods_};
  Request request_;
};

TEST_F(GrpcWebBridgeTest, AnswersInTheRequestsVariant) {
  const std::pair<std::string, std::string> cases[] = {
      {"application/grpc-web", "application/grpc-web"},
      {"application/grpc-web+proto", "application/grpc-web+proto"},
      {"application/grpc-web-text", "application/grpc-web-text"},
      {"application/grpc-web-text+proto", "application/grpc-web-text+proto"},
      {"application/grpc-web; charset=x", "application/grpc-web"},
  };
  CompressRequest req;
  req.add_ids(1);
  req.add_ids(2);
  for (const auto& [type, response_type] : cases) {
    SCOPED_TRACE(type);
    FakeResponseWriter w;
    Call("/Service/Compress", type, req.SerializeAsString(), &w);
    EXPECT_EQ(w.StatusCode(), 200);
    EXPECT_EQ(w.header()[http::field::content_type], response_type);
    EXPECT_TRUE(w.finished());
    // One data frame, then the trailer; each its own chunk, each encoded on its own.
    ASSERT_EQ(w.chunks().size(), 2u);
    std::vector<std::string> frames;
    for (const std::string& chunk : w.chunks()) {
      if (!type.starts_with("application/grpc-web-text")) {
        frames.push_back(chunk);
        continue;
      }
      auto [bytes, err] = Base64Decode(chunk);
      ASSERT_FALSE(err);
      frames.push_back(bytes);
    }
    SuccessResponse expected;
    expected.set_success(true);
    EXPECT_EQ(frames[0], DataFrame(expected.SerializeAsString()));
    EXPECT_EQ(frames[1], TrailerFrame(RpcStatus::Ok()));
  }
}

TEST_F(GrpcWebBridgeTest, HandlerErrorEndsTheCallWithItsStatusAndEncodedText) {
  CompressSyncRequest req;
  // Holds two non-ASCII bytes and a '%', each of which the trailer must escape.
  req.set_path("/tmp/\xc3\xbc 100%.png");
  FakeResponseWriter w;
  Call("/Service/CompressSync", "application/grpc-web", req.SerializeAsString(), &w);
  ASSERT_EQ(w.chunks().size(), 1u);  // no message, only the trailer
  EXPECT_EQ(w.chunks()[0],
            TrailerFrame(RpcStatus::Error(
                StatusCode::kUnknown, "open /tmp/\xc3\xbc 100%.png: no such file or directory")));
  // The raw body shows the escaping: the two bytes become %C3%BC and '%' becomes %25.
  EXPECT_NE(w.body().find("grpc-status:2\r\ngrpc-message:open /tmp/%C3%BC 100%25.png: no such file "
                          "or directory\r\n"),
            std::string::npos);
}

TEST_F(GrpcWebBridgeTest, StreamSendsEachMessageAtOnceAndEndsWhenTheClientLeaves) {
  FakeResponseWriter w;
  // Serve blocks until the handler returns, and the handler waits for the client, so the call runs
  // on its own thread.
  std::thread call([&] { Call("/Service/SubscribeTick", "application/grpc-web-text", "", &w); });
  // The handler is still blocked in WaitDone, so three chunks here prove each message is flushed
  // when sent.
  ASSERT_TRUE(w.WaitChunks(3, 5s));  // sent while the handler still runs
  EXPECT_EQ(w.StatusCode(), 200);
  w.Leave();
  call.join();
  EXPECT_EQ(rpc_.sent_ok_, 3);
  EXPECT_FALSE(rpc_.late_send_ok_);
  EXPECT_TRUE(rpc_.done_right_away_);
  ASSERT_EQ(w.chunks().size(), 3u);  // no trailer for a client that has gone
  for (int i = 0; i < 3; ++i) {
    auto [frame, err] = Base64Decode(w.chunks()[i]);
    ASSERT_FALSE(err);
    Tick t;
    // Skips the 5-byte frame header to reach the serialized Tick.
    ASSERT_TRUE(t.ParseFromString(frame.substr(kFrameHeaderSize)));
    EXPECT_EQ(t.timestamp(), i + 1);
  }
  // The trailer could not be written, so the body is never terminated.
  EXPECT_FALSE(w.finished());
}

TEST_F(GrpcWebBridgeTest, RefusedOversizedBodyIsResourceExhausted) {
  Request req{http::verb::post, "/Service/Compress", 11};
  req.set(http::field::content_type, "application/grpc-web");
  FakeResponseWriter w;
  // body_complete false with an empty body: the answer must be RESOURCE_EXHAUSTED (8) without the
  // body being read.
  bridge_.Serve({req, false, "127.0.0.1"}, w);
  EXPECT_NE(w.body().find("grpc-status:8\r\n"), std::string::npos) << w.body();
}

}  // namespace
}  // namespace core::web
