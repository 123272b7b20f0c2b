// Test support: runs the real core executable (CORE_BINARY_DIR/core) as a
// child process, captures its standard output and error, and talks HTTP to it.
#ifndef CORE_TESTING_WEB_TEST_SERVER_H_
#define CORE_TESTING_WEB_TEST_SERVER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "web/beast.h"
#include "web/socket.h"

namespace core::web::testing {

using namespace std::chrono_literals;

// A port that was free a moment ago: bound on 127.0.0.1:0 and released.
int FreePort();

class CoreProcess {
 public:
  // Starts core with args. The environment is the test's own without
  // ozu_debug, plus env (name, value) pairs. A launcher, when given, is a
  // program and its arguments that run core in turn by exec (for instance
  // setpriv to run it as another user), so the pid is still core's.
  CoreProcess(std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> env = {},
              std::vector<std::string> launcher = {});
  // Kills the process (by its pid) if it still runs, and reaps it.
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until standard output contains text; false on timeout.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout = 10s);
  std::string Stdout();
  std::string Stderr();

  // Waits for the process to end and returns its exit status; -1 on timeout
  // or when it did not exit normally.
  int WaitExit(std::chrono::milliseconds timeout = 10s);

  // The number of the process's threads, from /proc/<pid>/status; -1 if unknown.
  int ThreadCount() const;

 private:
  void ReadInto(int fd, std::string* out);

  // unguarded: the process's own state, the owning test thread's alone (the
  // readers share only the output below).
  pid_t pid_ = -1;
  bool reaped_ = false;   // unguarded: as pid_
  int exit_status_ = -1;  // unguarded: as pid_
  Mutex mu_;
  CondVar changed_;
  std::string stdout_ GUARDED_BY(mu_);
  std::string stderr_ GUARDED_BY(mu_);
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

// A core server on a free port, ready to accept connections.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> extra_args = {},
                         std::vector<std::pair<std::string, std::string>> env = {},
                         std::vector<std::string> launcher = {});
  int port() const { return port_; }
  CoreProcess& process() { return *process_; }
  // A new connection; fails the test when none can be made.
  Socket Connect() const;

 private:
  int port_;
  std::unique_ptr<CoreProcess> process_;
};

// Writes raw request bytes and reads one response. head: the request was HEAD,
// so the response has no body.
Response RoundTrip(Socket& socket, std::string_view raw_request, bool head = false);

// A request with Host 127.0.0.1 and, when content_type is not empty, a body.
std::string RawRequest(std::string_view method, std::string_view target,
                       std::string_view content_type = "", std::string_view body = "",
                       std::string_view host = "127.0.0.1");

// A gRPC-Web response body taken apart.
struct GrpcWebBody {
  std::vector<std::string> messages;  // payloads of the data frames
  std::string trailer;                // text of the trailer frame
  bool well_formed = false;           // frames complete, exactly one trailer, at the end
  int Status() const;                 // grpc-status from the trailer; -1 if missing
  std::string Message() const;        // grpc-message, still percent-encoded
};
// text: the body is the base64 text variant (each frame encoded on its own).
GrpcWebBody ParseGrpcWebBody(std::string_view body, bool text);

// One gRPC-Web data frame around message bytes, written out by hand.
std::string Frame(std::string_view message, std::uint8_t flag = 0);

// A server-streaming call (binary gRPC-Web) whose messages are read as they
// arrive. The constructor returns once the response header has come: for
// CompressProgress that means the subscription is in place.
template <class Message>
class MessageStream {
 public:
  MessageStream(const ServerProcess& server, std::string_view path, const std::string& request = "")
      : socket_(server.Connect()) {
    socket_.SetReceiveTimeout(120s);  // only ends a test that hangs
    if (!socket_.WriteAll(RawRequest("POST", path, "application/grpc-web", Frame(request)))) {
      throw std::runtime_error("cannot send " + std::string(path));
    }
    parser_.body_limit(std::uint64_t{1} << 30);
    ErrorCode ec;
    http::read_header(socket_, buffer_, parser_, ec);
    if (ec) throw std::runtime_error(std::string(path) + ": no response header: " + ec.message());
  }

  // The next message; nullopt when the call or the connection ended first.
  std::optional<Message> Next() {
    for (;;) {
      GrpcWebBody frames = ParseGrpcWebBody(parser_.get().body(), false);
      if (frames.messages.size() > taken_) {
        Message m;
        if (!m.ParseFromString(frames.messages[taken_++])) return std::nullopt;
        return m;
      }
      if (parser_.is_done()) return std::nullopt;
      ErrorCode ec;
      http::read_some(socket_, buffer_, parser_, ec);
      if (ec) return std::nullopt;
    }
  }

 private:
  Socket socket_;
  boost::beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
  std::size_t taken_ = 0;
};

}  // namespace core::web::testing

#endif  // CORE_TESTING_WEB_TEST_SERVER_H_
