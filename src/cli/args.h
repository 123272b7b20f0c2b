// The command line of the batch command `shrink`.
//
//   shrink [options] PATH...          compress files and folders
//   shrink --restore [options] PATH...
//
// GNU conventions: long options take their value after '=' or as the next
// argument (--jobs=4, --jobs 4); short ones after the letter or as the next
// argument (-j4, -j 4); flags without a value may be grouped (-nq). An option
// whose value is optional (--webp) takes one only after '='. Options and paths
// may come in any order; a lone "--" ends the options, so every later argument
// is a path (also one beginning with a dash).
//
// Combinations that the engine would refuse for every file (lossless with a
// target size or with lossy WebP, a quality out of range) are refused here,
// before anything is touched, with the engine's own words; so is a --preset
// together with --quality or --lossless.
//
// Thread safety: pure functions.
#ifndef CORE_CLI_ARGS_H_
#define CORE_CLI_ARGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace core::cli {

struct CliOptions {
  std::vector<std::string> paths;

  // Where results go: exactly one of these, unless restore is set.
  std::string output_dir;  // -o DIR
  bool in_place = false;   // --in-place
  bool restore = false;    // --restore

  // The engine's options.
  std::string format;                // "", "webp_lossy", "webp_lossless"
  std::uint64_t target_bytes = 0;    // --target-size 200k
  std::uint32_t target_percent = 0;  // --target-size 50%: of each file's own size
  std::uint64_t max_width = 0;       // --max-width, with --max-height and a target size
  std::uint64_t max_height = 0;
  std::uint32_t quality = 0;  // 1 to 100; 0: each encoder's default
  // --preset's name (cli/quality_presets.h); empty: none. Parsing sets `quality`
  // from it: the preset's quality, or 0 for the one at the default quality.
  std::string preset;
  bool lossless = false;
  std::string metadata;    // --metadata: "" (default), "all", "private"
  bool keep_dates = true;  // --no-keep-dates: in place, results get the time of writing

  std::size_t jobs = 0;  // 0: as many as the server runs
  bool dry_run = false;
  bool json = false;
  bool quiet = false;
  std::string cache_dir;  // empty: ${XDG_CACHE_HOME:-~/.cache}/core
  std::string tool_dir;   // empty: the tools folder beside the executable
};

struct ParsedArgs {
  enum class Outcome { kRun, kHelp, kVersion, kError };
  Outcome outcome = Outcome::kRun;
  CliOptions options;
  // One line without line end saying what is wrong; kError only.
  std::string error;
};

// Parses the arguments after the program's name.
ParsedArgs ParseArgs(const std::vector<std::string>& args);

// A size in bytes: digits with an optional suffix k/K (1024), M (1024^2),
// G (1024^3), or kB/KB, MB, GB (powers of 1000); "B" alone is bytes.
Result<std::uint64_t> ParseByteSize(std::string_view text);

// The text of --help and of --version, each ending with a line end.
std::string UsageText();
std::string VersionText();

}  // namespace core::cli

#endif  // CORE_CLI_ARGS_H_
