#include "base/strfmt.h"

#include <gtest/gtest.h>

#include <cstdint>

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

}  // namespace
}  // namespace core
