#include "web/server.h"

#include <unistd.h>

#include <boost/beast/core/string.hpp>

#include "base/shutdown.h"
#include "web/host_check.h"
#include "web/routes.h"
#include "web/socket.h"

namespace core::web {

bool IsGrpcWebRequest(const Request& request) {
  return request.method() == http::verb::post &&
         request[http::field::content_type].starts_with("application/grpc-web");
}

FrontDoor::FrontDoor(std::unique_ptr<LumoRPC> rpc) : FrontDoor(std::move(rpc), nullptr) {}

FrontDoor::FrontDoor(std::unique_ptr<LumoRPC> rpc, std::unique_ptr<PageRPC> page)
    : rpc_(std::move(rpc)),
      page_(page ? std::move(page) : std::make_unique<PageRPC>(rpc_->manager())),
      methods_(ServiceMethods(*rpc_)),
      pageMethods_(PageMethods(*page_)),
      bridge_({&methods_, &pageMethods_}),
      router_(Router(page_->manager())) {}

namespace {

// A browser's word that the request was made by a page of another site (a link,
// a form, a frame or a script there). Clients other than browsers send no such
// header and are judged by the other rules.
bool FromAnotherSite(const Request& request) {
  auto it = request.find("Sec-Fetch-Site");
  return it != request.end() && boost::beast::iequals(it->value(), "cross-site");
}

// A browser's word that the request comes from a page of this site on another
// port of the loopback address (a front end served apart from this server).
bool FromOurSite(const Request& request) {
  auto it = request.find("Sec-Fetch-Site");
  return it != request.end() && boost::beast::iequals(it->value(), "same-site");
}

}  // namespace

void FrontDoor::Serve(const IncomingRequest& in, ResponseWriter& writer) const {
  const Request& request = in.request;
  if (request.count(http::field::host) != 1 || !IsLoopbackHost(request[http::field::host]) ||
      FromAnotherSite(request)) {
    Response res{http::status::forbidden, request.version()};
    writer.Write(res);
    return;
  }
  if (IsGrpcWebRequest(request)) {
    writer.AddHeader("Access-Control-Allow-Origin", "*");
    writer.AddHeader("Access-Control-Allow-Headers", "*");
    bridge_.Serve(in, writer);
    return;
  }
  // The page's own Content-Security-Policy (static_assets.h) forbids framing too.
  writer.AddHeader("X-Frame-Options", "DENY");
  if (request.target().starts_with("/image/") && !FromOurSite(request))
    writer.AddHeader("Cross-Origin-Resource-Policy", "same-origin");
  router_.Serve(in, writer);
}

Error startServer(task::Engine& engine, ProgressFeed& feed, std::string_view address,
                  std::vector<std::uint32_t> allowUids) {
  // Connection threads share the front door, so it lives as long as the last of them.
  auto door = std::make_shared<const FrontDoor>(std::make_unique<LumoRPC>(
      engine.Manager(),
      LumoRPC::ProgressQueueConfig{.dropTimeout = engine.Settings().progressDropTimeout},
      &engine.Tools(), &feed));
  RaiseOpenFileLimit();
  auto [opened, err] = Listener::Listen(address);
  if (err) return err;
  auto listener = std::make_shared<Listener>(std::move(opened));
  // At shutdown no new connection is taken while the task layer stops.
  AddShutdownHook([listener] { listener->StopAccepting(); });
  auto peers = std::make_shared<const PeerPolicy>(ProcessUid(), std::move(allowUids));
  Error served = Serve(*listener, std::move(door), {}, std::move(peers));
  // Accepting ended because the process is ending: the shutdown thread exits it.
  while (ShuttingDown()) ::pause();
  return served;
}

}  // namespace core::web
