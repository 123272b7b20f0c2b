// The command line of the core executable.
//
//   core [-port N] [-binDir DIR] [-cacheDir DIR] [-pruneBackupsDays N]
//        [-progressDropTimeout SECONDS] [-toolTimeLimit SECONDS] [-allowUid N]...
//        [--] [ignored...]
//
// An option has one or two leading dashes; its value follows after '=' or as
// the next argument (taken as is, even when it begins with a dash). A later
// occurrence overrides an earlier one, except for -allowUid, which adds a user
// each time it is given. Parsing stops at the first argument
// that is not an option ("-" alone counts as one) or after a lone "--";
// the rest is ignored. -h and -help ask for the usage text.
#ifndef CORE_ENTRY_FLAGS_H_
#define CORE_ENTRY_FLAGS_H_

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace core::entry {

inline constexpr std::int64_t kDefaultPort = 8080;
// The defaults of the two time settings, in seconds: those of base/global.h.
inline constexpr std::int64_t kDefaultProgressDropTimeout = 30;
inline constexpr std::int64_t kDefaultToolTimeLimit = 20 * 60;
// Larger values are taken as this many seconds (about 34 years), so that the
// conversion to milliseconds cannot overflow.
inline constexpr std::int64_t kMaxSeconds = std::int64_t{1} << 30;
// The largest user id; (uid_t)-1 itself means "no user" to the kernel.
inline constexpr std::int64_t kMaxUid = std::numeric_limits<std::uint32_t>::max() - 1;

struct Flags {
  std::int64_t port = kDefaultPort;
  std::string binDir;
  std::string cacheDir;
  // > 0: at start, after recovery, delete backups older than this many days
  // whose originals are no longer replaced. 0: keep them all.
  std::int64_t pruneBackupsDays = 0;
  // Seconds a progress stream may leave events unsent before it is dropped
  // (the engine's progressDropTimeout); at least 1.
  std::int64_t progressDropTimeout = kDefaultProgressDropTimeout;
  // Seconds an external encoder may run before it is killed (the engine's toolTimeLimit);
  // at least 1.
  std::int64_t toolTimeLimit = kDefaultToolTimeLimit;
  // Users besides the server's own whose connections are served (a deliberate
  // shared set-up); empty by default.
  std::vector<std::uint32_t> allowUids;
};

struct ParseResult {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  Flags flags;
  // One line (without line end) saying what is wrong; set with kError only.
  std::string error;
};

// Parses the arguments after the program path.
ParseResult ParseFlags(const std::vector<std::string>& args);

// The usage text: the options in alphabetical order with kind, help text and,
// for the port and the two time settings, the default. Ends with a line end.
std::string Usage(std::string_view program);

}  // namespace core::entry

#endif  // CORE_ENTRY_FLAGS_H_
