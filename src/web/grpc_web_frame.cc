/*
 * Builds and parses gRPC-Web frames, each a flag byte and a 4-byte big-endian length.
 * ParseRequestFrame checks in order header size, flag, length limit, then exact length. DataFrame
 * and TrailerFrame share AppendHeader, and the trailer's message goes through PercentEncode.
 */
#include "web/grpc_web_frame.h"

#include "base/strfmt.h"

namespace core::web {

namespace {

// Most significant byte first: a length of 3 gives 00 00 00 03.
void AppendHeader(std::string* out, std::uint8_t flag, std::size_t length) {
  out->push_back(static_cast<char>(flag));
  out->push_back(static_cast<char>(length >> 24 & 0xff));
  out->push_back(static_cast<char>(length >> 16 & 0xff));
  out->push_back(static_cast<char>(length >> 8 & 0xff));
  out->push_back(static_cast<char>(length & 0xff));
}

}  // namespace

RequestFrame ParseRequestFrame(std::string_view body) {
  auto internal = [](std::string text) {
    return RequestFrame{{}, RpcStatus::Error(StatusCode::kInternal, std::move(text))};
  };
  if (body.size() < kFrameHeaderSize) {
    // An empty body and a header shorter than 5 bytes get distinct messages.
    return internal(body.empty() ? "missing request message" : "truncated message frame header");
  }
  const auto flag = static_cast<std::uint8_t>(body[0]);
  // Bytes 00 00 01 00 give 256.
  const std::uint32_t length =
      static_cast<std::uint32_t>(static_cast<std::uint8_t>(body[1])) << 24 |
      static_cast<std::uint32_t>(static_cast<std::uint8_t>(body[2])) << 16 |
      static_cast<std::uint32_t>(static_cast<std::uint8_t>(body[3])) << 8 |
      static_cast<std::uint32_t>(static_cast<std::uint8_t>(body[4]));
  // Only flag 0 is accepted; compressed (1) and trailer (0x80) frames are refused.
  if (flag != kDataFrameFlag) {
    return internal(Sprintf("unsupported message frame flag 0x%x", static_cast<unsigned>(flag)));
  }
  // Checked before completeness, so a huge declared length is RESOURCE_EXHAUSTED even when few
  // bytes follow; a length equal to the limit passes.
  if (length > kMaxRequestMessage) {
    return {{},
            RpcStatus::Error(StatusCode::kResourceExhausted,
                             Sprintf("received message larger than max (%d vs. %d)", length,
                                     kMaxRequestMessage))};
  }
  // Cannot underflow: the body has at least kFrameHeaderSize bytes here.
  const std::size_t available = body.size() - kFrameHeaderSize;
  if (available < length) {
    return internal(Sprintf("truncated message: %d of %d bytes", available, length));
  }
  // Any trailing bytes, a second frame included, are refused.
  if (available > length) return internal("more than one request message");
  return {body.substr(kFrameHeaderSize, length), RpcStatus::Ok()};
}

std::string DataFrame(std::string_view message) {
  std::string frame;
  frame.reserve(kFrameHeaderSize + message.size());
  AppendHeader(&frame, kDataFrameFlag, message.size());
  frame.append(message);
  return frame;
}

std::string TrailerFrame(const RpcStatus& status) {
  // For OK the lines are "grpc-status:0\r\ngrpc-message:\r\n", 30 bytes.
  std::string lines = Sprintf("grpc-status:%d\r\ngrpc-message:%s\r\n",
                              static_cast<int>(status.code), PercentEncode(status.message));
  std::string frame;
  AppendHeader(&frame, kTrailerFrameFlag, lines.size());
  frame.append(lines);
  return frame;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Keeps 0x20 to 0x7e except '%'; so 0xC3 becomes "%C3" and '%' becomes "%25", in upper-case
    // hex.
    if (b >= 0x20 && b <= 0x7e && b != '%') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

}  // namespace core::web
