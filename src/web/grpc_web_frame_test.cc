/*
 * Table tests for every branch of ParseRequestFrame, then byte-exact checks of DataFrame,
 * TrailerFrame and PercentEncode.
 */
#include "web/grpc_web_frame.h"

#include <gtest/gtest.h>

namespace core::web {
namespace {

// Builds the 5-byte header independently of AppendHeader, so the expected bytes do not come from
// the code under test.
std::string Header(std::uint8_t flag, std::uint32_t length) {
  return {static_cast<char>(flag), static_cast<char>(length >> 24),
          static_cast<char>(length >> 16 & 0xff), static_cast<char>(length >> 8 & 0xff),
          static_cast<char>(length & 0xff)};
}

TEST(GrpcWebFrameTest, ParsesExactlyOneDataFrame) {
  struct Case {
    std::string name, body;
    StatusCode code;
    std::string message;  // the request message when OK
  };
  const Case cases[] = {
      {"empty message", Header(0, 0), StatusCode::kOk, ""},
      {"message", Header(0, 3) + "abc", StatusCode::kOk, "abc"},
      {"at limit, header only", Header(0, kMaxRequestMessage), StatusCode::kInternal, ""},
      {"over limit", Header(0, kMaxRequestMessage + 1), StatusCode::kResourceExhausted, ""},
      {"over limit, huge", Header(0, 0xffffffff) + "abc", StatusCode::kResourceExhausted, ""},
      {"no body", "", StatusCode::kInternal, ""},
      {"short header", Header(0, 0).substr(0, 4), StatusCode::kInternal, ""},
      {"short message", Header(0, 4) + "abc", StatusCode::kInternal, ""},
      {"extra bytes", Header(0, 2) + "abc", StatusCode::kInternal, ""},
      {"two frames", Header(0, 1) + "a" + Header(0, 1) + "b", StatusCode::kInternal, ""},
      {"compressed", Header(1, 1) + "a", StatusCode::kInternal, ""},
      {"trailer", Header(0x80, 1) + "a", StatusCode::kInternal, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFrame f = ParseRequestFrame(c.body);
    EXPECT_EQ(f.status.code, c.code) << f.status.message;
    if (c.code == StatusCode::kOk) {
      EXPECT_EQ(f.message, c.message);
    } else {
      // Every refusal must carry a message.
      EXPECT_FALSE(f.status.message.empty());
    }
  }
}

TEST(GrpcWebFrameTest, WritesDataAndTrailerFrames) {
  EXPECT_EQ(DataFrame("abc"), Header(0, 3) + "abc");
  EXPECT_EQ(DataFrame(""), Header(0, 0));
  const std::string ok = "grpc-status:0\r\ngrpc-message:\r\n";
  EXPECT_EQ(TrailerFrame(RpcStatus::Ok()),
            Header(0x80, static_cast<std::uint32_t>(ok.size())) + ok);
  // '%' becomes %25, the newline %0A and the two-byte character %C3%BC.
  const std::string err = "grpc-status:2\r\ngrpc-message:open /a%25b: no such file%0A%C3%BC\r\n";
  EXPECT_EQ(
      TrailerFrame(RpcStatus::Error(StatusCode::kUnknown, "open /a%b: no such file\n\xc3\xbc")),
      Header(0x80, static_cast<std::uint32_t>(err.size())) + err);
}

TEST(GrpcWebFrameTest, PercentEncodesOutsidePrintableAscii) {
  EXPECT_EQ(PercentEncode(" ~azAZ09:/"), " ~azAZ09:/");
  // 0x1f and 0x7f sit just outside the kept range, and the explicit length keeps the trailing NUL.
  EXPECT_EQ(PercentEncode(std::string("%\x1f\x7f\x80\xff\0", 6)), "%25%1F%7F%80%FF%00");
}

}  // namespace
}  // namespace core::web
