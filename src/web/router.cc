/*
 * Routes each request by trying the added routes in order and taking the first whose method
 * matches exactly and whose path segments match one by one, with ':' segments capturing values.
 * Serve wraps Dispatch with exception recovery and then writes one access-log line. Dispatch first
 * rejects paths with malformed escapes. If no route matches, it tries a trailing-slash redirect
 * within the same method, and otherwise answers 404. Match splits the raw path before unescaping
 * each segment, so an escaped slash stays inside its segment. A process-wide flag, set through
 * SetRouterReleaseMode, decides whether Add prints each route.
 */
#include "web/router.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>

#include "base/log.h"
#include "base/strfmt.h"

namespace core::web {

namespace {

// Stored and loaded atomically, so setting the mode and adding routes on different threads does
// not race. Add reads it once per route.
std::atomic<bool> g_release_mode{false};

// Drops one leading slash, then splits on every slash and keeps empty segments: "/image//original"
// gives {"image", "", "original"}, "/info/" gives {"info", ""}, and "/" or an empty path gives
// {""}.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Local wall-clock time for the access log. localtime_r is reentrant, so concurrent Serve calls do
// not share a static tm. The 19-character result fits the 32-byte buffer.
std::string Now() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Below 1000 microseconds the value is printed in microseconds with one decimal, otherwise in
// milliseconds with three: 850 µs prints "850.0us" and 2500 µs prints "2.500ms".
std::string Latency(std::chrono::steady_clock::duration d) {
  char text[32];
  double us = std::chrono::duration<double, std::micro>(d).count();
  if (us < 1000) {
    std::snprintf(text, sizeof text, "%.1fus", us);
  } else {
    std::snprintf(text, sizeof text, "%.3fms", us / 1000);
  }
  return text;
}

// Goes straight to stderr and is flushed at once, apart from the access log on stdout, so the
// report is out before the 500 is written.
void ReportFault(const Request& request, std::string_view what) {
  std::string report =
      Sprintf("[router] recovered from a failure in %s %s: %s\n",
              std::string_view(request.method_string()), std::string_view(request.target()), what);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void SetRouterReleaseMode(bool release) { g_release_mode.store(release); }

// Each '%' needs two hex digits, of either case: "%2F" yields '/'. "%zz", or a "%2" at the end,
// returns false and leaves `path` partly filled, so callers must ignore it on false.
bool UnescapePath(std::string_view raw, std::string* path) {
  path->clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path->push_back(raw[i]);
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // The two digits sit at i+1 and i+2, so i+2 must still be inside raw. For "/bad%2" the '%' is
    // at 4 and the size is 6, so the check fails.
    if (i + 2 >= raw.size()) return false;
    int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    path->push_back(static_cast<char>(hi * 16 + lo));
    // Skips both digits; the loop's ++i then moves past the escape.
    i += 2;
  }
  return true;
}

// Linear search returning the first pair with this name. A missing name returns a function-local
// static empty string, so the returned reference stays valid after the context is gone.
const std::string& RequestContext::Param(std::string_view name) const {
  static const std::string kEmpty;
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return kEmpty;
}

void RequestContext::String(http::status status, std::string_view content_type, std::string body) {
  Response res{status, request().version()};
  res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  writer_.Write(res);
}

void RequestContext::Status(http::status status) {
  Response res{status, request().version()};
  writer_.Write(res);
}

void RequestContext::Redirect(http::status status, std::string_view location) {
  Response res{status, request().version()};
  res.set(http::field::location, location);
  writer_.Write(res);
}

void RequestContext::NotFound() {
  String(http::status::not_found, "text/plain", "404 page not found");
}

// The pattern is split once here, not per request. Routes keep their order of addition, and Match
// takes the first that fits, so an earlier route shadows a later one for the same path.
void HttpRouter::Add(http::verb method, std::string_view pattern, RouteHandler handler) {
  if (!g_release_mode.load()) {
    log::Println(Sprintf("[router] %-7s %s", std::string_view(http::to_string(method)), pattern));
  }
  routes_.push_back({method, std::string(pattern), SplitPath(pattern), std::move(handler)});
}

const HttpRouter::Route* HttpRouter::Match(
    http::verb method, std::string_view raw_path,
    std::vector<std::pair<std::string, std::string>>* params) const {
  // Cleared up front so that every early nullptr return leaves no parameters behind.
  params->clear();
  if (raw_path.empty() || raw_path.front() != '/') return nullptr;
  // Segments are split before unescaping, so "%2F" stays inside its segment.
  std::vector<std::string> segments = SplitPath(raw_path);
  for (std::string& segment : segments) {
    std::string decoded;
    if (!UnescapePath(segment, &decoded)) return nullptr;
    segment = std::move(decoded);
  }
  for (const Route& route : routes_) {
    // Segment counts must be equal: "/image/1/" splits to {"image", "1", ""}, three segments like
    // the pattern, but its empty last segment then fails ":type".
    if (route.method != method || route.segments.size() != segments.size()) continue;
    // Cleared per route, because an earlier candidate may have captured parameters before failing
    // on a later segment.
    params->clear();
    bool match = true;
    for (std::size_t i = 0; i < segments.size() && match; ++i) {
      const std::string& want = route.segments[i];
      // A ':' segment accepts any non-empty decoded segment and stores it under the name without
      // the colon.
      if (!want.empty() && want.front() == ':') {
        match = !segments[i].empty();
        if (match) params->emplace_back(want.substr(1), segments[i]);
      } else {
        match = want == segments[i];
      }
    }
    if (match) return &route;
  }
  params->clear();
  return nullptr;
}

void HttpRouter::Dispatch(RequestContext& ctx) const {
  const Request& request = ctx.request();
  std::string_view target = request.target();
  // The query is cut at the first '?' and keeps that '?', so it can be appended unchanged to a
  // redirect's Location.
  std::size_t query_at = target.find('?');
  std::string_view raw_path = target.substr(0, query_at);
  std::string_view query = query_at == std::string_view::npos ? "" : target.substr(query_at);

  // The whole path is checked first so that a malformed escape answers 400. Otherwise Match would
  // just return nullptr and the request would get 404.
  std::string unused_path;
  if (!UnescapePath(raw_path, &unused_path)) {
    ctx.String(http::status::bad_request, "text/plain; charset=utf-8", "400 Bad Request");
    return;
  }
  if (const Route* route = Match(request.method(), raw_path, &ctx.params_)) {
    route->handler(ctx);
    // A handler that wrote nothing gets an empty 200.
    if (!ctx.writer().Started()) ctx.Status(http::status::ok);
    return;
  }

  // A route of this method that differs only by a trailing slash gets a
  // redirect. The Location is built from the raw path, which the parser has
  // already restricted to characters that are safe in a header.
  std::vector<std::pair<std::string, std::string>> unused;
  std::string location;
  // "/info/" tries "/info", and "/dir" tries "/dir/". The size check keeps "/" from being
  // redirected to an empty path. Only one slash is removed, so "/info//" tries "/info/" and ends
  // in 404.
  if (raw_path.size() > 1 && raw_path.back() == '/' &&
      Match(request.method(), raw_path.substr(0, raw_path.size() - 1), &unused)) {
    location = std::string(raw_path.substr(0, raw_path.size() - 1));
  } else if (!raw_path.empty() && raw_path.back() != '/' &&
             Match(request.method(), std::string(raw_path) + "/", &unused)) {
    location = std::string(raw_path) + "/";
  }
  if (!location.empty()) {
    location += query;
    // GET gets 301. Other methods get 307, which tells the client to repeat the same method and
    // body.
    ctx.Redirect(request.method() == http::verb::get ? http::status::moved_permanently
                                                     : http::status::temporary_redirect,
                 location);
    return;
  }
  ctx.NotFound();
}

void HttpRouter::Serve(const IncomingRequest& in, ResponseWriter& writer) const {
  const auto start = std::chrono::steady_clock::now();
  RequestContext ctx(in, writer);
  try {
    Dispatch(ctx);
  } catch (const std::exception& e) {
    ReportFault(in.request, e.what());
    // The status can only become 500 while nothing has been written. A response already started is
    // left for the connection to end.
    if (!writer.Started()) ctx.Status(http::status::internal_server_error);
  } catch (...) {
    ReportFault(in.request, "unknown failure");
    if (!writer.Started()) ctx.Status(http::status::internal_server_error);
  }
  // Runs after recovery as well, so throwing handlers are logged too, with the status the writer
  // recorded.
  std::string lines =
      Sprintf("[router] %s | %3d | %10s | %15s | %-7s %s", Now(), writer.StatusCode(),
              Latency(std::chrono::steady_clock::now() - start), in.client,
              std::string_view(in.request.method_string()), std::string_view(in.request.target()));
  // Errors are numbered from 1 in two digits. The text is a Sprintf argument, not the format, so a
  // '%' in it is printed as is.
  for (std::size_t i = 0; i < ctx.errors().size(); ++i) {
    lines += Sprintf("\nError #%02d: %s", i + 1, ctx.errors()[i]);
  }
  log::Println(lines);
}

}  // namespace core::web
