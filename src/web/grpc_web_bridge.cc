/*
 * Serves one gRPC-Web call. Serve reads the variant from Content-Type, resolves
 * "/<service>/<method>" against the tables, base64-decodes and unframes the body, and passes the
 * message and a Call to the method. Call is the response side: it writes the 200 header lazily,
 * writes each frame as one chunk, and ends with the trailer frame in Finish. Its mutex serialises
 * writes between the handler's sends and Finish. The atomic broken_ lets WaitDone see a failed
 * write without taking that lock. Each exit of Serve goes through Finish.
 */
#include "web/grpc_web_bridge.h"

#include <atomic>
#include <string>

#include "base/mutex.h"
#include "base/strfmt.h"
#include "web/base64.h"
#include "web/grpc_web_frame.h"

namespace core::web {

namespace {

constexpr std::string_view kBinaryType = "application/grpc-web";
constexpr std::string_view kTextType = "application/grpc-web-text";

// The response side of one call; also the StreamSink its handler sends on.
class Call final : public StreamSink {
 public:
  Call(ResponseWriter& writer, bool text, std::string content_type)
      : writer_(writer), text_(text), content_type_(std::move(content_type)) {}

  // Writes the header before any message, so a streaming client can see the stream open;
  // WriteHeader does nothing once the writer has started.
  void Open() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    WriteHeader();
  }

  bool SendMessage(std::string_view message) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (finished_) return false;
    return WriteFrame(DataFrame(message));
  }

  // Takes no lock, so a handler waiting here never blocks a concurrent send; broken_ is checked
  // again after the wait in case a write failed meanwhile.
  bool WaitDone(std::chrono::milliseconds timeout) override {
    if (broken_.load()) return true;
    return writer_.WaitClientGone(timeout) || broken_.load();
  }

  void Finish(const RpcStatus& status) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (finished_) return;
    // Set before the write, so a failed trailer still counts as finished and is not retried.
    finished_ = true;
    // The body is terminated only after the trailer went out; on a broken connection neither is
    // written.
    if (WriteFrame(TrailerFrame(status))) writer_.Finish();
  }

 private:
  // Writes go through writer_ only with mu_ held.
  bool WriteHeader() REQUIRES(mu_) {
    if (writer_.Started()) return true;
    // Always status 200 over HTTP/1.1; the call's own outcome travels in the trailer frame.
    ResponseHeader header{http::status::ok, 11};
    header.set(http::field::content_type, content_type_);
    return Check(writer_.WriteHeader(header));
  }

  bool WriteFrame(const std::string& frame) REQUIRES(mu_) {
    if (broken_.load() || !WriteHeader()) return false;
    // In the text variant each frame is encoded on its own, so every chunk decodes independently.
    return Check(writer_.WriteChunk(text_ ? Base64Encode(frame) : frame));
  }

  bool Check(bool ok) {
    // Latches on the first failed write and is never cleared, so every later frame is refused.
    if (!ok) broken_.store(true);
    return ok;
  }

  ResponseWriter& writer_;
  const bool text_;
  const std::string content_type_;
  Mutex mu_;  // serialises writes
  bool finished_ GUARDED_BY(mu_) = false;
  std::atomic<bool> broken_{false};
};

}  // namespace

void GrpcWebBridge::Serve(const IncomingRequest& in, ResponseWriter& writer) const {
  const Request& request = in.request;
  std::string_view type = request[http::field::content_type];
  const bool text = type.starts_with(kTextType);
  // For "application/grpc-web-text+proto" rest is "+proto"; for "application/grpc-web; charset=x"
  // it is "; charset=x", giving plain "application/grpc-web".
  std::string_view rest = type.substr(text ? kTextType.size() : kBinaryType.size());
  std::string response_type(text ? kTextType : kBinaryType);
  if (rest.starts_with("+proto")) response_type += "+proto";
  Call call(writer, text, response_type);

  // "/<service>/<method>"
  std::string_view path = request.target();
  path = path.substr(0, path.find('?'));
  // Searches from index 1 for the second slash: "/Service/Compress" gives slash 8, so service
  // "Service" and name "Compress".
  std::size_t slash = path.size() > 1 ? path.find('/', 1) : std::string_view::npos;
  if (path.empty() || path.front() != '/' || slash == std::string_view::npos) {
    return call.Finish(
        RpcStatus::Error(StatusCode::kUnimplemented, Sprintf("malformed method name: %q", path)));
  }
  std::string_view service = path.substr(1, slash - 1);
  std::string_view name = path.substr(slash + 1);
  const MethodTable* methods = nullptr;
  // With duplicate service names the last matching table wins.
  for (const MethodTable* table : services_) {
    if (table->service() == service) methods = table;
  }
  if (methods == nullptr) {
    return call.Finish(
        RpcStatus::Error(StatusCode::kUnimplemented, Sprintf("unknown service %s", service)));
  }
  const Method* method = methods->Find(name);
  if (method == nullptr) {
    return call.Finish(RpcStatus::Error(
        StatusCode::kUnimplemented, Sprintf("unknown method %s for service %s", name, service)));
  }

  // The server refused to read an oversized body, so the call is refused before any decoding.
  if (!in.body_complete) {
    return call.Finish(RpcStatus::Error(
        StatusCode::kResourceExhausted,
        Sprintf("received message larger than max (%d bytes)", kMaxRequestMessage)));
  }
  std::string decoded;
  std::string_view body = request.body();
  if (text) {
    auto [bytes, err] = Base64Decode(body);
    if (err)
      return call.Finish(RpcStatus::Error(StatusCode::kInternal, "request body: " + err.text()));
    decoded = std::move(bytes);
    // frame.message below points into decoded, which therefore has to live until the handler
    // returns.
    body = decoded;
  }
  RequestFrame frame = ParseRequestFrame(body);
  if (!frame.status.ok()) return call.Finish(frame.status);

  // A streaming handler opens its stream itself, once it is ready for what the
  // client may do on seeing it open.
  call.Finish(method->call(frame.message, call));
}

}  // namespace core::web
