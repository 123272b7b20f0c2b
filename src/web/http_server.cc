#include "web/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <cstdio>
#include <exception>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace core::web {

namespace {

// Writes the responses to one request straight to the connection.
class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(Socket& socket, const Request& request, bool close_after)
      : socket_(socket), request_(request), keep_alive_(request.keep_alive() && !close_after) {}

  void AddHeader(std::string_view name, std::string_view value) override {
    extra_.emplace_back(std::string(name), std::string(value));
  }

  bool Write(Response& response) override {
    if (started_) return false;
    Prepare(response);
    response.prepare_payload();
    ErrorCode ec;
    if (request_.method() == http::verb::head) {
      // Same header as for GET, but a HEAD response never has a body.
      http::response_serializer<http::string_body> sr(response);
      http::write_header(socket_, sr, ec);
    } else {
      http::write(socket_, response, ec);
    }
    finished_ = true;
    return Check(ec);
  }

  bool WriteHeader(ResponseHeader& header) override {
    if (started_) return false;
    Prepare(header);
    if (header.has_content_length()) {
      // The length is known (a file response): the body's bytes follow as they are.
    } else if (request_.version() >= 11) {
      chunked_ = true;
      header.chunked(true);
    } else {
      // Without chunked encoding the body ends when the connection closes.
      keep_alive_ = false;
      header.keep_alive(false);
    }
    http::response_serializer<http::empty_body> sr(header);
    ErrorCode ec;
    http::write_header(socket_, sr, ec);
    return Check(ec);
  }

  bool WriteChunk(std::string_view data) override {
    if (!started_ || finished_ || failed_) return false;
    if (data.empty()) return true;  // an empty chunk would end the body
    ErrorCode ec;
    if (chunked_) {
      net::write(socket_, http::make_chunk(net::const_buffer(data.data(), data.size())), ec);
    } else {
      net::write(socket_, net::const_buffer(data.data(), data.size()), ec);
    }
    return Check(ec);
  }

  bool Finish() override {
    if (!started_ || finished_ || failed_) return false;
    ErrorCode ec;
    if (chunked_) net::write(socket_, http::make_chunk_last(), ec);
    finished_ = true;
    return Check(ec);
  }

  bool Started() const override { return started_; }
  int StatusCode() const override { return status_; }

  bool WaitClientGone(std::chrono::milliseconds timeout) override {
    return socket_.WaitPeerGone(timeout);
  }

  // Whether the connection can carry the next request.
  bool KeepAlive() const { return finished_ && !failed_ && keep_alive_; }

 private:
  template <class Body>
  void Prepare(http::response<Body>& response) {
    started_ = true;
    status_ = response.result_int();
    for (auto& [name, value] : extra_) response.insert(name, value);
    response.version(request_.version());
    response.keep_alive(keep_alive_);
  }

  bool Check(const ErrorCode& ec) {
    if (ec) failed_ = true;
    return !ec;
  }

  Socket& socket_;
  const Request& request_;
  std::vector<std::pair<std::string, std::string>> extra_;
  bool keep_alive_;
  bool started_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool chunked_ = false;
  int status_ = 0;
};

// Answers a request that could not be parsed and ends the connection.
void RefuseMalformed(Socket& socket, const ErrorCode& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return;
  const bool too_big = ec == http::error::header_limit;
  Response res{too_big ? http::status::request_header_fields_too_large : http::status::bad_request,
               11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = too_big ? "431 Request Header Fields Too Large" : "400 Bad Request";
  res.prepare_payload();
  ErrorCode write_ec;
  http::write(socket, res, write_ec);
  socket.LingeringClose();
}

// The Content-Length that the parser has accepted, 0 when there is none.
std::uint64_t DeclaredLength(const Request& request) {
  auto it = request.find(http::field::content_length);
  if (it == request.end()) return 0;
  std::string_view text = it->value();
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  // The parser has checked the value, so this only guards against surprises.
  return ec == std::errc() ? length : std::numeric_limits<std::uint64_t>::max();
}

bool ExpectsContinue(const Request& request) {
  auto it = request.find(http::field::expect);
  return request.version() >= 11 && it != request.end() &&
         boost::beast::iequals(it->value(), "100-continue");
}

void ReportFailure(std::string_view client, std::string_view what) {
  std::fprintf(stderr, "http: serving %.*s failed: %.*s\n", static_cast<int>(client.size()),
               client.data(), static_cast<int>(what.size()), what.data());
}

// The connections open now, each on its own thread (streams included).
std::atomic<int> g_open{0};

// The cap in force: kMaxConnections, or less when the open-file limit is lower,
// keeping kReservedDescriptors for image files, pipes to tools and the listener.
int ConnectionCap(int wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  const auto room = static_cast<long long>(rl.rlim_cur) - kReservedDescriptors;
  return static_cast<int>(std::clamp<long long>(room, 1, wanted));
}

// Answers a connection beyond the cap without a thread and closes it.
void RefuseBusy(Socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nRetry-After: 1\r\nContent-Length: 23\r\n\r\n503 Service Unavailable";
  socket.WriteAll(kBusy);
}

// Answers a connection whose peer may not be served, without reading its
// request, and closes it.
void RefuseForbidden(Socket& socket) {
  static constexpr std::string_view kForbidden =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 13\r\n\r\n403 Forbidden";
  if (socket.WriteAll(kForbidden)) socket.LingeringClose();
}

void ConnectionMain(Socket socket, const Handler& handler, const ServeLimits& limits,
                    const PeerPolicy* peers) {
  struct Count {
    ~Count() { g_open.fetch_sub(1); }
  } count;
  try {
    if (peers != nullptr && !peers->Admit(socket)) return RefuseForbidden(socket);
    ServeConnection(std::move(socket), handler, limits);
  } catch (const std::exception& e) {
    ReportFailure("a connection", e.what());
  }
}

}  // namespace

void ServeConnection(Socket socket, const Handler& handler, const ServeLimits& limits) {
  const std::string client = socket.PeerAddress();
  boost::beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // A new connection has kHeaderTimeout for its first header; a kept-alive
    // one may idle for kIdleTimeout, then has kHeaderTimeout for the rest.
    if (!first && buffer.size() == 0 && !socket.WaitReadable(limits.idleTimeout))
      return;  // idle too long
    socket.SetReadDeadline(std::chrono::steady_clock::now() + limits.headerTimeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    // The declared length is judged below, once the header is complete.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    ErrorCode ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec) return RefuseMalformed(socket, ec);

    bool body_complete = true;
    if (DeclaredLength(parser.get()) > kMaxRequestBody) {
      body_complete = false;
    } else if (!parser.is_done()) {
      if (ExpectsContinue(parser.get()) && !socket.WriteAll("HTTP/1.1 100 Continue\r\n\r\n"))
        return;
      parser.body_limit(kMaxRequestBody);
      socket.SetReadDeadline(std::chrono::steady_clock::now() + limits.bodyTimeout);
      http::read(socket, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        body_complete = false;
      } else if (ec) {
        return RefuseMalformed(socket, ec);
      }
    }

    // A handler may hold the connection open for as long as its call lasts.
    socket.ClearReadDeadline();
    const Request& request = parser.get();
    ConnectionWriter writer(socket, request, !body_complete);
    try {
      handler.Serve({request, body_complete, client}, writer);
    } catch (const std::exception& e) {
      ReportFailure(client, e.what());
      if (!writer.Started()) {
        Response res{http::status::internal_server_error, request.version()};
        writer.Write(res);
      }
      return;
    }
    if (!writer.Started()) {
      // Every request gets an answer, even from a handler that forgot to give one.
      Response res{http::status::internal_server_error, request.version()};
      writer.Write(res);
    }
    if (!writer.KeepAlive()) {
      if (!body_complete) socket.LingeringClose();
      return;
    }
  }
}

void RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);  // on failure the old limit stays, and the cap follows it
}

int OpenConnections() { return g_open.load(); }

Error Serve(Listener& listener, std::shared_ptr<const Handler> handler, ServeLimits limits,
            std::shared_ptr<const PeerPolicy> peers) {
  const int cap = ConnectionCap(limits.maxConnections);
  for (;;) {
    auto [socket, err] = listener.Accept();
    if (err) return err;
    if (g_open.load() >= cap) {
      RefuseBusy(socket);
      continue;
    }
    g_open.fetch_add(1);
    try {
      std::thread([handler, limits, peers, s = std::move(socket)]() mutable {
        ConnectionMain(std::move(s), *handler, limits, peers.get());
      }).detach();
    } catch (const std::system_error& e) {
      // No thread for this connection; it closes unanswered and the client may retry.
      g_open.fetch_sub(1);
      ReportFailure("a new connection", e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace core::web
