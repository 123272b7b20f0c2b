/*
 * Checks ParseFlags and Usage against tables of command lines and exact expected output. One table
 * covers option syntax, where parsing stops, overriding, help and every error message. Separate
 * tests cover pruneBackupsDays, the full usage text, repeated -allowUid and the bounds of the two
 * time settings. Errors and usage are compared as whole strings, so any change to a message's
 * wording has to be made here as well.
 */
#include "entry/flags.h"

#include <gtest/gtest.h>

namespace core::entry {
namespace {

using Outcome = ParseResult::Outcome;

// One command line and what it should give. Omitted fields default to the default port and empty
// directories, so a short entry states only what differs. Error cases fill these fields with
// placeholder values, since the fields are compared only on kOk.
struct Case {
  std::vector<std::string> args;
  Outcome outcome;
  std::int64_t port = kDefaultPort;
  std::string binDir;
  std::string cacheDir;
  std::string error;
};

TEST(FlagsTest, ParsesCommandLines) {
  // "-port=1 -help -bogus" shows that help returns before the unknown option is reached. "-Port=1"
  // fails because lookup is case-sensitive. Twenty nines fail as not a whole number because they
  // overflow int64.
  const Case cases[] = {
      {{}, Outcome::kOk},
      {{"-port=9001", "-binDir", "/opt/tools"}, Outcome::kOk, 9001, "/opt/tools"},
      {{"--port", "9001", "--binDir", "/opt/tools"}, Outcome::kOk, 9001, "/opt/tools"},
      {{"--port=9001", "-cacheDir=/c"}, Outcome::kOk, 9001, "", "/c"},
      // Parsing stops at the first non-option; the rest is ignored silently.
      {{"-port", "9001", "extra", "-cacheDir", "/tmp/c"}, Outcome::kOk, 9001},
      {{"-port", "9001", "-", "-cacheDir", "/c"}, Outcome::kOk, 9001},
      {{"-port", "9001", "--", "-cacheDir", "/c", "-bogus"}, Outcome::kOk, 9001},
      // A later occurrence wins; a value is taken as is, dashes and all.
      {{"-port=1", "-port=2"}, Outcome::kOk, 2},
      {{"-binDir", "-port"}, Outcome::kOk, kDefaultPort, "-port"},
      {{"-binDir=", "-cacheDir="}, Outcome::kOk},
      {{"-binDir=a=b"}, Outcome::kOk, kDefaultPort, "a=b"},
      {{"-binDir", "rel/tools"}, Outcome::kOk, kDefaultPort, "rel/tools"},
      // Whole numbers out of the port range parse; listening refuses them later.
      {{"-port=0"}, Outcome::kOk, 0},
      {{"-port=-1"}, Outcome::kOk, -1},
      {{"-port=+70000"}, Outcome::kOk, 70000},
      // Help.
      {{"-h"}, Outcome::kHelp},
      {{"--help"}, Outcome::kHelp},
      {{"-port=1", "-help", "-bogus"}, Outcome::kHelp},
      // Errors.
      {{"-port", "abc"},
       Outcome::kError,
       0,
       "",
       "",
       R"(invalid value "abc" for option -port: not a whole number)"},
      {{"-port="},
       Outcome::kError,
       0,
       "",
       "",
       R"(invalid value "" for option -port: not a whole number)"},
      {{"-port=9.5"},
       Outcome::kError,
       0,
       "",
       "",
       R"(invalid value "9.5" for option -port: not a whole number)"},
      {{"-port=0x10"},
       Outcome::kError,
       0,
       "",
       "",
       R"(invalid value "0x10" for option -port: not a whole number)"},
      {{"-port=+-1"},
       Outcome::kError,
       0,
       "",
       "",
       R"(invalid value "+-1" for option -port: not a whole number)"},
      {{"-port=99999999999999999999"},
       Outcome::kError,
       0,
       "",
       "",
       R"(invalid value "99999999999999999999" for option -port: not a whole number)"},
      {{"-port"}, Outcome::kError, 0, "", "", "option needs a value: -port"},
      {{"-port=1", "-cacheDir"}, Outcome::kError, 0, "", "", "option needs a value: -cacheDir"},
      {{"-bogus"}, Outcome::kError, 0, "", "", "unknown option: -bogus"},
      {{"-Port=1"}, Outcome::kError, 0, "", "", "unknown option: -Port"},
      {{"---port=1"}, Outcome::kError, 0, "", "", "bad option syntax: ---port=1"},
      {{"-=1"}, Outcome::kError, 0, "", "", "bad option syntax: -=1"},
  };
  for (const Case& c : cases) {
    std::string line;
    // The arguments are joined in brackets, such as [-port][9001], so the trace shows which case
    // failed, including any empty argument.
    for (const auto& a : c.args) line += "[" + a + "]";
    SCOPED_TRACE(line);
    ParseResult r = ParseFlags(c.args);
    // A wrong outcome makes the remaining checks meaningless, so it stops the test. The error is
    // compared in every case, which also requires successful parses to leave it empty.
    ASSERT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
    if (c.outcome == Outcome::kOk) {
      EXPECT_EQ(r.flags.port, c.port);
      EXPECT_EQ(r.flags.binDir, c.binDir);
      EXPECT_EQ(r.flags.cacheDir, c.cacheDir);
    }
  }
}

TEST(FlagsTest, PruneBackupsDaysIsAWholeNumberAndOffByDefault) {
  // The default 0 means no backups are pruned.
  EXPECT_EQ(ParseFlags({}).flags.pruneBackupsDays, 0);
  // A value taken from the next argument is followed by another option, to show that consuming the
  // value does not swallow -port.
  ParseResult r = ParseFlags({"-pruneBackupsDays", "30", "-port=9001"});
  ASSERT_EQ(r.outcome, ParseResult::Outcome::kOk);
  EXPECT_EQ(r.flags.pruneBackupsDays, 30);
  EXPECT_EQ(r.flags.port, 9001);
  EXPECT_EQ(ParseFlags({"-pruneBackupsDays=x"}).error,
            R"(invalid value "x" for option -pruneBackupsDays: not a whole number)");
}

TEST(FlagsTest, UsageListsOptionsAlphabeticallyWithKindHelpAndDefault) {
  // The expected text shows heads longer than 20 columns running into their help after one space.
  // allowUid and pruneBackupsDays show no default because theirs is 0.
  EXPECT_EQ(Usage("core"),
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
            "is killed (default 1200)\n");
}

TEST(FlagsTest, AllowUidAddsAUserEachTimeAndTakesOnlyUserIds) {
  EXPECT_TRUE(ParseFlags({}).flags.allowUids.empty());
  // Mixes one and two dashes and both value forms. Ids are kept in the order given, and 0 is
  // accepted as an id.
  ParseResult r = ParseFlags({"-allowUid", "1001", "--allowUid=0", "-port=9001"});
  ASSERT_EQ(r.outcome, Outcome::kOk);
  EXPECT_EQ(r.flags.allowUids, (std::vector<std::uint32_t>{1001, 0}));
  EXPECT_EQ(r.flags.port, 9001);
  // "-1" parses as a whole number but lies outside the id range. "me" fails earlier, as not a
  // whole number, so the two messages differ.
  EXPECT_EQ(ParseFlags({"-allowUid=-1"}).error,
            R"(invalid value "-1" for option -allowUid: not a user id)");
  // One above kMaxUid, the value reserved for "no user".
  EXPECT_EQ(ParseFlags({"-allowUid=4294967295"}).error,
            R"(invalid value "4294967295" for option -allowUid: not a user id)");
  EXPECT_EQ(ParseFlags({"-allowUid=me"}).error,
            R"(invalid value "me" for option -allowUid: not a whole number)");
}

TEST(FlagsTest, TimeSettingsAreWholeSecondsOfAtLeastOne) {
  // The expected values of both time settings, which are checked only when error is empty.
  struct TimeCase {
    std::vector<std::string> args;
    std::int64_t progressDropTimeout, toolTimeLimit;
    std::string error;
  };
  // The second case sets each setting in a different value form and shows that each reaches its
  // own field. The int64 maximum is clamped to kMaxSeconds rather than refused, while 0 and -5
  // fail as less than one second.
  const TimeCase cases[] = {
      {{}, 30, 1200, ""},
      {{"-toolTimeLimit=1", "-progressDropTimeout", "2"}, 2, 1, ""},
      // Beyond about 34 years a limit is as good as none, and milliseconds must not overflow.
      {{"-toolTimeLimit=9223372036854775807"}, 30, kMaxSeconds, ""},
      {{"-toolTimeLimit=0"},
       0,
       0,
       R"(invalid value "0" for option -toolTimeLimit: less than 1 second)"},
      {{"-progressDropTimeout=-5"},
       0,
       0,
       R"(invalid value "-5" for option -progressDropTimeout: less than 1 second)"},
      {{"-toolTimeLimit=1.5"},
       0,
       0,
       R"(invalid value "1.5" for option -toolTimeLimit: not a whole number)"},
  };
  for (const TimeCase& c : cases) {
    // The trace is labelled with the first argument, or "defaults" when there are none.
    SCOPED_TRACE(c.args.empty() ? "defaults" : c.args[0]);
    ParseResult r = ParseFlags(c.args);
    EXPECT_EQ(r.error, c.error);
    if (c.error.empty()) {
      ASSERT_EQ(r.outcome, Outcome::kOk);
      EXPECT_EQ(r.flags.progressDropTimeout, c.progressDropTimeout);
      EXPECT_EQ(r.flags.toolTimeLimit, c.toolTimeLimit);
    } else {
      // Every expected error must also give the kError outcome.
      EXPECT_EQ(r.outcome, Outcome::kError);
    }
  }
}

}  // namespace
}  // namespace core::entry
