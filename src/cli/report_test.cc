/*
 * Checks report text against fixed expectations: JSON escaping and nulls, the dimension suffix of
 * plain lines, and the summary and progress line for a batch stopped after three of four files.
 */
#include "cli/report.h"

#include <gtest/gtest.h>

namespace core::cli {
namespace {

TEST(ReportTest, JsonLineEscapesEveryString) {
  // The path holds a quote, a backslash, a tab and a control byte; the error holds a non-UTF-8
  // byte and a line end, each escaped its own way.
  FileResult r{.path = "/p/\"q\"\\a\tb\x01.jpg",
               .output = "",
               .status = Status::kFailed,
               .bytes_before = 12,
               .error = "bad \xff byte\n"};
  EXPECT_EQ(JsonLine(r), R"({"path":"/p/\"q\"\\a\tb\u0001.jpg","output":null,"status":"failed",)"
                         R"("bytes_before":12,"bytes_after":0,"width_before":null,)"
                         R"("height_before":null,"width_after":null,"height_after":null,)"
                         R"("error":"bad ? byte\n"})");
  r.status = Status::kCompressed;
  r.output = "/o/x.jpg";
  r.error.clear();
  // Once an output is set it is quoted, and a cleared error turns back into null.
  EXPECT_NE(JsonLine(r).find(R"("output":"/o/x.jpg","status":"compressed")"), std::string::npos);
  EXPECT_NE(JsonLine(r).find(R"("error":null})"), std::string::npos);
}

TEST(ReportTest, ResultsShowDimensionsBeforeAndAfter) {
  struct Case {
    const char* name;
    FileResult r;
    const char* plain_ends;  // the end of PlainLine
    const char* json_has;
  } cases[] = {
      {"shrunk",
       {.path = "a.jpg",
        .status = Status::kCompressed,
        .bytes_before = 2000,
        .bytes_after = 500,
        .width_before = 5640,
        .height_before = 3172,
        .width_after = 379,
        .height_after = 213},
       ": 2.0 kB -> 500 B (-75%), 5640x3172 -> 379x213",
       R"("width_before":5640,"height_before":3172,"width_after":379,"height_after":213,)"},
      {"same dimensions say nothing of them",
       {.path = "b.jpg",
        .status = Status::kCompressed,
        .bytes_before = 2000,
        .bytes_after = 500,
        .width_before = 800,
        .height_before = 600,
        .width_after = 800,
        .height_after = 600},
       ": 2.0 kB -> 500 B (-75%)",
       R"("width_before":800,"height_before":600,"width_after":800,"height_after":600,)"},
      {"result unknown",
       {.path = "c.jpg",
        .status = Status::kCompressed,
        .bytes_before = 2000,
        .bytes_after = 500,
        .width_before = 800,
        .height_before = 600},
       ": 2.0 kB -> 500 B (-75%)",
       R"("width_before":800,"height_before":600,"width_after":null,"height_after":null,)"},
  };
  // Each case checks the end of the plain line and one fragment of the JSON.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = PlainLine(c.r);
    EXPECT_TRUE(plain.ends_with(c.plain_ends)) << plain;
    EXPECT_NE(JsonLine(c.r).find(c.json_has), std::string::npos) << JsonLine(c.r);
  }
}

TEST(ReportTest, SummaryCountsAndNamesEveryFailure) {
  Tally t;
  // Four planned but only three added, so the interrupted summary reads "3 of 4".
  t.total = 4;
  t.Add({.path = "a", .status = Status::kCompressed, .bytes_before = 2000, .bytes_after = 500});
  t.Add({.path = "b", .status = Status::kNotSmaller, .bytes_before = 10, .bytes_after = 12});
  t.Add({.path = "c", .status = Status::kFailed, .error = "exit status 1"});
  const std::string s = SummaryText(t, Mode::kCompress, /*interrupted=*/true);
  EXPECT_NE(s.find("Interrupted: 3 of 4"), std::string::npos) << s;
  EXPECT_NE(s.find("Compressed: 1   not smaller (kept): 1   failed: 1   skipped: 0"),
            std::string::npos)
      << s;
  // Only the compressed file counts toward totals; the not-smaller file's 10 and 12 bytes are left
  // out.
  EXPECT_NE(s.find("Total: 2.0 kB -> 500 B, saved 1.5 kB (75.0%)"), std::string::npos) << s;
  EXPECT_NE(s.find("failed c: exit status 1"), std::string::npos) << s;

  const std::string bar = ProgressLine(t, std::chrono::seconds(3), 80);
  // Three results in 3 s give 1.0 files/s, and the one left takes "0:01".
  EXPECT_NE(bar.find(" 3/4  saved 1.5 kB  1.0 files/s  left 0:01"), std::string::npos) << bar;
  EXPECT_LE(bar.size(), 80u);
}

}  // namespace
}  // namespace core::cli
