// Feeds arbitrary request bodies through the gRPC-Web bridge (base64 text
// decoding, frame parsing, protobuf decoding, method dispatch), and arbitrary
// text through the Host check and the path unescaping.
// Input: one selector byte (method path and variant), then the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "task/task_manager.h"
#include "web/grpc_web_bridge.h"
#include "web/host_check.h"
#include "web/router.h"

namespace {

using namespace core::web;

// Accepts every write; the client has always just left, so streams end at once.
class DiscardingWriter final : public ResponseWriter {
 public:
  void AddHeader(std::string_view, std::string_view) override {}
  bool Write(Response&) override { return started_ = true; }
  bool WriteHeader(ResponseHeader&) override { return started_ = true; }
  bool WriteChunk(std::string_view) override { return started_; }
  bool Finish() override { return started_; }
  bool Started() const override { return started_; }
  int StatusCode() const override { return started_ ? 200 : 0; }
  bool WaitClientGone(std::chrono::milliseconds) override { return true; }

 private:
  bool started_ = false;
};

// Handlers that only answer, so that fuzzing touches no files and no registry.
class InertRPC final : public LumoRPC {
 public:
  // The handlers below never reach it; the base class needs one.
  explicit InertRPC(core::task::taskManager& manager) : LumoRPC(manager) {}
  RpcReply<SuccessResponse> Compress(const CompressRequest&) override { return {}; }
  RpcReply<SuccessResponse> Restore(const IdsRequest&) override { return {}; }
  RpcReply<SuccessResponse> Remove(const IdsRequest&) override { return {}; }
  RpcReply<CompressSyncResponse> CompressSync(const CompressSyncRequest&) override { return {}; }
  RpcStatus Include(const IncludeRequest&, ServerStream<IncludeProgressResponse>& s) override {
    s.Send(IncludeProgressResponse());
    return {};
  }
  RpcStatus CompressProgress(const EmptyRequest&,
                             ServerStream<CompressProgressResponse>& s) override {
    s.WaitDone();
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const core::task::TaskEnv env;
  static core::task::taskManager manager(env, core::task::taskManager::Config{.parallel = 1});
  static InertRPC rpc(manager);
  static const MethodTable methods = ServiceMethods(rpc);
  static const GrpcWebBridge bridge(methods);
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  static const char* const kPaths[] = {"/Service/SubscribeTick", "/Service/Compress",
                                       "/Service/Include", "/Service/CompressSync"};
  Request request{http::verb::post, kPaths[selector & 3], 11};
  request.set(http::field::content_type,
              selector & 4 ? "application/grpc-web-text" : "application/grpc-web");
  request.body() = body;
  DiscardingWriter writer;
  bridge.Serve({request, true, "127.0.0.1"}, writer);

  IsLoopbackHost(body);
  std::string path;
  UnescapePath(body, &path);
  return 0;
}
