/*
 * Starts the core binary with posix_spawn and pipes its stdout and stderr to two reader threads,
 * which append to mutex-guarded strings and signal the condition variable that WaitForOutput waits
 * on. WaitExit reaps the child by polling waitpid and then joins the readers; if the test did not
 * reap it, the destructor kills and reaps it. ServerProcess picks a port, starts core on it and
 * polls until a loopback connect succeeds. The rest builds raw HTTP requests, reads one response
 * per request, and splits or writes gRPC-Web frames.
 */
#include "testing/web/test_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "testing/temp_dir.h"
#include "web/base64.h"

// The parent's environment, which the CoreProcess constructor copies and filters.
extern char** environ;

namespace core::web::testing {

int FreePort() {
  auto [listener, err] = Listener::Listen("127.0.0.1:0");
  // The listener is closed on return, so another process can take the port before core binds it.
  if (err) throw std::runtime_error(err.text());
  return listener.port();
}

CoreProcess::CoreProcess(std::vector<std::string> args,
                         std::vector<std::pair<std::string, std::string>> env,
                         std::vector<std::string> launcher) {
  // argv[0] is the launcher's program when one is given, and core itself otherwise. posix_spawn
  // does no PATH search, so that program needs a path.
  std::vector<std::string> argv_store = std::move(launcher);
  argv_store.push_back(core::testing::BinaryDir() + "/core");
  const std::string binary = argv_store.front();
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Drops ozu_debug and every variable that env redefines, so each name appears once and carries
    // env's value.
    bool replaced = entry.starts_with("ozu_debug=");
    for (const auto& [name, value] : env) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) env_store.emplace_back(entry);
  }
  for (const auto& [name, value] : env) env_store.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the child, except where dup2 places the write ends on fds
  // 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // After the spawn, the parent closes its write ends so that the readers reach end of file once
  // the child's copies close.
  int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + binary);
  }
  // The readers start only after a successful spawn. Each owns its read end and closes it at end
  // of file.
  stdout_reader_ = std::thread([this, fd = out[0]] { ReadInto(fd, &stdout_); });
  stderr_reader_ = std::thread([this, fd = err[0]] { ReadInto(fd, &stderr_); });
}

CoreProcess::~CoreProcess() {
  // The kill must come before the joins, because the readers end only when the child's pipe ends
  // close.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

void CoreProcess::ReadInto(int fd, std::string* out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; 0 (end of file) or any other error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    MutexLock lock(mu_);
    out->append(buf, static_cast<std::size_t>(n));
    changed_.NotifyAll();
  }
  ::close(fd);
}

bool CoreProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  return changed_.WaitFor(mu_, timeout,
                          [&]() REQUIRES(mu_) { return stdout_.find(text) != std::string::npos; });
}

std::string CoreProcess::Stdout() {
  MutexLock lock(mu_);
  return stdout_;
}

std::string CoreProcess::Stderr() {
  MutexLock lock(mu_);
  return stderr_;
}

int CoreProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 5 ms with WNOHANG. Once the child is reaped, later calls skip the loop and return
  // the stored status; a process ended by a signal yields -1.
  while (!reaped_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
  // The pipes close with the process; let the readers catch up.
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  return exit_status_;
}

int CoreProcess::ThreadCount() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stoi skips the whitespace after "Threads:".
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

ServerProcess::ServerProcess(std::vector<std::string> extra_args,
                             std::vector<std::pair<std::string, std::string>> env,
                             std::vector<std::string> launcher)
    : port_(FreePort()) {
  std::vector<std::string> args{"-port", std::to_string(port_)};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<CoreProcess>(std::move(args), std::move(env), std::move(launcher));
  // Listening starts beside the start-up report; try until it answers.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Retries a loopback connect every 10 ms for up to 10 s; each probe's socket is dropped at once.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Socket::ConnectLoopback(port_).value.valid()) return;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("core does not listen on port " + std::to_string(port_) +
                           "; output: " + process_->Stdout() + process_->Stderr());
}

Socket ServerProcess::Connect() const {
  auto [socket, err] = Socket::ConnectLoopback(port_);
  if (err) throw std::runtime_error(err.text());
  return std::move(socket);
}

Response RoundTrip(Socket& socket, std::string_view raw_request, bool head) {
  if (!socket.WriteAll(raw_request)) throw std::runtime_error("cannot send the request");
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Allows bodies up to 64 MiB. skip(head) tells the parser not to expect a body after the header
  // of a HEAD response.
  parser.body_limit(64 << 20);
  parser.skip(head);
  ErrorCode ec;
  http::read(socket, buffer, parser, ec);
  if (ec) throw std::runtime_error("cannot read the response: " + ec.message());
  return parser.release();
}

std::string RawRequest(std::string_view method, std::string_view target,
                       std::string_view content_type, std::string_view body,
                       std::string_view host) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!host.empty()) r += "Host: " + std::string(host) + "\r\n";
  // Content-Length is written only together with a Content-Type; the body is appended in either
  // case.
  if (!content_type.empty()) {
    r += "Content-Type: " + std::string(content_type) + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  r += "\r\n";
  r += body;
  return r;
}

GrpcWebBody ParseGrpcWebBody(std::string_view body, bool text) {
  GrpcWebBody out;
  std::string decoded;
  if (text) {
    auto [bytes, err] = Base64Decode(body);
    if (err) return out;
    decoded = std::move(bytes);
    body = decoded;
  }
  bool trailer_seen = false;
  // Each frame is a flag byte, a 4-byte big-endian length and the payload, e.g. 00 00 00 00 03
  // "abc" is the data frame "abc". A cut frame, an unknown flag or any bytes after the trailer
  // return early, with well_formed still false.
  while (!body.empty()) {
    if (body.size() < 5 || trailer_seen) return out;
    const auto flag = static_cast<std::uint8_t>(body[0]);
    std::size_t length = 0;
    for (int i = 1; i <= 4; ++i) length = length << 8 | static_cast<std::uint8_t>(body[i]);
    // Written as a subtraction because size is at least 5 here, so a huge length cannot overflow a
    // sum.
    if (body.size() - 5 < length) return out;
    std::string payload(body.substr(5, length));
    body.remove_prefix(5 + length);
    if (flag == 0x80) {
      out.trailer = std::move(payload);
      trailer_seen = true;
    } else if (flag == 0) {
      out.messages.push_back(std::move(payload));
    } else {
      return out;
    }
  }
  out.well_formed = trailer_seen;
  return out;
}

namespace {
// Splits the trailer at CRLF and matches "key:" case-sensitively. The value is everything after
// the colon, e.g. "grpc-status:0" gives "0", and "<missing>" marks an absent key.
std::string TrailerValue(const std::string& trailer, std::string_view key) {
  std::size_t start = 0;
  while (start < trailer.size()) {
    std::size_t end = trailer.find("\r\n", start);
    if (end == std::string::npos) end = trailer.size();
    std::string_view line(trailer.data() + start, end - start);
    if (line.starts_with(std::string(key) + ":")) return std::string(line.substr(key.size() + 1));
    start = end + 2;
  }
  return "<missing>";
}
}  // namespace

int GrpcWebBody::Status() const {
  std::string v = TrailerValue(trailer, "grpc-status");
  // stoi throws when the value is not a number.
  return v == "<missing>" ? -1 : std::stoi(v);
}

std::string GrpcWebBody::Message() const { return TrailerValue(trailer, "grpc-message"); }

std::string Frame(std::string_view message, std::uint8_t flag) {
  std::string f(1, static_cast<char>(flag));
  // Writes the length as four big-endian bytes, e.g. 300 bytes gives 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8)
    f.push_back(static_cast<char>(message.size() >> shift & 0xff));
  f.append(message);
  return f;
}

}  // namespace core::web::testing
