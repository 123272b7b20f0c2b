/*
 * Parses the core executable's command line into Flags and builds its usage text, both from the
 * kOptions table. ParseFlags walks the arguments left to right and splits each option into a name
 * and a value. It looks the name up in the table, then checks and stores the value according to
 * its kind and name. The first error ends parsing with a kError result that carries a one-line
 * message.
 */
#include "entry/flags.h"

#include <algorithm>
#include <charconv>

#include "base/strfmt.h"

namespace core::entry {

namespace {

// Decides how a value is checked and whether the usage text says "integer" or "string".
enum class Kind { kInteger, kString };

struct OptionSpec {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// In alphabetical order, as the usage text lists them.
constexpr OptionSpec kOptions[] = {
    {"allowUid", Kind::kInteger,
     "also serve this user id (repeatable; by default only the server's own user is served)"},
    {"binDir", Kind::kString, "dir for image processing executables"},
    {"cacheDir", Kind::kString, "dir for image backup and thumbnails"},
    {"port", Kind::kInteger, "server port"},
    {"progressDropTimeout", Kind::kInteger,
     "seconds a progress stream may leave events unsent before it is dropped"},
    {"pruneBackupsDays", Kind::kInteger,
     "at start, delete backups older than this many days whose images are no longer replaced"},
    {"toolTimeLimit", Kind::kInteger,
     "seconds an image processing executable may run before it is killed"},
};

// The default shown in the usage text; 0 for none.
std::int64_t DefaultOf(std::string_view name) {
  // Options not named here report 0 and so show no default in the usage text.
  if (name == "port") return kDefaultPort;
  if (name == "progressDropTimeout") return kDefaultProgressDropTimeout;
  if (name == "toolTimeLimit") return kDefaultToolTimeLimit;
  return 0;
}

// Linear search with an exact, case-sensitive match, so "Port" is not found.
const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// A whole number in decimal with an optional sign.
bool ParseInteger(std::string_view text, std::int64_t* value) {
  // Accepts only decimal digits after at most one sign. A '+' is dropped before from_chars, which
  // does not accept it, while '-' is kept. "+70000" gives 70000; "+-1", "0x10", "9.5" and an empty
  // text all fail.
  std::string number;
  if (text.starts_with('+') || text.starts_with('-')) {
    if (text.front() == '-') number.push_back('-');
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  number.append(text);
  // Values beyond the int64 range, such as twenty nines, come back as out of range and fail.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *value);
  return ec == std::errc() && end == number.data() + number.size();
}

ParseResult Fail(std::string error) {
  ParseResult r;
  r.outcome = ParseResult::Outcome::kError;
  r.error = std::move(error);
  return r;
}

}  // namespace

ParseResult ParseFlags(const std::vector<std::string>& args) {
  ParseResult result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or any argument without a leading dash ends parsing, and nothing after it is
    // read.
    if (arg.size() < 2 || arg.front() != '-') break;  // the first non-option
    std::string_view body = arg.substr(1);
    // At most one extra dash is removed, so "--port" equals "-port" and a bare "--" ends the
    // options.
    if (body.front() == '-') {
      body.remove_prefix(1);
      if (body.empty()) break;  // "--" ends the options
    }
    // Rejects a third dash or an empty name, as in "---port=1" and "-=1".
    if (body.front() == '-' || body.front() == '=')
      return Fail(Sprintf("bad option syntax: %s", arg));

    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Only the first '=' splits. "-binDir=a=b" gives the value "a=b", and "-binDir=" gives an
    // empty value, which is stored as it is.
    if (std::size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const OptionSpec* option = FindOption(name);
    if (option == nullptr) {
      // The help names are checked only after the table lookup fails. They end parsing at once, so
      // later arguments, even unknown ones, are never examined.
      if (name == "h" || name == "help") {
        result.outcome = ParseResult::Outcome::kHelp;
        return result;
      }
      return Fail(Sprintf("unknown option: -%s", name));
    }
    if (!has_value) {
      if (i + 1 == args.size()) return Fail(Sprintf("option needs a value: -%s", name));
      // The next argument is taken whatever it looks like, so "-binDir -port" sets binDir to
      // "-port".
      value = args[++i];
    }
    switch (option->kind) {
      case Kind::kInteger: {
        std::int64_t number = 0;
        if (!ParseInteger(value, &number)) {
          return Fail(Sprintf("invalid value %q for option -%s: not a whole number", value, name));
        }
        if (name == "allowUid") {
          // kMaxUid is one below the largest uint32, so 4294967295 is refused along with negative
          // ids.
          if (number < 0 || number > kMaxUid) {
            return Fail(Sprintf("invalid value %q for option -%s: not a user id", value, name));
          }
          result.flags.allowUids.push_back(static_cast<std::uint32_t>(number));
        } else if (name == "port") {
          // The port range is not checked here: 0, -1 and 70000 are all stored.
          result.flags.port = number;
        } else if (name == "pruneBackupsDays") {
          result.flags.pruneBackupsDays = number;
        } else {
          // A time setting: zero or less would mean never, which is what it guards against.
          if (number < 1) {
            return Fail(
                Sprintf("invalid value %q for option -%s: less than 1 second", value, name));
          }
          // Only toolTimeLimit and progressDropTimeout reach this branch. Values above
          // kMaxSeconds, such as the int64 maximum, are clamped rather than refused.
          number = std::min(number, kMaxSeconds);
          (name == "toolTimeLimit" ? result.flags.toolTimeLimit
                                   : result.flags.progressDropTimeout) = number;
        }
        break;
      }
      case Kind::kString:
        // Every other string option is cacheDir.
        if (name == "binDir") {
          result.flags.binDir = std::string(value);
        } else {
          result.flags.cacheDir = std::string(value);
        }
        break;
    }
  }
  return result;
}

std::string Usage(std::string_view program) {
  std::string text = Sprintf("Usage: %s [options]\n", program);
  for (const OptionSpec& o : kOptions) {
    // The head is padded to 20 columns. A longer head, such as the one for progressDropTimeout,
    // overflows the field, and the help follows after a single space.
    std::string head = Sprintf("-%s %s", o.name, o.kind == Kind::kInteger ? "integer" : "string");
    text += Sprintf("  %-20s %s", head, o.help);
    // Only the port and the two time settings have a non-zero default, so only they get "(default
    // N)".
    if (std::int64_t d = DefaultOf(o.name); d != 0) text += Sprintf(" (default %d)", d);
    text += "\n";
  }
  return text;
}

}  // namespace core::entry
