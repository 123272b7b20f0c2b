/*
 * Tests the logger through its pure and capturing entry points: FormatLine's exact bytes,
 * TextForLog's three outcomes, and Write, Println and level filtering with lines captured by
 * SetWriterForTest. Each capturing test restores standard output with nullptr before asserting,
 * and the level test leaves the process-wide level at INFO. A death test covers Fatalf's exit
 * status.
 */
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
  // Between them the cases show that a seconds value wider than 4 digits widens its field, that a
  // message over 25 bytes is not cut, and that fields come out sorted, err before std.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(c.level, c.seconds, c.message, c.fields), c.want) << c.message;
  }
}

TEST(LogTest, BinaryDataNeverReachesALine) {
  // The length is given explicitly because the bytes hold NULs, which a constructor from a plain C
  // string would stop at.
  const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01", 12);
  // Six of the eight bytes are not text: 6 * kBinaryShare = 96 > 8, so the whole value is
  // summarised.
  const std::string mostlyBinary = "ab\xFF\xFE\x80\x81\x01\x02";
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text, tab\tand\nnewline", "plain text, tab\tand\nnewline"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},  // UTF-8 stays
      {jpeg, "<12 bytes of binary data>"},                       // a NUL byte
      {mostlyBinary, "<8 bytes of binary data>"},
      {"a name from an old disk: caf\xE9.jpg and more text to weigh it down",
       "a name from an old disk: caf\\xe9.jpg and more text to weigh it down"},
      {"colour \x1b[31m codes from a tool's report, nothing else",
       "colour \\x1b[31m codes from a tool's report, nothing else"},
      {"overlong \xC0\xAF slash in a long enough line of text",
       "overlong \\xc0\\xaf slash in a long enough line of text"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextForLog(c.in), c.want) << c.in;

  std::vector<std::string> lines;
  SetWriterForTest([&](const std::string& l) { lines.push_back(l); });
  // The field value is 12 + 31000 = 31012 bytes; it is mostly text, but its NUL alone makes it a
  // summary.
  Write(Level::ERROR, "[cmd] cjpeg-mod: Corrupt JPEG data",
        {{"std", jpeg + std::string(31000, 'x')}});
  Println(jpeg);
  SetWriterForTest(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("std\x1b[0m=<31012 bytes of binary data>"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1], "<12 bytes of binary data>\n");
}

TEST(LogTest, LevelFilterAndCapture) {
  std::vector<std::string> lines;
  SetWriterForTest([&](const std::string& l) { lines.push_back(l); });
  SetLevel(Level::INFO);
  // Debugf at INFO returns before formatting; Warnf always reaches Write, and Println ignores
  // levels entirely, so only "hidden 1" is missing from the four captured lines.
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
  // EXPECT_EXIT runs the statement in a child process, so _Exit ends only that child; the empty
  // pattern accepts any output.
  EXPECT_EXIT(Fatalf("listen tcp: %s", "address already in use"), testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace core::log
