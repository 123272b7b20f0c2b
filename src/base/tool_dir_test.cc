/*
 * Checks ResolveToolDir against a table of fixed inputs, and ToolDir against the live executable
 * path and working directory while temporarily swapping global::BinDir.
 */
#include "base/tool_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "base/filepath.h"
#include "base/global.h"

namespace core {
namespace {

TEST(ToolDirTest, Resolution) {
  struct Case {
    std::string bin_dir, exe, cwd, want;
  } cases[] = {
      {"", "/opt/app/core", "/home/u", "/opt/app/tools"},
      {"", "/core", "/home/u", "/tools"},
      {"/usr/lib/enc/", "/opt/app/core", "/home/u", "/usr/lib/enc"},
      {"bin", "/opt/app/core", "/home/u", "/home/u/bin"},
      {"./bin/../tools", "/opt/app/core", "/home/u", "/home/u/tools"},
      {"../t", "/opt/app/core", "/home/u", "/home/t"},
      {"bin", "/opt/app/core", "", "bin"},  // working directory unknown: stays relative
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveToolDir(c.bin_dir, c.exe, c.cwd), c.want) << c.bin_dir << " " << c.exe;
  }
}

TEST(ToolDirTest, LiveValues) {
  // The global is saved first and put back at the end, so later tests see the value they started
  // with.
  std::string saved = global::BinDir;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string exe_path(exe, static_cast<std::size_t>(n));
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);

  global::BinDir = "";
  // The executable's directory is everything before its last slash, e.g. /opt/app/core gives
  // /opt/app/tools.
  EXPECT_EQ(ToolDir(), exe_path.substr(0, exe_path.rfind('/')) + "/tools");
  global::BinDir = "rel/dir";
  // A relative BinDir is joined to the real working directory, not to the executable's directory.
  EXPECT_EQ(ToolDir(), filepath::Join(cwd, "rel/dir"));
  global::BinDir = "/abs/dir/";
  EXPECT_EQ(ToolDir(), "/abs/dir");
  global::BinDir = saved;
}

}  // namespace
}  // namespace core
