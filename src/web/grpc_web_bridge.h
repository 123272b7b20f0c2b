// The gRPC-Web bridge: serves gRPC-Web requests over HTTP/1.1 from a method
// table, in the binary variant ("application/grpc-web", "+proto") and the
// base64 text variant ("application/grpc-web-text", "+proto").
//
// A call is a POST to "/<service>/<method>" whose body is one message frame
// (base64 in the text variant, possibly as several padded pieces). The answer
// is status 200 with the request's variant as Content-Type and a chunked body:
// one data frame per response message, each written and flushed when sent, then
// the trailer frame with grpc-status and grpc-message. In the text variant each
// frame is base64-encoded on its own. Status codes decided here: UNIMPLEMENTED
// (unknown service or method), RESOURCE_EXHAUSTED (request message over
// kMaxRequestMessage), INTERNAL (body that is not one frame holding the
// method's request message); everything else comes from the handler.
//
// Thread safety: read-only after construction; Serve runs on many threads at once.
#ifndef CORE_WEB_GRPC_WEB_BRIDGE_H_
#define CORE_WEB_GRPC_WEB_BRIDGE_H_

#include <vector>

#include "web/http_server.h"
#include "web/method_table.h"
#include "web/response_writer.h"

namespace core::web {

class GrpcWebBridge {
 public:
  // The tables (one per service) must outlive the bridge.
  explicit GrpcWebBridge(const MethodTable& methods) : services_{&methods} {}
  explicit GrpcWebBridge(std::vector<const MethodTable*> services)
      : services_(std::move(services)) {}

  // Serves one gRPC-Web request; returns when the call has ended.
  void Serve(const IncomingRequest& in, ResponseWriter& writer) const;

 private:
  std::vector<const MethodTable*> services_;
};

}  // namespace core::web

#endif  // CORE_WEB_GRPC_WEB_BRIDGE_H_
