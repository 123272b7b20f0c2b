/*
 * Turns the command-line words of shrink into CliOptions. ParseArgs walks the arguments, looks
 * each option up in kOptions by long or short name, gathers its value and hands it to Apply, which
 * validates it and writes the matching CliOptions field; a later occurrence of an option
 * overwrites an earlier one. After the walk, help and version requests return at once; otherwise
 * CheckCombination rejects clashes of mode and options, and a chosen preset is turned into a
 * quality. The first error stops parsing and becomes ParsedArgs::error.
 */
#include "cli/args.h"

#include <charconv>
#include <limits>
#include <optional>

#include "base/strfmt.h"
#include "cli/quality_presets.h"
#include "img/compress.h"

namespace core::cli {
namespace {

// Far above any sensible number of parallel encoders; a typo like -j 4000000
// would otherwise start that many threads.
constexpr std::uint64_t kMaxJobs = 1024;
// Pixels per side; the decoders refuse larger pictures anyway.
constexpr std::uint64_t kMaxDimension = 1u << 20;

// kOptional options take a value only after '='; kRequired ones also take the next argument.
enum class Arg { kNone, kRequired, kOptional };

struct OptionDef {
  std::string_view long_name;
  char short_name;  // 0: none
  Arg arg;
};

// Searched linearly by FindLong and FindShort; the first entry whose name matches is used.
constexpr OptionDef kOptions[] = {
    {"output", 'o', Arg::kRequired},    {"in-place", 0, Arg::kNone},
    {"restore", 0, Arg::kNone},         {"webp", 0, Arg::kOptional},
    {"target-size", 0, Arg::kRequired}, {"max-width", 0, Arg::kRequired},
    {"max-height", 0, Arg::kRequired},  {"quality", 0, Arg::kRequired},
    {"lossless", 0, Arg::kNone},        {"jobs", 'j', Arg::kRequired},
    {"dry-run", 'n', Arg::kNone},       {"json", 0, Arg::kNone},
    {"quiet", 'q', Arg::kNone},         {"cache-dir", 0, Arg::kRequired},
    {"tool-dir", 0, Arg::kRequired},    {"help", 'h', Arg::kNone},
    {"version", 'V', Arg::kNone},       {"metadata", 0, Arg::kRequired},
    {"no-keep-dates", 0, Arg::kNone},   {"preset", 0, Arg::kRequired},
};

// Returns null for a name not in kQualityPresets, so it serves both to validate --preset and to
// find its quality.
const QualityPreset* FindPreset(std::string_view name) {
  for (const QualityPreset& p : kQualityPresets) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// "visually-lossless, balanced or smallest"
std::string PresetNames() {
  std::string names;
  const std::size_t n = std::size(kQualityPresets);
  for (std::size_t i = 0; i < n; ++i) {
    // With three presets a, b, c: i=1 appends ", " and i=2 (the last) appends " or ", giving "a, b
    // or c".
    if (i > 0) names += i + 1 == n ? " or " : ", ";
    names += kQualityPresets[i].name;
  }
  return names;
}

const OptionDef* FindLong(std::string_view name) {
  for (const OptionDef& o : kOptions) {
    if (o.long_name == name) return &o;
  }
  return nullptr;
}

const OptionDef* FindShort(char c) {
  for (const OptionDef& o : kOptions) {
    if (o.short_name == c) return &o;
  }
  return nullptr;
}

// Accepts only plain decimal digits that fill the whole text: from_chars takes no sign or spaces,
// "12q" leaves characters unconsumed, and a value above 2^64-1 reports an error; each of these
// gives nullopt.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Applies one option with its value (empty and absent for flags).
std::string Apply(const OptionDef& def, std::optional<std::string_view> value, CliOptions& o,
                  ParsedArgs& out) {
  // Messages name the long form even when the short one was typed, e.g. -j0 is reported for
  // --jobs.
  const std::string name = "--" + std::string(def.long_name);
  // Bounds are inclusive, and `into` is written only when the value parses and lies in range. It
  // dereferences value, so it serves only options with a required value, which ParseArgs supplies
  // or else fails first.
  auto number = [&](std::uint64_t lo, std::uint64_t hi, std::uint64_t& into) -> std::string {
    auto v = ParseUnsigned(*value);
    if (!v || *v < lo || *v > hi) {
      return Sprintf("invalid value '%s' for %s: a whole number from %v to %v", *value, name, lo,
                     hi);
    }
    into = *v;
    return {};
  };
  const std::string_view n = def.long_name;
  if (n == "output") {
    // An empty value still arrives through "--output=" or an empty next argument, so it is refused
    // here.
    if (value->empty()) return "the output folder of -o must not be empty";
    o.output_dir = std::string(*value);
  } else if (n == "in-place") {
    o.in_place = true;
  } else if (n == "restore") {
    o.restore = true;
  } else if (n == "webp") {
    // An optional value comes only after '=': "--webp lossless" leaves lossless as a path, and
    // "--webp=" gives an empty value, which is neither lossy nor lossless and is refused.
    if (!value || *value == "lossy") {
      o.format = "webp_lossy";
    } else if (*value == "lossless") {
      o.format = "webp_lossless";
    } else {
      return Sprintf("invalid value '%s' for --webp: lossy or lossless", *value);
    }
  } else if (n == "target-size") {
    std::string_view v = *value;
    // A trailing '%' selects a share of each file's size, e.g. "50%" gives 50; 0% and 100% or more
    // are refused.
    if (!v.empty() && v.back() == '%') {
      auto p = ParseUnsigned(v.substr(0, v.size() - 1));
      if (!p || *p < 1 || *p > 99) {
        return Sprintf("invalid value '%s' for --target-size: a percentage from 1%% to 99%%", v);
      }
      // Setting one kind of target clears the other, so the last --target-size given decides which
      // kind applies.
      o.target_percent = static_cast<std::uint32_t>(*p);
      o.target_bytes = 0;
    } else {
      auto [bytes, err] = ParseByteSize(v);
      // A byte size of zero parses but is refused, so a byte target is stored only when it is at
      // least 1.
      if (err || bytes == 0) {
        return Sprintf(
            "invalid value '%s' for --target-size: bytes with an optional k, M or G (or kB, MB, "
            "GB), or a percentage such as 50%%",
            v);
      }
      o.target_bytes = bytes;
      o.target_percent = 0;
    }
  } else if (n == "max-width") {
    return number(1, kMaxDimension, o.max_width);
  } else if (n == "max-height") {
    return number(1, kMaxDimension, o.max_height);
  } else if (n == "quality") {
    std::uint64_t q = 0;
    // Numbers above 100 get the engine's message; 0, non-numbers and numbers too big for 64 bits
    // fall through to the generic range message, e.g. "101" gives "quality 101 is out of range"
    // but "0" gives "invalid value '0' for --quality".
    if (auto v = ParseUnsigned(*value); v && *v > 100) {
      // The engine's own words for a quality above the range.
      return Sprintf("quality %v is out of range: 1 to 100, or 0 for the default", *v);
    }
    if (std::string e = number(1, 100, q); !e.empty()) return e;
    o.quality = static_cast<std::uint32_t>(q);
  } else if (n == "preset") {
    // An empty name, as from "--preset=", matches no preset and is refused with the list of names.
    if (FindPreset(*value) == nullptr) {
      return Sprintf("invalid value '%s' for --preset: %s", *value, PresetNames());
    }
    o.preset = std::string(*value);
  } else if (n == "lossless") {
    o.lossless = true;
  } else if (n == "metadata") {
    if (*value != "default" && *value != "all" && *value != "private") {
      return Sprintf("invalid value '%s' for --metadata: default, all or private", *value);
    }
    // "default" is stored as the empty string, the same as giving no --metadata, so
    // CheckCombination does not count it as a compression option.
    o.metadata = *value == "default" ? "" : std::string(*value);
  } else if (n == "no-keep-dates") {
    o.keep_dates = false;
  } else if (n == "jobs") {
    std::uint64_t j = 0;
    if (std::string e = number(1, kMaxJobs, j); !e.empty()) return e;
    o.jobs = static_cast<std::size_t>(j);
  } else if (n == "dry-run") {
    o.dry_run = true;
  } else if (n == "json") {
    o.json = true;
  } else if (n == "quiet") {
    o.quiet = true;
  } else if (n == "cache-dir") {
    if (value->empty()) return "the folder of --cache-dir must not be empty";
    o.cache_dir = std::string(*value);
  } else if (n == "tool-dir") {
    if (value->empty()) return "the folder of --tool-dir must not be empty";
    o.tool_dir = std::string(*value);
  } else if (n == "help") {
    // Help wins over version in either order: it is set whatever came before, and a later
    // --version leaves it. Parsing still goes on, so an unknown option after -h is an error.
    out.outcome = ParsedArgs::Outcome::kHelp;
  } else if (n == "version") {
    if (out.outcome != ParsedArgs::Outcome::kHelp) out.outcome = ParsedArgs::Outcome::kVersion;
  }
  return {};
}

// The checks that need every option: the mode, and the combinations the engine refuses.
std::string CheckCombination(const CliOptions& o) {
  // Every engine option counts, including --no-keep-dates and a non-default --metadata; jobs,
  // dry-run, json, quiet and the cache and tool folders do not, so they stay allowed with
  // --restore.
  const bool compressing_option = !o.format.empty() || o.target_bytes != 0 ||
                                  o.target_percent != 0 || o.max_width != 0 || o.max_height != 0 ||
                                  o.quality != 0 || !o.preset.empty() || o.lossless ||
                                  !o.metadata.empty() || !o.keep_dates;
  if (o.restore) {
    if (!o.output_dir.empty() || o.in_place) {
      return "--restore cannot be combined with -o or --in-place";
    }
    if (compressing_option) return "--restore takes no compression options";
  } else {
    if (!o.output_dir.empty() && o.in_place) return "choose either -o DIR or --in-place, not both";
    if (o.output_dir.empty() && !o.in_place) {
      return "choose where the results go: -o DIR (a folder for the results) or --in-place "
             "(replace the originals, keeping backups)";
    }
  }
  // Checked after the mode, so an invocation lacking both a mode and paths is told about the mode
  // first.
  if (o.paths.empty()) return "no files or folders given";
  const bool target = o.target_bytes != 0 || o.target_percent != 0;
  if ((o.max_width != 0 || o.max_height != 0) && !target) {
    return "--max-width and --max-height need --target-size";
  }
  // The engine's own refusals, in its words.
  if (o.lossless && target) return "lossless cannot be combined with a target size";
  if (o.lossless && o.format == "webp_lossy") {
    return "lossless cannot be combined with the format webp_lossy";
  }
  // o.quality here comes only from --quality, because the preset becomes a quality after these
  // checks; so --quality=67 with --preset=smallest is refused even though that preset would send
  // 0.
  if (!o.preset.empty() && o.quality != 0) return "choose either --preset or --quality, not both";
  if (!o.preset.empty() && o.lossless) return "choose either --preset or --lossless, not both";
  return {};
}

}  // namespace

// Splits the text into its leading decimal digits and the rest, which must equal one suffix
// exactly, case included. E.g. "200kB" gives 200 and unit 1000, so 200000; "1.5M" stops at '.',
// leaving ".5M", which matches no suffix.
Result<std::uint64_t> ParseByteSize(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // No leading digits, as in "" or "k", leaves an empty number, which ParseUnsigned refuses.
  auto v = ParseUnsigned(text.substr(0, digits));
  if (!v) return {0, Error::New(Sprintf("not a size: '%s'", text))};
  const std::string_view suffix = text.substr(digits);
  std::uint64_t unit = 0;
  struct Suffix {
    std::string_view text;
    std::uint64_t unit;
  };
  static constexpr Suffix kSuffixes[] = {
      {"", 1},         {"B", 1},          {"k", 1024},       {"K", 1024},     {"M", 1u << 20},
      {"G", 1u << 30}, {"kB", 1000},      {"KB", 1000},      {"MB", 1000000}, {"GB", 1000000000},
      {"KiB", 1024},   {"MiB", 1u << 20}, {"GiB", 1u << 30},
  };
  for (const Suffix& s : kSuffixes) {
    if (s.text == suffix) unit = s.unit;
  }
  if (unit == 0) return {0, Error::New(Sprintf("not a size: '%s'", text))};
  // Dividing instead of multiplying avoids wrapping: "20000000000G" is 2e10 times 2^30, about
  // 2.1e19, above the 64-bit maximum of about 1.8e19, so it is refused.
  if (*v > std::numeric_limits<std::uint64_t>::max() / unit) {
    return {0, Error::New(Sprintf("size too large: '%s'", text))};
  }
  return {*v * unit, {}};
}

// On the first error it returns at once, with the options parsed so far left in the result.
ParsedArgs ParseArgs(const std::vector<std::string>& args) {
  ParsedArgs out;
  CliOptions& o = out.options;
  // Marks the result as an error and returns a copy of it, so each call site can write return
  // fail(...).
  auto fail = [&](std::string why) {
    out.outcome = ParsedArgs::Outcome::kError;
    out.error = std::move(why);
    return out;
  };
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Words after "--", words not starting with '-', and "-" alone are paths; a path may come
    // before, between or after options.
    if (options_end || a.size() < 2 || a[0] != '-') {
      o.paths.push_back(a);  // "-" alone is a path too
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    if (a[1] == '-') {
      // The name ends at the first '=', so "--cache-dir=/a=b" gives the value "/a=b"; without '=',
      // the name is the whole body.
      const std::string_view body = std::string_view(a).substr(2);
      const std::size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      const OptionDef* def = FindLong(name);
      if (def == nullptr) return fail(Sprintf("unrecognized option '--%s'", name));
      // Stays absent for flags and for --webp without '='; Apply reads an absent --webp value as
      // lossy.
      std::optional<std::string_view> value;
      if (eq != std::string_view::npos) {
        if (def->arg == Arg::kNone) {
          return fail(Sprintf("option '--%s' doesn't allow an argument", name));
        }
        value = body.substr(eq + 1);
      } else if (def->arg == Arg::kRequired) {
        if (i + 1 >= args.size()) return fail(Sprintf("option '--%s' requires an argument", name));
        value = args[++i];
      }
      if (std::string e = Apply(*def, value, o, out); !e.empty()) return fail(e);
      continue;
    }
    // One or more short options: "-nq", "-j4", "-o DIR".
    for (std::size_t k = 1; k < a.size(); ++k) {
      const OptionDef* def = FindShort(a[k]);
      if (def == nullptr) return fail(Sprintf("invalid option -- '%s'", std::string(1, a[k])));
      std::optional<std::string_view> value;
      // A value-taking letter consumes the rest of the word, else the next argument, and ends the
      // group: "-nj4" applies n, then j with "4", while "-jn" gives jobs the value "n", which
      // fails its number check.
      if (def->arg == Arg::kRequired) {
        if (k + 1 < a.size()) {
          value = std::string_view(a).substr(k + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return fail(Sprintf("option requires an argument -- '%s'", std::string(1, a[k])));
        }
        k = a.size();
      }
      if (std::string e = Apply(*def, value, o, out); !e.empty()) return fail(e);
    }
  }
  // Help and version return without the combination checks, so "--help" needs no paths or mode.
  if (out.outcome != ParsedArgs::Outcome::kRun) return out;
  if (std::string e = CheckCombination(o); !e.empty()) return fail(e);
  // A preset at the engine's default JPEG quality sends 0, so encoders of other formats keep their
  // own defaults; any other preset sends its quality.
  if (const QualityPreset* p = FindPreset(o.preset)) {
    // The default's preset asks for nothing: the engine's default is that quality.
    o.quality = p->quality == static_cast<std::uint32_t>(img::DefaultCjpegQuality) ? 0 : p->quality;
  }
  return out;
}

// Builds the preset lines from kQualityPresets: %-19s pads each name to 19 columns so that the
// word "quality" lines up, and the preset at the engine's default quality gets "; the default" on
// its second line.
std::string UsageText() {
  // The presets' lines come from their table, so that help and table never differ.
  std::string presets =
      "      --preset=NAME      a JPEG quality by what the eye sees (the median\n"
      "                           butteraugli distance measured on photographs):\n";
  for (const QualityPreset& p : kQualityPresets) {
    const bool is_default = p.quality == static_cast<std::uint32_t>(img::DefaultCjpegQuality);
    presets += Sprintf("                           %-19squality %v (distance %s)\n", p.name,
                       p.quality, p.distance);
    presets +=
        Sprintf("                             %s%s\n", p.sees, is_default ? "; the default" : "");
  }
  return std::string(R"(Usage: shrink [OPTION]... -o DIR PATH...
  or:  shrink [OPTION]... --in-place PATH...
  or:  shrink --restore [--cache-dir DIR] PATH...
Compress JPEG, PNG and GIF files, and folders of them (recursively, links not
followed), with the same engine as the desktop application.

Where the results go (one is required):
  -o, --output=DIR       write results into DIR, keeping each file's path
                           relative to the argument it came from
                           (shrink -o out photos/ gives out/photos/...)
      --in-place         replace the originals; each original is kept as a
                           backup in the cache folder, so --restore (or the
                           application's Restore) can put it back
      --restore          put back the originals of files compressed in place

Compression:
      --webp[=KIND]      convert to WebP; KIND is lossy (default) or lossless
      --target-size=SIZE aim at SIZE bytes per file (200k, 1M, 150kB) or at a
                           share of each file's size (50%); without
                           --max-width/--max-height the picture itself may be
                           made smaller (fewer pixels) to get there
      --max-width=N      with --target-size: fit each picture, as it is shown
      --max-height=N       (turned by its EXIF orientation), inside N pixels
                           wide and/or high, keeping its proportions; never
                           enlarged; then only the quality is lowered
)") + presets +
         R"(      --quality=N        quality from 1 to 100, instead of a preset
      --lossless         the result decodes to the same pixels
      --metadata=KEEP    default: EXIF and ICC profile, without XMP and the
                           EXIF thumbnail; all: every metadata segment and
                           chunk (XMP, comments, PNG text, tIME, pHYs, ...);
                           private: no GPS position, serial numbers, owner
                           names, XMP or PNG text (orientation and ICC
                           profile are always kept)
      --no-keep-dates    in place, results get the time they were written
                           (by default they keep the original's modification
                           time, by which photo managers sort)

Running:
  -j, --jobs=N           compress N files at once (default: processors - 1)
  -n, --dry-run          show what would be done; write nothing
      --json             one JSON object per file on standard output
  -q, --quiet            no progress and no summary; failures are still shown
      --cache-dir=DIR    backups and journal (default: ${XDG_CACHE_HOME:-~/.cache}/core)
      --tool-dir=DIR     the encoder tools (default: tools beside the executable)
  -h, --help             display this help and exit
  -V, --version          output version information and exit

A file whose result is not smaller than the original keeps the original. A file
already in an output folder is never replaced, unless it is an earlier result of
the same file written by shrink or the application.
Exit status: 0 if every file was compressed or kept because the result was not
smaller, 1 if any file failed or a folder or name could not be read, 2 for a
usage error, 130 (143) when interrupted by SIGINT (SIGTERM).
)";
}

std::string VersionText() { return "shrink 1.0\n"; }

}  // namespace core::cli
