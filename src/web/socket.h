// TCP sockets on the loopback interface: the thin platform layer under the
// HTTP server. Only socket.cc and peer_owner.cc include the operating system's
// headers.
//
// Socket is a connected stream that Beast's synchronous parsers and
// serializers run on (it models SyncReadStream and SyncWriteStream through the
// error_code overloads). Listener accepts connections.
//
// Thread safety: one thread reads from a Socket while another writes to it or
// waits in WaitPeerGone; two threads never write at the same time (callers
// serialise their writes).
#ifndef CORE_WEB_SOCKET_H_
#define CORE_WEB_SOCKET_H_

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/beast.h"

namespace core::web {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return fd_ >= 0; }
  // The descriptor, for the platform code beside this file (peer_owner.cc).
  int native_handle() const { return fd_; }

  // A connection to 127.0.0.1:port (clients and tests).
  static Result<Socket> ConnectLoopback(int port);

  // Beast's stream interface. Reading at the end of the stream gives
  // net::error::eof; writing never raises SIGPIPE.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, ErrorCode& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b(*it);
      if (b.size() > 0) return Read(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, ErrorCode& ec) {
    Piece pieces[kMaxPieces];
    std::size_t n = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && n < kMaxPieces; ++it) {
      net::const_buffer b(*it);
      if (b.size() > 0) pieces[n++] = {b.data(), b.size()};
    }
    return Write(std::span<const Piece>(pieces, n), ec);
  }
  // Declared for Beast's stream concepts only; never defined, never called.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers);
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers);

  // Writes all of data; false when the connection failed.
  bool WriteAll(std::string_view data);

  // Blocks until the peer has closed its side of the connection or the
  // connection failed (true), or until timeout passes (false). Data that the
  // peer sends meanwhile stays unread.
  bool WaitPeerGone(std::chrono::milliseconds timeout);

  // Sends the pending response bytes, stops writing, and reads and discards
  // what the peer still sends for a short while before closing. Closing with
  // unread data would make the kernel reset the connection, and the peer could
  // lose the response (e.g. after a refused oversized body).
  void LingeringClose();

  // Waits up to timeout until data (or the peer's close, or an error) can be
  // read; false when the timeout passed first.
  bool WaitReadable(std::chrono::milliseconds timeout);

  // Makes reads fail with net::error::timed_out once deadline has passed
  // without data; until cleared. Set and cleared by the reading thread only.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline);
  void ClearReadDeadline();

  // Makes reads fail after timeout without data (clients and tests).
  void SetReceiveTimeout(std::chrono::milliseconds timeout);

  // The peer's IP address, e.g. "127.0.0.1"; empty when unknown.
  std::string PeerAddress() const;

 private:
  struct Piece {
    const void* data;
    std::size_t size;
  };
  // Beast writes a chunk as a handful of buffers (size line, data, CRLF).
  static constexpr std::size_t kMaxPieces = 16;

  std::size_t Read(void* data, std::size_t size, ErrorCode& ec);
  std::size_t Write(std::span<const Piece> pieces, ErrorCode& ec);
  void Close();

  int fd_ = -1;
  std::chrono::steady_clock::time_point readDeadline_ =
      std::chrono::steady_clock::time_point::max();
};

class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on "IPv4-address:port". Errors read like
  // "listen tcp 127.0.0.1:8080: address already in use".
  static Result<Listener> Listen(std::string_view address);

  // The next connection. Waits out temporary shortages (descriptors, memory)
  // instead of failing; any other failure is returned.
  Result<Socket> Accept();

  // Makes a waiting and every later Accept fail; the port stays bound until
  // the listener is destroyed. May be called from any thread.
  void StopAccepting();

  // The port actually bound (differs from the requested one for port 0).
  int port() const;

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace core::web

#endif  // CORE_WEB_SOCKET_H_
