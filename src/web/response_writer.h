// How a request handler answers: either one complete response, or a header
// followed by a body written in pieces that leave at once (used by gRPC-Web
// streams). The HTTP server gives each request one writer; tests use fakes.
//
// Thread safety: one thread writes at a time (callers serialise); WaitClientGone
// may run on another thread while a write is in progress.
#ifndef CORE_WEB_RESPONSE_WRITER_H_
#define CORE_WEB_RESPONSE_WRITER_H_

#include <chrono>
#include <string>
#include <string_view>

#include "web/beast.h"

namespace core::web {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Adds a header field to whichever response is written later.
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;

  // Writes a complete response; Content-Length comes from the body. False when
  // the client has gone away.
  virtual bool Write(Response& response) = 0;

  // Writes the header of a response whose body follows through WriteChunk and
  // ends with Finish.
  virtual bool WriteHeader(ResponseHeader& header) = 0;
  // Writes one piece of the body and flushes it to the client.
  virtual bool WriteChunk(std::string_view data) = 0;
  // Ends the body.
  virtual bool Finish() = 0;

  // True once any part of a response has been written.
  virtual bool Started() const = 0;
  // The status of the response written, 0 before that.
  virtual int StatusCode() const = 0;

  // Blocks until the client has closed its connection (true) or timeout passes (false).
  virtual bool WaitClientGone(std::chrono::milliseconds timeout) = 0;
};

}  // namespace core::web

#endif  // CORE_WEB_RESPONSE_WRITER_H_
