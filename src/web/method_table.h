// The method table of the RPC service: for each method its name, its kind and
// a call function that decodes the request message, runs the handler and
// sends the response messages through a StreamSink. The gRPC-Web bridge looks
// methods up here by the name in the request path "/<service>/<method>".
//
// New handlers plug in through LumoRPC (lumo_rpc.h): ServiceMethods binds each
// of its methods; a test may pass a subclass to fake handlers.
#ifndef CORE_WEB_METHOD_TABLE_H_
#define CORE_WEB_METHOD_TABLE_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/grpc_status.h"
#include "web/lumo_rpc.h"
#include "web/server_stream.h"

namespace core::web {

enum class MethodKind { kUnary, kServerStreaming };

struct Method {
  std::string name;
  MethodKind kind;
  // Full names of the request and response messages.
  std::string request_type;
  std::string response_type;
  // Runs one call on its serialized request message. A request that does not
  // decode ends with INTERNAL before the handler runs.
  std::function<RpcStatus(std::string_view request, StreamSink& sink)> call;
};

class MethodTable {
 public:
  MethodTable(std::string service, std::vector<Method> methods)
      : service_(std::move(service)), methods_(std::move(methods)) {}

  const std::string& service() const { return service_; }
  const std::vector<Method>& methods() const { return methods_; }
  // The method of that name, or nullptr.
  const Method* Find(std::string_view name) const {
    for (const Method& m : methods_) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }

 private:
  std::string service_;
  std::vector<Method> methods_;
};

namespace internal {
template <typename Req>
bool DecodeRequest(std::string_view bytes, Req* request) {
  return request->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}
template <typename Req>
RpcStatus UndecodableRequest() {
  return RpcStatus::Error(StatusCode::kInternal,
                          "cannot decode the request as " + Req().GetTypeName());
}
}  // namespace internal

// A unary method: one request, then one response message or an error status.
template <typename Req, typename Resp>
Method UnaryMethod(std::string name, std::function<RpcReply<Resp>(const Req&)> handler) {
  return {std::move(name), MethodKind::kUnary, Req().GetTypeName(), Resp().GetTypeName(),
          [handler = std::move(handler)](std::string_view bytes, StreamSink& sink) {
            Req request;
            if (!internal::DecodeRequest(bytes, &request))
              return internal::UndecodableRequest<Req>();
            RpcReply<Resp> reply = handler(request);
            if (reply.status.ok()) ServerStream<Resp>(sink).Send(reply.response);
            return reply.status;
          }};
}

// A server-streaming method: one request, any number of responses.
template <typename Req, typename Resp>
Method StreamingMethod(std::string name,
                       std::function<RpcStatus(const Req&, ServerStream<Resp>&)> handler) {
  return {std::move(name), MethodKind::kServerStreaming, Req().GetTypeName(), Resp().GetTypeName(),
          [handler = std::move(handler)](std::string_view bytes, StreamSink& sink) {
            Req request;
            if (!internal::DecodeRequest(bytes, &request))
              return internal::UndecodableRequest<Req>();
            ServerStream<Resp> stream(sink);
            return handler(request, stream);
          }};
}

// The seven methods of `Service`, in declaration order, bound to rpc, which
// must outlive the table.
MethodTable ServiceMethods(LumoRPC& rpc);

}  // namespace core::web

#endif  // CORE_WEB_METHOD_TABLE_H_
