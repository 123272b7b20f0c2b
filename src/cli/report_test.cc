#include "cli/report.h"

#include <gtest/gtest.h>

namespace core::cli {
namespace {

TEST(ReportTest, JsonLineEscapesEveryString) {
  FileResult r{.path = "/p/\"q\"\\a\tb\x01.jpg",
               .output = "",
               .status = Status::kFailed,
               .bytes_before = 12,
               .error = "bad \xff byte\n"};
  EXPECT_EQ(JsonLine(r), R"({"path":"/p/\"q\"\\a\tb\u0001.jpg","output":null,"status":"failed",)"
                         R"("bytes_before":12,"bytes_after":0,"error":"bad ? byte\n"})");
  r.status = Status::kCompressed;
  r.output = "/o/x.jpg";
  r.error.clear();
  EXPECT_NE(JsonLine(r).find(R"("output":"/o/x.jpg","status":"compressed")"), std::string::npos);
  EXPECT_NE(JsonLine(r).find(R"("error":null})"), std::string::npos);
}

TEST(ReportTest, SummaryCountsAndNamesEveryFailure) {
  Tally t;
  t.total = 4;
  t.Add({.path = "a", .status = Status::kCompressed, .bytes_before = 2000, .bytes_after = 500});
  t.Add({.path = "b", .status = Status::kNotSmaller, .bytes_before = 10, .bytes_after = 12});
  t.Add({.path = "c", .status = Status::kFailed, .error = "exit status 1"});
  const std::string s = SummaryText(t, Mode::kCompress, /*interrupted=*/true);
  EXPECT_NE(s.find("Interrupted: 3 of 4"), std::string::npos) << s;
  EXPECT_NE(s.find("Compressed: 1   not smaller (kept): 1   failed: 1   skipped: 0"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("Total: 2.0 kB -> 500 B, saved 1.5 kB (75.0%)"), std::string::npos) << s;
  EXPECT_NE(s.find("failed c: exit status 1"), std::string::npos) << s;

  const std::string bar = ProgressLine(t, std::chrono::seconds(3), 80);
  EXPECT_NE(bar.find(" 3/4  saved 1.5 kB  1.0 files/s  left 0:01"), std::string::npos) << bar;
  EXPECT_LE(bar.size(), 80u);
}

}  // namespace
}  // namespace core::cli
