// Where pngquant reads and writes, read off its command line the way pngquant
// itself does, so that the wrapper can find the files to mend after a run.
#ifndef CORE_TOOLS_PNGQUANT_MOD_ARGS_H_
#define CORE_TOOLS_PNGQUANT_MOD_ARGS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::pngquant {

struct FilePair {
  std::string input;
  std::string output;
};

// The input and output file of every image the arguments name. Standard input
// ("-") and standard output ("--output -" or "-o -") are left out: nothing on
// disk can be mended there. Options pngquant does not know are skipped like
// flags; pngquant itself rejects them.
std::vector<FilePair> FindFiles(std::span<const std::string_view> args);

// A command line that quantises one file into one other, overwriting it: the
// way the PNG route calls the tool. Only these options are taken: --output/-o
// (not "-"), --quality/-Q as MIN-MAX, --force/-f (required), --speed/-s,
// --nofs, --ordered and --floyd=0|1. Any other option, a colour count, several
// inputs or standard input make it nullopt: such command lines go to pngquant.
struct DirectRun {
  FilePair files;
  int min_quality = 0;
  int max_quality = 100;
  int speed = 4;
  bool dither = true;
};
std::optional<DirectRun> ParseDirectRun(std::span<const std::string_view> args);

}  // namespace core::pngquant

#endif  // CORE_TOOLS_PNGQUANT_MOD_ARGS_H_
