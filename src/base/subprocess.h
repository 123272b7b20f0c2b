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
// Every run is bounded: it has a wall-time limit, it can be cancelled through a
// CancelToken, and KillAllTools() ends every running one (the shutdown path).
// A tool runs in a process group of its own and is always killed together with
// the children it started. It also receives SIGKILL from the kernel when the
// thread that started it ends, so no tool outlives a killed server.
//
// Thread safety: Run may be called from any number of threads at once; each call
// has its own process, pipes and buffers.
#ifndef CORE_BASE_SUBPROCESS_H_
#define CORE_BASE_SUBPROCESS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace core {

// Lets one thread stop work that another thread is doing. Cancel() may be called
// from any thread, any number of times; the callbacks registered until then run
// once, on the cancelling thread, and every later registration runs at once.
//
// Thread safety: all members may be called concurrently. Callbacks run under the
// token's lock: they must be short and must not call back into the token.
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void Cancel() EXCLUDES(mu_);
  bool cancelled() const EXCLUDES(mu_);

  // Runs `fn` on Cancel(), or at once when cancelled already. Returns a handle for
  // Unregister; after Unregister returns, `fn` is not running and never runs.
  int Register(std::function<void()> fn) EXCLUDES(mu_);
  void Unregister(int handle) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  int next_ GUARDED_BY(mu_) = 0;
  std::map<int, std::function<void()>> callbacks_ GUARDED_BY(mu_);
};

// Captured standard error beyond this many bytes is dropped from the front: a
// tool's report is read for its last lines, and a tool stuck printing the same
// warning must not fill the server's memory.
inline constexpr std::size_t kDefaultStderrCap = 64 * 1024;
// Standard output carries whole images (the JPEG and GIF encoders print their
// result); far beyond any real result, a run that prints more is cut off.
inline constexpr std::size_t kDefaultStdoutCap = std::size_t{1} << 30;

struct ProcessLimits {
  // Upper bound of the child's address space in bytes (RLIMIT_AS, set in the child
  // before exec); 0 leaves the inherited limit. A program that needs more sees its
  // allocations fail instead of exhausting the machine's memory.
  std::uint64_t address_space = 0;
  // Wall time after which the tool and its whole process group are killed; zero
  // means no limit. The run then reports an error of kind kTimedOut.
  std::chrono::milliseconds time_limit{0};
  // When cancelled, the tool and its process group are killed and the run reports
  // an error of kind kCancelled. Must outlive the run.
  CancelToken* cancel = nullptr;
  // Bytes of each output stream kept; the tail is kept, earlier bytes are dropped
  // (ProcessResult says how many).
  std::size_t stdout_cap = kDefaultStdoutCap;
  std::size_t stderr_cap = kDefaultStderrCap;
};

struct ProcessResult {
  // Set when the program could not be started (missing, not executable, bad
  // working directory, no resources), waiting for it failed, or it was stopped:
  // kind kTimedOut when it ran past its time limit, kCancelled when its token was
  // cancelled or KillAllTools() ran. The fields below then hold whatever was
  // known or captured; the outcome is not meaningful.
  Error start_error;
  bool exited = false;  // ended by exit(); exit_status is valid
  int exit_status = 0;
  int term_signal = 0;               // ended by this signal when !exited
  std::string stdout_bytes;          // standard output (its last stdout_cap bytes)
  std::string stderr_bytes;          // standard error (its last stderr_cap bytes)
  std::uint64_t stdout_dropped = 0;  // bytes dropped from the front of stdout_bytes
  std::uint64_t stderr_dropped = 0;  // bytes dropped from the front of stderr_bytes
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Runs the program at `path` with `args` as its arguments (argv[0] is `path`
  // itself and is not part of `args`), in the working directory `workdir` (empty:
  // the caller's), with the caller's environment and /dev/null as standard input.
  // Blocks until the program has ended and both of its output streams are closed,
  // or until it has been killed (time limit, cancel, KillAllTools). When the
  // program ends, whatever it left running in its process group is killed.
  // Standard output and standard error are read concurrently, so a program that
  // floods either one never blocks.
  virtual ProcessResult Run(const std::string& path, const std::vector<std::string>& args,
                            const std::string& workdir, const ProcessLimits& limits) = 0;
};

// The runner that starts real processes (vfork, setpgid, parent-death signal,
// setrlimit, chdir, execve). Never null, lives for the whole process.
ProcessRunner& DefaultProcessRunner();

// Kills the process group of every tool that the real runner is running, and
// makes every later run fail at once with kind kCancelled. For the end of the
// process (SIGTERM): call it from an ordinary thread, not a signal handler.
void KillAllTools();

// The text of a finished run's exit failure: "exit status N" for a non-zero exit,
// "signal: <name>" (the system's lower-cased signal text, e.g. "signal: killed")
// for a run ended by a signal, empty for exit status 0.
std::string ExitText(const ProcessResult& result);

}  // namespace core

#endif  // CORE_BASE_SUBPROCESS_H_
