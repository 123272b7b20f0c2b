#include "base/log.h"

#include <gtest/gtest.h>

namespace core::log {
namespace {

TEST(LogTest, LineLayout) {
  struct Case {
    Level level;
    std::int64_t seconds;
    std::string message;
    std::vector<Field> fields;
    std::string want;
  } cases[] = {
      {Level::INFO,
       0,
       "Debug: false",
       {},
       "\x1b[34m  INFO\x1b[0m[0000] Debug: false             \n"},
      {Level::DEBUG, 7, "x", {}, "\x1b[37m DEBUG\x1b[0m[0007] x                        \n"},
      {Level::WARN,
       12345,
       "a message longer than twenty-five",
       {},
       "\x1b[33m  WARN\x1b[0m[12345] a message longer than twenty-five\n"},
      {Level::ERROR,
       1,
       "[cmd] a: b",
       {{"std", "out"}, {"err", "e"}},
       "\x1b[31m ERROR\x1b[0m[0001] [cmd] a: b               "
       " \x1b[31merr\x1b[0m=e \x1b[31mstd\x1b[0m=out\n"},
      {Level::FATAL, 0, "listen", {}, "\x1b[31m FATAL\x1b[0m[0000] listen                   \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(c.level, c.seconds, c.message, c.fields), c.want) << c.message;
  }
}

TEST(LogTest, LevelFilterAndCapture) {
  std::vector<std::string> lines;
  SetWriterForTest([&](const std::string& l) { lines.push_back(l); });
  SetLevel(Level::INFO);
  Debugf("hidden %v", 1);
  Infof("shown %v", 2);
  Warnf("warn %s", "x");
  Println("direct");
  SetLevel(Level::DEBUG);
  Debugf("now %v", 3);
  SetLevel(Level::INFO);
  SetWriterForTest(nullptr);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("shown 2"), std::string::npos);
  EXPECT_NE(lines[1].find("WARN"), std::string::npos);
  EXPECT_EQ(lines[2], "direct\n");
  EXPECT_NE(lines[3].find("now 3"), std::string::npos);
}

TEST(LogDeathTest, FatalExitsWithOne) {
  EXPECT_EXIT(Fatalf("listen tcp: %s", "address already in use"), testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace core::log
