// gRPC-Web message framing. A body is a sequence of frames, each a flag byte,
// a 4-byte big-endian length and that many bytes: data frames (flag 0) carry
// one protobuf message, the final trailer frame (flag 0x80) carries the call's
// status as header lines "grpc-status:N\r\ngrpc-message:TEXT\r\n".
#ifndef CORE_WEB_GRPC_WEB_FRAME_H_
#define CORE_WEB_GRPC_WEB_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/grpc_status.h"

namespace core::web {

inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::uint8_t kDataFrameFlag = 0x00;
inline constexpr std::uint8_t kTrailerFrameFlag = 0x80;
// The largest request message the service accepts (the gRPC default, 4 MiB);
// a larger one ends the call with RESOURCE_EXHAUSTED before it is read.
inline constexpr std::uint32_t kMaxRequestMessage = 4 * 1024 * 1024;

// The request message of a call whose body must hold exactly one data frame.
// A body that is not one complete uncompressed data frame gives INTERNAL; a
// declared length above kMaxRequestMessage gives RESOURCE_EXHAUSTED.
struct RequestFrame {
  std::string_view message;  // points into the body
  RpcStatus status;
};
RequestFrame ParseRequestFrame(std::string_view body);

// One data frame around a serialized message.
std::string DataFrame(std::string_view message);

// The trailer frame for a call's final status, its message percent-encoded.
std::string TrailerFrame(const RpcStatus& status);

// Percent-encodes a status message as the gRPC protocol carries it: bytes
// outside printable ASCII, and '%' itself, become %XX.
std::string PercentEncode(std::string_view text);

}  // namespace core::web

#endif  // CORE_WEB_GRPC_WEB_FRAME_H_
