// The HTTP/1.1 server: accepts connections on a Listener and serves each on a
// thread of its own, one request after another (keep-alive), with Beast's
// strict parser. Every request goes to the one Handler.
#ifndef CORE_WEB_HTTP_SERVER_H_
#define CORE_WEB_HTTP_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "web/beast.h"
#include "web/peer_owner.h"
#include "web/response_writer.h"
#include "web/socket.h"

namespace core::web {

// Limits on what a client may send.
// Header block: far above what browsers and gRPC-Web clients send to a
// loopback service, small enough that a runaway client cannot grow it.
inline constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
// Body: the largest gRPC-Web request worth reading is a 4 MiB message in the
// base64 text variant (4/3 of 4 MiB plus framing, about 5.6 MB). A larger body
// is not read; the handler learns that it was refused.
inline constexpr std::uint64_t kMaxRequestBody = 8 * 1024 * 1024;

// Time limits on what a client sends, so that a connection that sends nothing
// (or a byte now and then) does not hold a thread forever. None applies while a
// handler runs, so long-lived streams are not cut.
// Header: a browser sends a whole header in one packet; 20 s allows for a
// machine that is paging heavily, and still frees a stuck connection soon.
inline constexpr std::chrono::seconds kHeaderTimeout{20};
// Body: at most kMaxRequestBody over loopback, which takes milliseconds.
inline constexpr std::chrono::seconds kBodyTimeout{60};
// A kept-alive connection waiting for its next request: browsers reuse one
// within seconds and reconnect cheaply when it was closed.
inline constexpr std::chrono::seconds kIdleTimeout{120};

// The cap on open connections, server streams included. Each costs a thread
// (stack reserved, little of it resident) and a descriptor. The page opens a
// handful per tab; 4096 leaves room for many tabs and for clients that leak
// connections, and stays under the raised open-file limit of a usual desktop.
// Beyond the cap a new connection gets 503 and is closed, without a thread.
inline constexpr int kMaxConnections = 4096;
// Descriptors kept out of the cap when the open-file limit is what bounds it:
// image files, pipes to tools, the listener, the log.
inline constexpr int kReservedDescriptors = 256;

// Raises the soft limit on open files to the hard limit. Call once at start.
void RaiseOpenFileLimit();

// The number of connections open now (for tests and diagnostics).
int OpenConnections();

// One request as a handler sees it.
struct IncomingRequest {
  const Request& request;
  // False when the body was larger than kMaxRequestBody and was not read:
  // request.body() is then incomplete and the connection closes after the response.
  bool body_complete = true;
  // The client's IP address.
  std::string client;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Answers one request through writer. Runs on the connection's thread;
  // any number of calls run at once.
  virtual void Serve(const IncomingRequest& in, ResponseWriter& writer) const = 0;
};

// The limits a server runs with; the defaults are the constants above, tests
// make them small.
struct ServeLimits {
  std::chrono::milliseconds headerTimeout = kHeaderTimeout;
  std::chrono::milliseconds bodyTimeout = kBodyTimeout;
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  int maxConnections = kMaxConnections;  // lowered further by the open-file limit
};

// Accepts connections until accepting fails and returns that error. Each
// connection thread shares ownership of handler, so it outlives this call.
// With `peers`, a connection whose peer the policy does not admit gets
// "403 Forbidden" with "Connection: close" before anything it sent is read.
Error Serve(Listener& listener, std::shared_ptr<const Handler> handler, ServeLimits limits = {},
            std::shared_ptr<const PeerPolicy> peers = nullptr);

// Serves one connection until the client closes it, a time limit passes, or an
// error ends it.
void ServeConnection(Socket socket, const Handler& handler, const ServeLimits& limits = {});

}  // namespace core::web

#endif  // CORE_WEB_HTTP_SERVER_H_
