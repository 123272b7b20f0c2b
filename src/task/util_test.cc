/*
 * Table tests for the UTF-8 repair and validity check, and for exact byte-wise list membership
 * including an embedded zero byte.
 */
#include "task/util.h"

#include <gtest/gtest.h>

namespace core::task {
namespace {

TEST(UtilTest, MakeUtf8Valid) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\xff"
       "b",
       "a?b"},
      {"\xef\xbf\xbd", "?"},           // U+FFFD itself
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // é
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // U+1F600
      {"\xc0\xaf", "??"},                        // overlong '/'
      {"\xed\xa0\x80", "???"},                   // surrogate
      {"\xf4\x90\x80\x80", "????"},              // above U+10FFFF
      {"\xe4\xb8", "??"},                        // cut short
      {"x\xe4\xb8y", "x??y"},
  };
  for (const auto& [in, out] : rows) {
    EXPECT_EQ(MakeUtf8Valid(in), out) << in;
    // Input is valid exactly when the repair leaves it unchanged, except U+FFFD, which is valid
    // yet still rewritten to "?".
    EXPECT_EQ(IsValidUtf8(in), in == out || in == "\xef\xbf\xbd") << in;
  }
}

TEST(UtilTest, StringInSlice) {
  // The length argument keeps the zero byte, so "a" alone does not match this entry.
  std::vector<std::string> list = {"iCCP", "sRGB", std::string("a\0b", 3)};
  EXPECT_TRUE(StringInSlice("sRGB", list));
  EXPECT_TRUE(StringInSlice(std::string("a\0b", 3), list));
  EXPECT_FALSE(StringInSlice("srgb", list));
  EXPECT_FALSE(StringInSlice("a", list));
  EXPECT_FALSE(StringInSlice("x", {}));
}

}  // namespace
}  // namespace core::task
