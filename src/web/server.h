// The front door: the process's one network endpoint.
//
// Only the server's own user is served: a connection from a socket of another
// user gets 403 before its request is read (peer_owner.h). Every request then
// has its Host header checked (host_check.h; anything but a loopback name gets
// 403 with an empty body), and a request that a browser marks as coming from
// another site ("Sec-Fetch-Site: cross-site") gets 403 too, whatever its route.
// Then a POST whose Content-Type
// begins, byte for byte, with "application/grpc-web" is a gRPC-Web call: it
// gets the headers "Access-Control-Allow-Origin: *" and
// "Access-Control-Allow-Headers: *" and goes to the gRPC-Web bridge. Every
// other request (OPTIONS pre-flights and plain "application/grpc" included)
// goes to the HTTP router (routes.h). The router's answers can be neither
// framed by another page ("X-Frame-Options: DENY", and the page's own
// "frame-ancestors 'none'") nor, for /image/*, embedded by another origin
// ("Cross-Origin-Resource-Policy: same-origin"). The one exception is a request
// that the browser marks "Sec-Fetch-Site: same-site": a front end served from
// another port of 127.0.0.1, which browsers would block under that header,
// still shows the images (reading their pixels from a script stays blocked, as
// no CORS header allows it). Another site's requests are refused anyway.
#ifndef CORE_WEB_SERVER_H_
#define CORE_WEB_SERVER_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "task/engine.h"
#include "web/grpc_web_bridge.h"
#include "web/http_server.h"
#include "web/lumo_rpc.h"
#include "web/method_table.h"
#include "web/page_rpc.h"
#include "web/router.h"

namespace core::web {

// The dispatch rule between gRPC-Web and the router.
bool IsGrpcWebRequest(const Request& request);

// The dispatch handler with the objects it serves from, all read-only. The page's
// methods and the image endpoint serve the manager of `rpc` unless `page` is given.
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

// Serves `engine` (built with feed's callbacks, so that its progress reaches the
// subscribers; feed outlives the serving) on address ("127.0.0.1:<port>"), each connection on its
// own thread, to this process's user and the users in allowUids. Blocks while
// serving and returns only when listening or accepting fails, with that error
// (e.g. "listen tcp 127.0.0.1:8080: bind: address already in use"). Any main
// that builds the engine may call it (the core process, the desktop window).
Error startServer(task::Engine& engine, ProgressFeed& feed, std::string_view address,
                  std::vector<std::uint32_t> allowUids = {});

}  // namespace core::web

#endif  // CORE_WEB_SERVER_H_
