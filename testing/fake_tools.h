// Fake tools for tests of code that runs external programs: shell scripts that
// record how they were called and then do what the test says.
#ifndef CORE_TESTING_FAKE_TOOLS_H_
#define CORE_TESTING_FAKE_TOOLS_H_

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace core::testing {

using Argv = std::vector<std::string>;

// Writes the executable script dir/name, which appends one line to the file
// dir/calls (its name and its arguments, separated by tabs) and then runs
// body. Returns the script's path; throws std::runtime_error when it cannot
// be made executable.
inline std::string WriteRecordingTool(const TempDir& dir, const std::string& name,
                                      const std::string& body) {
  std::string path = dir.WriteFile(
      name,
      "#!/bin/sh\n"
      "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; }"
      " >> \"${0%/*}/calls\"\n" +
          body + "\n");
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("chmod " + path);
  return path;
}

// Writes dir/name as a recording tool that starts a child in its process
// group, publishes both pids as "<tool> <child>" in dir/pids, and then blocks
// with the child until the FIFO dir/gate (made here) is opened for writing;
// it exits with status 1. Returns the gate's path.
inline std::string WriteBlockingTool(const TempDir& dir, const std::string& name) {
  std::string gate = dir.Join("gate");
  if (::mkfifo(gate.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + gate);
  WriteRecordingTool(dir, name,
                     "d=${0%/*}\n"
                     "cat \"$d/gate\" >/dev/null &\n"
                     "echo \"$$ $!\" > \"$d/pids.new\" && mv \"$d/pids.new\" \"$d/pids\"\n"
                     "wait\n"
                     "exit 1");
  return gate;
}

// Waits for a blocking tool in dir to publish its pids and takes the file away,
// so that the next run publishes afresh. Returns {tool, child}; none when no
// tool ever started.
inline std::vector<pid_t> TakeBlockingToolPids(const TempDir& dir) {
  const std::string file = dir.Join("pids");
  if (!WaitUntil([&] { return ::access(file.c_str(), F_OK) == 0; })) return {};
  std::istringstream in(ReadFileOrDie(file));
  pid_t tool = 0, child = 0;
  in >> tool >> child;
  ::unlink(file.c_str());
  return {tool, child};
}

// The runs recorded in dir/calls, each as {name, args...}, oldest first; none
// when no recording tool ran.
inline std::vector<Argv> RecordedCalls(const TempDir& dir) {
  std::vector<Argv> calls;
  const std::string path = dir.Join("calls");
  if (::access(path.c_str(), F_OK) != 0) return calls;
  const std::string text = ReadFileOrDie(path);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    Argv argv;
    for (std::size_t p = 0;;) {
      std::size_t tab = line.find('\t', p);
      argv.push_back(line.substr(p, tab - p));
      if (tab == std::string::npos) break;
      p = tab + 1;
    }
    calls.push_back(argv);
  }
  return calls;
}

// Forgets the runs recorded so far.
inline void ForgetCalls(const TempDir& dir) { ::unlink(dir.Join("calls").c_str()); }

}  // namespace core::testing

#endif  // CORE_TESTING_FAKE_TOOLS_H_
