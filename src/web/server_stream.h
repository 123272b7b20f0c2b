// The sending side of one server-streaming call, as its handler sees it.
//
// StreamSink is what the transport provides (the gRPC-Web bridge, or a fake in
// handler tests); ServerStream<T> puts typed messages on it.
//
// Lifetime: a stream is valid only until its handler returns. Code on other
// threads that sends on it must stop before that (e.g. under a lock that the
// handler takes before it returns).
// Thread safety: Send may be called from any thread; sends are serialised.
#ifndef CORE_WEB_SERVER_STREAM_H_
#define CORE_WEB_SERVER_STREAM_H_

#include <chrono>
#include <string>
#include <string_view>

namespace core::web {

class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Writes one serialized message and flushes it to the client. False when
  // the client has gone away (the call's context has ended).
  virtual bool SendMessage(std::string_view message) = 0;
  // Blocks until the call's context ends, i.e. the client has closed the stream
  // or its connection (true), or until timeout passes (false).
  virtual bool WaitDone(std::chrono::milliseconds timeout) = 0;
  // Sends the response header now, so the client sees the call open before
  // the first message. Later calls do nothing; the first message or the end
  // of the call sends it anyway.
  virtual void Open() {}
};

template <typename T>
class ServerStream {
 public:
  explicit ServerStream(StreamSink& sink) : sink_(sink) {}

  // Sends one message at once. False when it could not be sent; handlers may ignore that.
  bool Send(const T& message) {
    std::string bytes;
    if (!message.SerializeToString(&bytes)) return false;
    return sink_.SendMessage(bytes);
  }

  // Shows the call open to the client (see StreamSink::Open).
  void Open() { sink_.Open(); }

  // True once the call's context has ended; waits at most timeout for that.
  bool WaitDone(std::chrono::milliseconds timeout) { return sink_.WaitDone(timeout); }

  // Blocks until the call's context ends.
  void WaitDone() {
    while (!sink_.WaitDone(std::chrono::hours(1))) {
    }
  }

 private:
  StreamSink& sink_;
};

}  // namespace core::web

#endif  // CORE_WEB_SERVER_STREAM_H_
