// The front door: the process's one network endpoint.
//
// Every request first has its Host header checked (host_check.h; anything but
// a loopback name gets 403 with an empty body). Then a POST whose Content-Type
// begins, byte for byte, with "application/grpc-web" is a gRPC-Web call: it
// gets the headers "Access-Control-Allow-Origin: *" and
// "Access-Control-Allow-Headers: *" and goes to the gRPC-Web bridge. Every
// other request (OPTIONS pre-flights and plain "application/grpc" included)
// goes to the HTTP router (routes.h).
#ifndef CORE_WEB_SERVER_H_
#define CORE_WEB_SERVER_H_

#include <memory>
#include <string_view>

#include "base/error.h"
#include "web/grpc_web_bridge.h"
#include "web/http_server.h"
#include "web/lumo_rpc.h"
#include "web/method_table.h"
#include "web/page_rpc.h"
#include "web/router.h"

namespace core::web {

// The dispatch rule between gRPC-Web and the router.
bool IsGrpcWebRequest(const Request& request);

// The dispatch handler with the objects it serves from, all read-only.
class FrontDoor final : public Handler {
 public:
  explicit FrontDoor(std::unique_ptr<LumoRPC> rpc);
  FrontDoor(std::unique_ptr<LumoRPC> rpc, std::unique_ptr<PageRPC> page);
  void Serve(const IncomingRequest& in, ResponseWriter& writer) const override;

 private:
  std::unique_ptr<LumoRPC> rpc_;
  std::unique_ptr<PageRPC> page_;
  MethodTable methods_;
  MethodTable pageMethods_;
  GrpcWebBridge bridge_;
  HttpRouter router_;
};

// Serves on address ("127.0.0.1:<port>"), each connection on its own thread.
// Blocks while serving and returns only when listening or accepting fails,
// with that error (e.g. "listen tcp 127.0.0.1:8080: bind: address already in use").
Error startServer(std::string_view address);

}  // namespace core::web

#endif  // CORE_WEB_SERVER_H_
