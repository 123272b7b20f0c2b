// gRPC status codes and the outcome of one RPC.
#ifndef CORE_WEB_GRPC_STATUS_H_
#define CORE_WEB_GRPC_STATUS_H_

#include <string>
#include <utility>

namespace core::web {

// The codes of the gRPC protocol, with their numbers on the wire.
enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// How a call ended: a code and, except for OK, a message for the client.
struct RpcStatus {
  StatusCode code = StatusCode::kOk;
  std::string message;

  bool ok() const { return code == StatusCode::kOk; }
  static RpcStatus Ok() { return {}; }
  static RpcStatus Error(StatusCode code, std::string message) {
    return {code, std::move(message)};
  }
};

// The answer of a unary method: the response message when status is OK,
// otherwise only the status (no message is sent).
template <typename T>
struct RpcReply {
  T response;
  RpcStatus status;
};

}  // namespace core::web

#endif  // CORE_WEB_GRPC_STATUS_H_
