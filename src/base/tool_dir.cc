/*
 * Works out the encoder tool directory: ToolDirFor reads the executable's path (only when bin_dir
 * is empty) and the working directory, then ResolveToolDir does the path arithmetic alone, so
 * tests can feed it made-up values.
 */
#include "base/tool_dir.h"

#include <limits.h>
#include <unistd.h>

#include <cstddef>

#include "base/filepath.h"
#include "base/global.h"

namespace core {

std::string ResolveToolDir(std::string_view bin_dir, std::string_view exe_path,
                           std::string_view cwd) {
  std::string dir =
      bin_dir.empty() ? filepath::Join(filepath::Dir(exe_path), "tools") : filepath::Clean(bin_dir);
  if (dir.front() != '/' && !cwd.empty()) dir = filepath::Join(cwd, dir);
  return dir;
}

std::string ToolDir() { return ToolDirFor(global::BinDir); }

std::string ToolDirFor(std::string_view bin_dir) {
  std::string exe;
  if (bin_dir.empty()) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink writes no terminating NUL, and a length equal to the buffer may be truncated, so
    // only a shorter result is used.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf)
      exe.assign(buf, static_cast<std::size_t>(n));
  }
  std::string cwd;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) cwd = buf;
  return ResolveToolDir(bin_dir, exe, cwd);
}

}  // namespace core
