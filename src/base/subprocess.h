// Starting external programs: the one place in the process that forks.
//
// A ProcessRunner starts a program from an argument vector (never through a
// shell), waits for it and hands back everything it printed. The real runner is
// what production code uses; tests may substitute their own ProcessRunner to
// record argument vectors or inject failures without touching the disk.
//
//   ProcessResult r = DefaultProcessRunner().Run("/opt/tools/gifsicle", {"-O5", in},
//                                                "/opt/tools", {.address_space = 4ull << 30});
//   if (r.start_error) ...        // could not start, or waiting failed
//   else if (r.exited && r.exit_status == 0) ...
//
// Thread safety: Run may be called from any number of threads at once; each call
// has its own process, pipes and buffers.
#ifndef CORE_BASE_SUBPROCESS_H_
#define CORE_BASE_SUBPROCESS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace core {

struct ProcessLimits {
  // Upper bound of the child's address space in bytes (RLIMIT_AS, set in the child
  // before exec); 0 leaves the inherited limit. A program that needs more sees its
  // allocations fail instead of exhausting the machine's memory.
  std::uint64_t address_space = 0;
};

struct ProcessResult {
  // Set when the program could not be started (missing, not executable, bad
  // working directory, no resources) or waiting for it failed. The fields below
  // then hold whatever was known or captured; the outcome is not meaningful.
  Error start_error;
  bool exited = false;  // ended by exit(); exit_status is valid
  int exit_status = 0;
  int term_signal = 0;  // ended by this signal when !exited
  std::string stdout_bytes;  // everything written to standard output
  std::string stderr_bytes;  // everything written to standard error
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Runs the program at `path` with `args` as its arguments (argv[0] is `path`
  // itself and is not part of `args`), in the working directory `workdir` (empty:
  // the caller's), with the caller's environment and /dev/null as standard input.
  // Blocks until the program has ended and both of its output streams are closed;
  // there is no time limit. Standard output and standard error are read
  // concurrently, so a program that floods either one never blocks.
  virtual ProcessResult Run(const std::string& path, const std::vector<std::string>& args,
                            const std::string& workdir, const ProcessLimits& limits) = 0;
};

// The runner that starts real processes (fork, setrlimit, chdir, execv). Never null,
// lives for the whole process.
ProcessRunner& DefaultProcessRunner();

// The text of a finished run's exit failure: "exit status N" for a non-zero exit,
// "signal: <name>" (the system's lower-cased signal text, e.g. "signal: killed")
// for a run ended by a signal, empty for exit status 0.
std::string ExitText(const ProcessResult& result);


}  // namespace core

#endif  // CORE_BASE_SUBPROCESS_H_
