#include "base/strfmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace core {
namespace {

TEST(SprintfTest, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("Debug: %v", false), "Debug: false"},
      {Sprintf("port=%v", 8080), "port=8080"},
      {Sprintf("%s,%d", Error::New("TARGET_SIZE_REQUIRED"), std::int64_t{-950}),
       "TARGET_SIZE_REQUIRED,-950"},
      {Sprintf("Error #%02d: %s", 3, "boom"), "Error #03: boom"},
      {Sprintf("[%04d]", 12345), "[12345]"},
      {Sprintf("%6s|", "INFO"), "  INFO|"},
      {Sprintf("%-6s|", "INFO"), "INFO  |"},
      {Sprintf("%04d", -7), "-007"},
      {Sprintf("%x", 255u), "ff"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v %v"), "%!v(MISSING) %!v(MISSING)"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%q", std::string("a\xff\"")), "\"a\\xff\\\"\""},
      {Sprintf("tail %"), "tail %"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, ZeroPadOnlyForIntegers) { EXPECT_EQ(Sprintf("%05s", "ab"), "   ab"); }

// Each quoter on the same inputs: where the rules agree and where they part.
TEST(QuoteTest, OneRulePerQuoter) {
  struct Case {
    std::string_view in;
    std::string hex, json, octal;
  } cases[] = {
      {"", R"("")", R"("")", R"("")"},
      {"plain a/b c.jpg", R"("plain a/b c.jpg")", R"("plain a/b c.jpg")", R"("plain a/b c.jpg")"},
      {"say \"hi\"", R"("say \"hi\"")", R"("say \"hi\"")", R"("say \"hi\"")"},
      {"C:\\x", R"("C:\\x")", R"("C:\\x")", R"("C:\\x")"},
      {"a\tb\nc", R"("a\tb\nc")", R"("a\tb\nc")", R"("a\tb\nc")"},
      // A carriage return: JSON and the text format name it, the log rule writes its byte.
      {"a\rb", R"("a\x0db")", R"("a\rb")", R"("a\rb")"},
      // Only the text format escapes a single quote.
      {"it's", R"("it's")", R"("it's")", R"("it\'s")"},
      // Other control characters, DEL.
      {std::string_view("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")", "\"\\u0001\\u001f\x7f\"",
       R"("\001\037\177")"},
      // A NUL inside the text is quoted, not an end.
      {std::string_view("a\0b", 3), R"("a\x00b")", "\"a\\u0000b\"", R"("a\000b")"},
      // UTF-8 (é) and a stray byte: JSON passes bytes at or above 0x80 through.
      {"\xc3\xa9\xff", R"("\xc3\xa9\xff")", "\"\xc3\xa9\xff\"", R"("\303\251\377")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteHexEscaped(c.in), c.hex) << c.hex;
    EXPECT_EQ(QuoteJson(c.in), c.json) << c.json;
    EXPECT_EQ(QuoteOctalEscaped(c.in), c.octal) << c.octal;
  }
  // %q is the log rule.
  EXPECT_EQ(Sprintf("%q", std::string("a\rb")), QuoteHexEscaped("a\rb"));
}

}  // namespace
}  // namespace core
