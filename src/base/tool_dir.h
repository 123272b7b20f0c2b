// Where the external encoder tools live: the tool directory, which the encoder
// adapters start their programs from and run them in.
//
// Thread safety: ResolveToolDir is pure; ToolDir reads global::BinDir, which is
// set once at start-up.
#ifndef CORE_BASE_TOOL_DIR_H_
#define CORE_BASE_TOOL_DIR_H_

#include <string>
#include <string_view>

namespace core {

// The directory of the external encoder tools, absolute and cleaned:
//   - `bin_dir` empty: the "tools" directory beside the running executable;
//   - `bin_dir` relative: resolved against `cwd`, so that a tool's path and its
//     working directory name the same place;
//   - `bin_dir` absolute: as given (cleaned).
// Pure; ToolDir() fills in the live values.
std::string ResolveToolDir(std::string_view bin_dir, std::string_view exe_path,
                           std::string_view cwd);

// ResolveToolDir with bin_dir, /proc/self/exe and the current working directory.
std::string ToolDirFor(std::string_view bin_dir);

// ResolveToolDir with global::BinDir, /proc/self/exe and the current working
// directory. When those cannot be read, the result stays relative (to the
// working directory the tool is then started from).
std::string ToolDir();

}  // namespace core

#endif  // CORE_BASE_TOOL_DIR_H_
