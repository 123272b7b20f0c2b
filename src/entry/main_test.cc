// The core executable's command line, start-up report and exit statuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "testing/temp_dir.h"
#include "testing/web/test_server.h"

namespace core::entry {
namespace {

using web::testing::CoreProcess;
using web::testing::FreePort;
using web::testing::ServerProcess;

// Log lines with the seconds field set to 0, so that a slow start compares equal.
std::string ZeroSeconds(std::string out) {
  // Each log line's seconds field follows mark, so the search finds the places where a digit run
  // may need to be set to zero.
  const std::string mark = "\x1b[0m[";
  // The next search starts at at + 1, so a shorter replacement does not skip the next line's mark.
  for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
    std::size_t digits = at + mark.size(), end = digits;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    // Only a run of four or more digits closed by ']' is rewritten, always to "0000". For example,
    // "[0012]" becomes "[0000]", while "[12]" or a run with no ']' after it stays as it was.
    if (end - digits >= 4 && end < out.size() && out[end] == ']')
      out.replace(digits, end - digits, "0000");
  }
  return out;
}

// Removes the lines that begin with prefix from text and returns them.
std::string WithoutLines(std::string* text, std::string_view prefix) {
  // Lines keep their '\n' and their order in both outputs, so joining kept and removed gives back
  // every line of the text.
  std::string kept, removed;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    // A last line with no newline is still taken whole, up to the end of the text.
    end = end == std::string::npos ? text->size() : end + 1;
    std::string_view line(text->data() + start, end - start);
    (line.starts_with(prefix) ? removed : kept).append(line);
    start = end;
  }
  *text = kept;
  return removed;
}

// Builds the five INFO lines in the order main logs them, with 0 seconds, so that the output can
// be compared after ZeroSeconds.
std::string StartupReport(bool debug, const std::string& cache_dir, const std::string& bin_dir,
                          int port) {
  std::string lines;
  for (const std::string& m :
       {std::string("Debug: ") + (debug ? "true" : "false"), "CacheDir: " + cache_dir,
        "BinDir: " + bin_dir, std::string("Server Starting..."), "port=" + std::to_string(port)}) {
    lines += log::FormatLine(log::Level::INFO, 0, m);
  }
  return lines;
}

TEST(MainTest, ReportsSettingsAtStartUp) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool debug;
    std::string cache_dir, bin_dir;
  };
  // Any non-empty ozu_debug turns debug on, "0" included. Flags that follow a non-option are not
  // parsed, so that case keeps the defaults.
  const Case cases[] = {
      {"defaults", {}, {}, false, "", ""},
      {"empty ozu_debug", {}, {{"ozu_debug", ""}}, false, "", ""},
      {"ozu_debug=0", {}, {{"ozu_debug", "0"}}, true, "", ""},
      {"directories as given",
       {"-binDir", "rel/tools", "--cacheDir=/tmp/c"},
       {},
       false,
       "/tmp/c",
       "rel/tools"},
      {"stops at a non-option", {"extra", "-cacheDir", "/tmp/c"}, {}, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(c.args, c.env);
    const std::string report = StartupReport(c.debug, c.cache_dir, c.bin_dir, server.port());
    // The port line is the last line of the report, so once it is seen the whole report has been
    // written.
    ASSERT_TRUE(server.process().WaitForOutput("port=" + std::to_string(server.port())));
    // In debug mode the router prints its route table, concurrently with the report,
    // so the last route may come after the report's last line.
    if (c.debug) {
      ASSERT_TRUE(server.process().WaitForOutput("[router] GET     /info\n"));
    }
    std::string out = ZeroSeconds(server.process().Stdout());
    // The router's lines are taken out first, so how they interleave with the report does not
    // matter.
    std::string routes = WithoutLines(&out, "[router] ");
    // With a cache folder the journal's lines follow the report.
    std::string journal_lines = out.substr(std::min(out.size(), report.size()));
    EXPECT_EQ(out.substr(0, report.size()), report);
    if (c.cache_dir.empty()) {
      EXPECT_EQ(journal_lines, "");
    }
    if (c.debug) {
      EXPECT_EQ(routes,
                "[router] GET     /\n[router] GET     /assets/:name\n[router] HEAD    /\n"
                "[router] HEAD    /assets/:name\n[router] GET     /image/:id/:type\n[router] GET   "
                "  /info\n");
    } else {
      EXPECT_EQ(routes, "");
    }
    EXPECT_EQ(server.process().Stderr(), "");
  }
}

TEST(MainTest, CommandLineErrorsExitWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // empty: the usage comes first
  };
  const Case cases[] = {
      {{"-port", "abc"}, R"(invalid value "abc" for option -port: not a whole number)"},
      {{"-bogus"}, "unknown option: -bogus"},
      {{"-port"}, "option needs a value: -port"},
      {{"-h"}, ""},
      {{"--help"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    CoreProcess core(c.args);
    // Flags are parsed before anything is logged, so a bad command line ends with status 2 and an
    // empty standard output.
    EXPECT_EQ(core.WaitExit(), 2);
    EXPECT_EQ(core.Stdout(), "");  // nothing logged
    // Only an error case puts its message line before the usage; -h and --help print the usage
    // alone.
    std::string expected =
        (c.first_line.empty() ? "" : c.first_line + "\n") +
        "Usage: core [options]\n"
        "  -allowUid integer    also serve this user id (repeatable; by default only the "
        "server's own user is served)\n"
        "  -binDir string       dir for image processing executables\n"
        "  -cacheDir string     dir for image backup and thumbnails\n"
        "  -port integer        server port (default 8080)\n"
        "  -progressDropTimeout integer seconds a progress stream may leave events unsent "
        "before it is dropped (default 30)\n"
        "  -pruneBackupsDays integer at start, delete backups older than this many days "
        "whose images are no longer replaced\n"
        "  -toolTimeLimit integer seconds an image processing executable may run before it "
        "is killed (default 1200)\n";
    EXPECT_EQ(core.Stderr(), expected);
  }
}

TEST(MainTest, ListenFailureIsOneFatalLineAndStatus1) {
  const int busy = FreePort();
  // holder keeps the busy port bound for the whole loop, so the first case's bind always fails.
  auto [holder, err] = web::Listener::Listen("127.0.0.1:" + std::to_string(busy));
  ASSERT_FALSE(err) << err.text();
  struct Case {
    std::string port, fatal;
  };
  // 70000 is above the largest TCP port and -1 is below zero, so both fail at listen with "invalid
  // port".
  const Case cases[] = {
      {std::to_string(busy),
       "listen tcp 127.0.0.1:" + std::to_string(busy) + ": bind: address already in use"},
      {"70000", "listen tcp 127.0.0.1:70000: invalid port"},
      {"-1", "listen tcp 127.0.0.1:-1: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    CoreProcess core({"-port", c.port});
    EXPECT_EQ(core.WaitExit(), 1);
    std::string out = ZeroSeconds(core.Stdout());
    const std::string fatal = log::FormatLine(log::Level::FATAL, 0, c.fatal);
    // The prefix runs up to the end of "FATAL" (5 characters), so the fatal line is pulled out
    // wherever it falls in the output.
    std::string fatal_lines = WithoutLines(&out, fatal.substr(0, fatal.find("FATAL") + 5));
    EXPECT_EQ(fatal_lines, fatal);
    // The start-up report may be cut short by the exit, but what is there is in order.
    const std::string report = StartupReport(false, "", "", std::stoi(c.port));
    // The output left after removing the fatal line must be a prefix of the expected report, since
    // the exit may cut the report short.
    EXPECT_EQ(report.substr(0, out.size()), out);
    EXPECT_EQ(core.Stderr(), "");
  }
}

// A damaged journal does not keep core from starting: one line says so, the
// file is moved aside (not deleted) and a new journal is started; the cache's
// use is logged before the server listens.
TEST(MainTest, DamagedJournalIsMovedAsideAndCoreStarts) {
  core::testing::TempDir tmp;
  const std::string garbage(4096, 'x');
  tmp.WriteFile("cache/journal.db", garbage);
  ServerProcess server({"-cacheDir", tmp.Join("cache")});
  // The cache line shows that the journal was opened and replayed; the port line then shows that
  // the whole report was written.
  ASSERT_TRUE(server.process().WaitForOutput("cache: "));
  ASSERT_TRUE(server.process().WaitForOutput("port=" + std::to_string(server.port())));
  const std::string out = server.process().Stdout();
  EXPECT_NE(out.find("journal.db is damaged"), std::string::npos) << out;
  int aside = 0;
  // Exactly one file must be moved aside, and its content must still be the 4096 bytes that were
  // written.
  for (const auto& e : std::filesystem::directory_iterator(tmp.Join("cache"))) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("journal.db.damaged-")) {
      ++aside;
      EXPECT_EQ(core::testing::ReadFileOrDie(e.path().string()), garbage);
    }
  }
  EXPECT_EQ(aside, 1);
  // After the damaged file is moved aside, a fresh journal.db is created in its place.
  EXPECT_TRUE(std::filesystem::exists(tmp.Join("cache/journal.db")));
}

}  // namespace
}  // namespace core::entry
