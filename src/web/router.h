// The HTTP router for every request that is not gRPC-Web: routes by method and
// path pattern, with the access log and fault recovery around each handler.
//
// A pattern segment that begins with ':' matches one non-empty path segment
// and makes it available under that name ("/image/:id/:type").
// Everything else keeps the router's default treatment:
//   - no matching route (also a known path with another method): 404,
//     Content-Type "text/plain", body "404 page not found"; never 405;
//   - a path that differs from a route of its method only by a trailing slash:
//     redirect to the route's path (301 for GET, 307 otherwise);
//   - a handler that throws: a report on standard error, and 500 with an empty
//     body if nothing was sent yet.
// The access log writes one line per request to standard output (time, status,
// latency, client, method, target), then "Error #%02d: %s" for each error a
// handler attached with AddError.
//
// Thread safety: routes are added before serving; Serve may then run on any
// number of threads at once.
#ifndef CORE_WEB_ROUTER_H_
#define CORE_WEB_ROUTER_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/beast.h"
#include "web/http_server.h"
#include "web/response_writer.h"

namespace core::web {

// One routed request as its handler sees it.
class RequestContext {
 public:
  RequestContext(const IncomingRequest& in, ResponseWriter& writer) : in_(in), writer_(writer) {}

  const Request& request() const { return in_.request; }
  const std::string& client() const { return in_.client; }
  ResponseWriter& writer() { return writer_; }

  // The value of a ":name" segment of the route's pattern; empty when absent.
  const std::string& Param(std::string_view name) const;

  // Attaches an error to the request; the access log lists it after the request's line.
  void AddError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& errors() const { return errors_; }

  // Sends a complete response with a body.
  void String(http::status status, std::string_view content_type, std::string body);
  // Sends a response with an empty body.
  void Status(http::status status);
  void Redirect(http::status status, std::string_view location);
  // The router's own "404 page not found".
  void NotFound();

 private:
  friend class HttpRouter;
  const IncomingRequest& in_;
  ResponseWriter& writer_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::string> errors_;
};

using RouteHandler = std::function<void(RequestContext&)>;

class HttpRouter {
 public:
  // Adds a route. In verbose mode (see SetRouterReleaseMode) the route is
  // printed on standard output.
  void Add(http::verb method, std::string_view pattern, RouteHandler handler);

  // Routes one request, with access log and fault recovery.
  void Serve(const IncomingRequest& in, ResponseWriter& writer) const;

 private:
  struct Route {
    http::verb method;
    std::string pattern;
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  // The route of this method matching the raw (still escaped) path, filling params.
  const Route* Match(http::verb method, std::string_view raw_path,
                     std::vector<std::pair<std::string, std::string>>* params) const;
  void Dispatch(RequestContext& ctx) const;

  std::vector<Route> routes_;
};

// Release mode keeps the router quiet while routes are added; the default is
// verbose. Set once at start-up, before any router is built.
void SetRouterReleaseMode(bool release);

// Decodes %XX escapes of a URL path; false when an escape is malformed.
bool UnescapePath(std::string_view raw, std::string* path);

}  // namespace core::web

#endif  // CORE_WEB_ROUTER_H_
