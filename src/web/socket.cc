/*
 * Wraps POSIX TCP descriptors for the HTTP server. Each Socket owns one connected descriptor and
 * closes it when destroyed or assigned over. Reads block in recv, optionally bounded by a deadline
 * checked with poll first, and writes gather Beast's buffers into one sendmsg. Listener parses
 * "IPv4:port", binds and listens, then accepts with growing pauses while descriptors or memory run
 * short. StopAccepting only shuts the listening socket down, so a thread blocked in Accept gets an
 * error while the descriptor stays open. PollOne is the shared waiting helper used by reads,
 * WaitReadable, WaitPeerGone and LingeringClose.
 */
#include "web/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

namespace core::web {

namespace {

using Clock = std::chrono::steady_clock;

// How long and how much LingeringClose drains before it closes anyway.
constexpr auto kLingerTime = std::chrono::seconds(1);
// 64 << 20 is 64 MiB; draining stops at whichever limit is reached first.
constexpr std::size_t kLingerBytes = 64 << 20;

// Accept waits out a shortage of descriptors or memory with growing pauses.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
// Pauses double from 5 ms (5, 10, 20 … 640) and then stay at 1000 ms.
constexpr auto kMaxAcceptPause = std::chrono::seconds(1);

ErrorCode SystemError(int errnum) { return ErrorCode(errnum, boost::system::system_category()); }

// poll() on one descriptor for at most timeout, retrying after signals.
// Returns revents, 0 on timeout.
short PollOne(int fd, short events, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so retries after signals never extend the total wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // An overrun deadline becomes a zero timeout, which checks readiness without blocking.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, events, 0};
    // The millisecond count is capped at 2^30 so it fits the int that poll takes.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n > 0) return p.revents;
    if (n == 0) {
      // poll can return early by rounding; only a reached deadline counts as a timeout.
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    // A failing poll is reported as POLLERR, so callers see readiness and the next recv reports
    // the real error.
    if (errno != EINTR) return POLLERR;
  }
}

}  // namespace

Socket::~Socket() { Close(); }

// The source is left at -1, so its destructor closes nothing.
Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The self-check matters here: without it, self-assignment would close the descriptor and then
    // keep its dead number.
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Socket::Close() {
  // Resetting to -1 makes a second Close, for example the destructor after LingeringClose, do
  // nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Socket> Socket::ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {{}, Error::FromErrno(errno, "socket")};
  // The Socket owns the descriptor from here, so every failing return below closes it.
  Socket sock(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) {
      return {{}, Error::FromErrno(errno, "dial tcp", "127.0.0.1:" + std::to_string(port))};
    }
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {std::move(sock), {}};
}

void Socket::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  readDeadline_ = deadline;
}

// time_point::max() is the "no deadline" value that Read tests.
void Socket::ClearReadDeadline() { readDeadline_ = std::chrono::steady_clock::time_point::max(); }

std::size_t Socket::Read(void* data, std::size_t size, ErrorCode& ec) {
  for (;;) {
    if (readDeadline_ != Clock::time_point::max()) {
      // Rounding up turns 0.3 ms left into a 1 ms poll instead of an early timeout; a remaining
      // time of zero or less times out without polling.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(readDeadline_ - Clock::now());
      if (left.count() <= 0 || PollOne(fd_, POLLIN, left) == 0) {
        ec = net::error::timed_out;
        return 0;
      }
    }
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      // recv returning 0 means the peer has closed, which Beast expects as net::error::eof.
      ec = net::error::eof;
      return 0;
    }
    if (errno != EINTR) {
      ec = SystemError(errno);
      return 0;
    }
  }
}

std::size_t Socket::Write(std::span<const Piece> pieces, ErrorCode& ec) {
  // write_some never passes more than kMaxPieces pieces, so this array is large enough.
  iovec iov[kMaxPieces];
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    iov[i].iov_base = const_cast<void*>(pieces[i].data);
    iov[i].iov_len = pieces[i].size;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = pieces.size();
  for (;;) {
    // A single call may send only part of the data; the count returned lets net::write loop.
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n >= 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      ec = SystemError(errno);
      return 0;
    }
  }
}

bool Socket::WriteAll(std::string_view data) {
  ErrorCode ec;
  // net::write calls write_some until every byte is sent or an error occurs.
  net::write(*this, net::buffer(data.data(), data.size()), ec);
  return !ec;
}

bool Socket::WaitReadable(std::chrono::milliseconds timeout) {
  return PollOne(fd_, POLLIN, timeout) != 0;
}

bool Socket::WaitPeerGone(std::chrono::milliseconds timeout) {
  // POLLRDHUP reports the peer's FIN even while unread data is queued, and
  // leaving POLLIN out keeps a pipelined request from waking us in a loop.
  short revents = PollOne(fd_, POLLRDHUP, timeout);
  // A timeout gives 0 and so false; hang-up and error bits count as the peer being gone.
  return (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void Socket::LingeringClose() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  const auto deadline = Clock::now() + kLingerTime;
  std::size_t drained = 0;
  char buf[64 * 1024];
  while (drained < kLingerBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    short revents = PollOne(fd_, POLLIN, left);
    // A timeout ends the drain; an error or hang-up lets recv fail or return 0 and break.
    if (revents == 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An interrupted recv is retried without counting any bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  Close();
}

void Socket::SetReceiveTimeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // For example, 1500 ms becomes tv_sec 1 and tv_usec 500000.
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::string Socket::PeerAddress() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Any family other than IPv4 or IPv6 leaves the buffer zeroed, which yields "".
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<Listener> Listener::Listen(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address);
  auto fail = [&](std::string_view what) {
    return Result<Listener>{{}, Error::New(prefix + ": " + std::string(what))};
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // This rejects an empty port, a non-digit such as "+80", trailing text such as "80x" and
  // anything outside 0–65535. Port 0 is accepted, and the kernel then picks a port that port()
  // reports.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return fail("invalid port");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only a dotted IPv4 literal is accepted; "localhost" or an IPv6 address gives "invalid
  // address".
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return fail("invalid address");

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {{}, Error::FromErrno(errno, prefix + ": socket")};
  // The Listener owns the descriptor, so a failing bind or listen closes it on return.
  Listener listener(fd);
  // Lets a restarted server bind while old connections linger in TIME_WAIT;
  // a port that another process listens on still fails.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return {{}, Error::FromErrno(errno, prefix + ": bind")};
  }
  if (::listen(fd, SOMAXCONN) != 0) return {{}, Error::FromErrno(errno, prefix + ": listen")};
  return {std::move(listener), {}};
}

Result<Socket> Listener::Accept() {
  auto pause = kFirstAcceptPause;
  for (;;) {
    // The peer address is not needed here; PeerAddress asks for it later.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      // Every response piece is one write that should leave at once.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return {Socket(fd), {}};
    }
    switch (errno) {
      case EINTR:
      // These failures concern only one pending connection, so the next one is tried at once.
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, kMaxAcceptPause);
        continue;
      default:
        // Any other errno, including the failure after StopAccepting, is returned with the prefix
        // "accept tcp".
        return {{}, Error::FromErrno(errno, "accept tcp")};
    }
  }
}

void Listener::StopAccepting() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

int Listener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // getsockname reports the bound port in network order; -1 means the lookup failed.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

}  // namespace core::web
