/*
 * Reads a pngquant command line in two ways. FindFiles follows pngquant's own option rules to list
 * every input file with the file it will be written to. ParseDirectRun accepts only a narrow
 * command line that quantises one file into another with --force, and rejects everything else with
 * nullopt. Both split arguments into options and positional inputs, and both share IsNumber
 * through SmallNumber.
 */
#include "tools/pngquant_mod/args.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace core::pngquant {

namespace {

// Long options that take a value (as "--name=value" or "--name value").
constexpr std::array<std::string_view, 6> kLongWithValue = {"output", "speed",     "quality",
                                                            "ext",    "posterize", "map"};
// Short options that take a value (as "-ovalue" or "-o value").
constexpr std::string_view kShortWithValue = "osQ";
// pngquant's default suffixes replacing ".png": with dithering and without.
constexpr std::string_view kDitheredExt = "-fs8.png";
constexpr std::string_view kOrderedExt = "-or8.png";

// An empty string is not a number, and neither is a sign or a decimal point.
bool IsNumber(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Compares the last four characters with ".png" case-insensitively, so "B.PNG" also loses its
// suffix.
bool EndsWithPngIgnoringCase(std::string_view s) {
  if (s.size() < 4) return false;
  std::string_view tail = s.substr(s.size() - 4);
  std::string_view png = ".png";
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != png[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<FilePair> FindFiles(std::span<const std::string_view> args) {
  std::string output;
  bool has_output = false;
  std::string ext;
  bool dither = true;
  std::vector<std::string_view> positional;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Everything after "--" is taken as an input, even when it starts with '-'.
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    // The size check keeps a bare "--" out of this branch; unknown long options are parsed here
    // and ignored.
    if (a.size() > 2 && a.starts_with("--")) {
      std::string_view name = a.substr(2), value;
      const std::size_t eq = name.find('=');
      bool inline_value = eq != std::string_view::npos;
      if (inline_value) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      const bool takes_value =
          std::find(kLongWithValue.begin(), kLongWithValue.end(), name) != kLongWithValue.end();
      // The next argument is used as the value only for known value-taking options written without
      // '='.
      if (takes_value && !inline_value && i + 1 < args.size()) value = args[++i];
      if (name == "output") {
        output = std::string(value);
        has_output = true;
      } else if (name == "ext") {
        ext = std::string(value);
      } else if (name == "nofs" || name == "ordered" ||
                 (name == "floyd" && inline_value && value == "0")) {
        dither = false;
      } else if (name == "floyd") {
        dither = true;
      }
      continue;
    }
    // A lone "-" has size 1, so it falls through to the inputs as standard input.
    if (a.size() > 1 && a[0] == '-') {
      // A cluster of short flags; a flag that takes a value ends it.
      for (std::size_t j = 1; j < a.size(); ++j) {
        if (kShortWithValue.find(a[j]) == std::string_view::npos) continue;
        // The rest of the cluster is the value: "-oo.png" gives "o.png". In "-fo o.png", 'f' is
        // skipped and 'o' has an empty remainder, so it takes the next argument.
        std::string_view value = a.substr(j + 1);
        if (value.empty() && i + 1 < args.size()) value = args[++i];
        if (a[j] == 'o') {
          output = std::string(value);
          has_output = true;
        }
        break;
      }
      continue;
    }
    positional.push_back(a);
  }
  // A leading number is the colour count, not a file.
  if (positional.size() > 1 && IsNumber(positional.front())) positional.erase(positional.begin());

  std::vector<FilePair> files;
  if (has_output) {
    // With an output, exactly one non-stdin input and an output other than "-" give a pair;
    // anything else gives nothing.
    if (positional.size() == 1 && positional[0] != "-" && output != "-") {
      files.push_back({std::string(positional[0]), output});
    }
    return files;
  }
  if (ext.empty()) ext = std::string(dither ? kDitheredExt : kOrderedExt);
  for (std::string_view in : positional) {
    if (in == "-") continue;
    // "B.PNG" becomes "B-fs8.png", and "c" becomes "c-fs8.png".
    std::string_view stem = EndsWithPngIgnoringCase(in) ? in.substr(0, in.size() - 4) : in;
    files.push_back({std::string(in), std::string(stem) + ext});
  }
  return files;
}

namespace {

// A number of at most three digits in [lo, hi].
std::optional<int> SmallNumber(std::string_view s, int lo, int hi) {
  // Allowing at most three digits keeps v far from overflow before the range check.
  if (!IsNumber(s) || s.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

std::optional<DirectRun> ParseDirectRun(std::span<const std::string_view> args) {
  DirectRun run;
  bool force = false, has_output = false;
  std::vector<std::string_view> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Empty arguments, plain names and "-" are inputs; the check at the end rejects "-" and
    // anything other than exactly one input.
    if (a.empty() || a[0] != '-' || a == "-") {
      positional.push_back(a);
      continue;
    }
    std::string_view name = a, value;
    bool has_value = false;
    // Only long options are split at '='; "-Q=5-50" stays whole and is rejected as unknown.
    if (const std::size_t eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    const bool takes_value = name == "--output" || name == "-o" || name == "--quality" ||
                             name == "-Q" || name == "--speed" || name == "-s";
    if (takes_value && !has_value) {
      // A value-taking option as the last argument rejects the whole line.
      if (i + 1 >= args.size()) return std::nullopt;
      value = args[++i];
    }
    if (name == "--output" || name == "-o") {
      // A second --output is rejected instead of replacing the first.
      if (value.empty() || value == "-" || has_output) return std::nullopt;
      run.files.output = std::string(value);
      has_output = true;
    } else if (name == "--quality" || name == "-Q") {
      // "10-98" gives 10 and 98; "80", "98-10" and "10-101" are rejected.
      const std::size_t dash = value.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      const auto lo = SmallNumber(value.substr(0, dash), 0, 100);
      const auto hi = SmallNumber(value.substr(dash + 1), 0, 100);
      if (!lo || !hi || *lo > *hi) return std::nullopt;
      run.min_quality = *lo;
      run.max_quality = *hi;
    } else if (name == "--speed" || name == "-s") {
      const auto s = SmallNumber(value, 1, 11);
      if (!s) return std::nullopt;
      run.speed = *s;
    } else if ((name == "--force" || name == "-f") && !has_value) {
      force = true;
    } else if (((name == "--nofs" || name == "--ordered") && !has_value) ||
               (name == "--floyd" && has_value && value == "0")) {
      run.dither = false;
    } else if (name == "--floyd" && (!has_value || value == "1")) {
      run.dither = true;
    } else {
      return std::nullopt;
    }
  }
  // --force is required because the run overwrites the output.
  if (!force || !has_output || positional.size() != 1 || positional[0] == "-") return std::nullopt;
  run.files.input = std::string(positional[0]);
  return run;
}

}  // namespace core::pngquant
