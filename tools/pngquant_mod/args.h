// Where pngquant reads and writes, read off its command line the way pngquant
// itself does, so that the wrapper can find the files to mend after a run.
#ifndef CORE_TOOLS_PNGQUANT_MOD_ARGS_H_
#define CORE_TOOLS_PNGQUANT_MOD_ARGS_H_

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

}  // namespace core::pngquant

#endif  // CORE_TOOLS_PNGQUANT_MOD_ARGS_H_
