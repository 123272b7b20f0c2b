#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "base/filepath.h"
#include "base/global.h"

extern char** environ;

namespace core {

namespace {

// Where the child failed before its program took over; sent to the parent
// through a close-on-exec pipe, which reads end-of-file once exec succeeds.
enum class ChildStage : int {
  kSetrlimit = 1,
  kChdir = 2,
  kExec = 3,
  kDup2 = 4,
  kSetpgid = 5,
  kParentDeath = 6,
  kCloseFds = 7,
};

// The descriptor the child keeps its failure report on while it closes the others.
constexpr int kChildReportFd = STDERR_FILENO + 1;
struct ChildFailure {
  int stage;
  int errnum;
};

// Owns one file descriptor; closes it on every path.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);  // close is not retried on EINTR on Linux: the fd is gone
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The child dup2()s its ends onto 0, 1 and 2; keeping every source above 2
// means no dup2 can overwrite a source that is still needed (possible when the
// parent runs with a closed standard stream).
Error KeepAboveStdio(Fd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Error::FromErrno(errno, "fcntl");
  fd.Reset(moved);
  return {};
}

Error MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  if (Error err = KeepAboveStdio(read_end)) return err;
  return KeepAboveStdio(write_end);
}

// Closes every descriptor from `first` on. close_range() first; kernels without
// it (before 5.9) get the same by closing each possible descriptor number.
bool CloseFrom(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return true;
  if (errno != ENOSYS && errno != EINVAL) return false;
  struct rlimit files {};
  rlim_t last = 1 << 16;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    last = std::min<rlim_t>(files.rlim_cur, rlim_t{1} << 20);
  }
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) ::close(static_cast<int>(fd));
  return true;
}

// Runs in the child of vfork(): it shares the parent's memory until exec, so it
// only makes system calls, writes nothing but its own locals, and never
// returns. Every signal is blocked when it starts (see SpawnChild).
[[noreturn]] void ChildMain(int stdin_fd, int stdout_fd, int stderr_fd, int report_fd,
                            const char* path, char* const* argv, const char* workdir,
                            bool set_limit, const struct rlimit& limit, pid_t parent) {
  ChildFailure failure{0, 0};
  // A handler of the parent must not run here, on the parent's memory: every
  // caught signal goes back to its default action before any is unblocked.
  // SIGPIPE too, which the tools expect, even where our parent ignored it.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
        (current.sa_handler != SIG_IGN || sig == SIGPIPE)) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  // The tool's own group, so that it is killed with every child it starts; and
  // the kernel kills it when the thread that started it is gone. That thread
  // may have died before the request was made: then the parent is no longer
  // the one we had, and the tool must not start at all.
  if (::setpgid(0, 0) != 0) {
    failure = {static_cast<int>(ChildStage::kSetpgid), errno};
  } else if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
    failure = {static_cast<int>(ChildStage::kParentDeath), errno};
  } else if (::getppid() != parent) {
    failure = {static_cast<int>(ChildStage::kParentDeath), ESRCH};
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (failure.stage != 0) {
    // Reported below.
  } else if (::dup2(stdin_fd, STDIN_FILENO) < 0 || ::dup2(stdout_fd, STDOUT_FILENO) < 0 ||
             ::dup2(stderr_fd, STDERR_FILENO) < 0 ||
             (report_fd != kChildReportFd && (::dup2(report_fd, kChildReportFd) < 0 ||
                                              ::fcntl(kChildReportFd, F_SETFD, FD_CLOEXEC) < 0))) {
    failure = {static_cast<int>(ChildStage::kDup2), errno};
  } else {
    report_fd = kChildReportFd;
    // Descriptors opened elsewhere in the process without O_CLOEXEC must not
    // leak into the tool: everything above the report pipe is closed.
    if (!CloseFrom(kChildReportFd + 1)) {
      failure = {static_cast<int>(ChildStage::kCloseFds), errno};
    } else if (set_limit && ::setrlimit(RLIMIT_AS, &limit) != 0) {
      failure = {static_cast<int>(ChildStage::kSetrlimit), errno};
    } else if (workdir[0] != '\0' && ::chdir(workdir) != 0) {
      failure = {static_cast<int>(ChildStage::kChdir), errno};
    } else {
      ::execve(path, argv, environ);
      failure = {static_cast<int>(ChildStage::kExec), errno};
    }
  }
  ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// Reads the child's failure report; false when exec succeeded (end of file).
bool ReadChildFailure(int fd, ChildFailure* failure) {
  char buf[sizeof(ChildFailure)];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != sizeof buf) return false;
  std::memcpy(failure, buf, sizeof buf);
  return true;
}

// Appends to a capture that keeps only its last `cap` bytes. Trimming waits
// until twice the cap has piled up, so each byte is moved a bounded number of times.
void AppendCapped(std::string& sink, const char* data, std::size_t n, std::size_t cap,
                  std::uint64_t& dropped) {
  if (n >= cap) {
    dropped += sink.size() + (n - cap);
    sink.assign(data + (n - cap), cap);
    return;
  }
  sink.append(data, n);
  if (sink.size() > 2 * cap || (cap < 64 * 1024 && sink.size() > cap)) {
    const std::size_t extra = sink.size() - cap;
    dropped += extra;
    sink.erase(0, extra);
  }
}

void TrimCapped(std::string& sink, std::size_t cap, std::uint64_t& dropped) {
  if (sink.size() <= cap) return;
  dropped += sink.size() - cap;
  sink.erase(0, sink.size() - cap);
}

// The process groups of the running tools, for KillAllTools.
struct ToolGroups {
  Mutex mu;
  std::unordered_set<pid_t> groups GUARDED_BY(mu);
  bool shutting_down GUARDED_BY(mu) = false;
};

ToolGroups& Groups() {
  static ToolGroups* groups = new ToolGroups;  // never destroyed: used at exit
  return *groups;
}

// Adds a started tool's group; false (and the group killed) when the process
// is shutting down.
bool AddGroup(pid_t pgid) {
  ToolGroups& g = Groups();
  MutexLock lock(g.mu);
  if (g.shutting_down) {
    ::kill(-pgid, SIGKILL);
    return false;
  }
  g.groups.insert(pgid);
  return true;
}

// Removed before the leader is reaped: the group id cannot belong to anybody
// else while it is in the set.
void RemoveGroup(pid_t pgid) {
  ToolGroups& g = Groups();
  MutexLock lock(g.mu);
  g.groups.erase(pgid);
}

bool ShuttingDown() {
  ToolGroups& g = Groups();
  MutexLock lock(g.mu);
  return g.shutting_down;
}

// Why a run was stopped from outside.
enum class StopReason { kNone, kTimedOut, kCancelled };

// Reads both pipes until both report end of file and (with a pidfd) the leader
// has ended, killing the tool's group when its deadline passes, and the rest of
// the group once its leader has ended (a tool's leftover child may hold the
// pipes open). The leader is never reaped here. Error only when poll or read
// fails for a reason other than EINTR.
Error DrainPipes(pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline,
                 bool has_deadline, const std::atomic<bool>& cancelled, Fd& out, Fd& err,
                 ProcessResult& result, const ProcessLimits& limits, StopReason* stop) {
  char buf[64 * 1024];
  Fd* fds[2] = {&out, &err};
  std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  std::uint64_t* dropped[2] = {&result.stdout_dropped, &result.stderr_dropped};
  const std::size_t caps[2] = {std::max<std::size_t>(limits.stdout_cap, 1),
                               std::max<std::size_t>(limits.stderr_cap, 1)};
  bool leader_gone = false;
  bool killed = false;
  while (out.get() >= 0 || err.get() >= 0 || (pidfd >= 0 && !leader_gone)) {
    struct pollfd pfd[3];
    nfds_t n = 0;
    int which[3];
    for (int i = 0; i < 2; ++i) {
      if (fds[i]->get() < 0) continue;
      pfd[n] = {fds[i]->get(), POLLIN, 0};
      which[n++] = i;
    }
    if (pidfd >= 0 && !leader_gone) {
      pfd[n] = {pidfd, POLLIN, 0};
      which[n++] = 2;
    }
    int timeout = -1;
    if (has_deadline && !killed) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    }
    int ready = ::poll(pfd, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "poll");
    }
    if (ready == 0 && !killed) {
      // The deadline passed.
      if (*stop == StopReason::kNone) *stop = StopReason::kTimedOut;
      ::kill(-pid, SIGKILL);
      killed = true;
      continue;
    }
    if (cancelled.load() && *stop == StopReason::kNone) *stop = StopReason::kCancelled;
    for (nfds_t k = 0; k < n; ++k) {
      if (pfd[k].revents == 0) continue;
      int i = which[k];
      if (i == 2) {
        // The leader has ended; whatever it left in its group goes too.
        leader_gone = true;
        ::kill(-pid, SIGKILL);
        continue;
      }
      ssize_t got = ::read(fds[i]->get(), buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Error::FromErrno(errno, "read");
      }
      if (got == 0) {
        fds[i]->Reset();
      } else {
        AppendCapped(*sinks[i], buf, static_cast<std::size_t>(got), caps[i], *dropped[i]);
      }
    }
  }
  for (int i = 0; i < 2; ++i) TrimCapped(*sinks[i], caps[i], *dropped[i]);
  return {};
}

Error WaitChild(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return Error::FromErrno(errno, "wait");
  }
  return {};
}

// Starts the child without copying the parent's page tables: vfork() suspends
// only the calling thread until the child has called exec (or failed), which
// costs a fraction of fork() in a large, many-threaded server. Signals stay
// blocked across it so that none is handled on the shared memory.
[[gnu::noinline]] pid_t SpawnChild(int stdin_fd, int stdout_fd, int stderr_fd, int report_fd,
                                   const char* path, char* const* argv, const char* workdir,
                                   bool set_limit, const struct rlimit& limit) {
  const pid_t parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) {
    ChildMain(stdin_fd, stdout_fd, stderr_fd, report_fd, path, argv, workdir, set_limit, limit,
              parent);
  }
  const int saved = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return pid;
}

// A started child: its process id (also its group's), the read ends of its
// output pipes, and, when it failed before exec, where and why.
struct Child {
  pid_t pid = -1;
  std::chrono::steady_clock::time_point started;
  Fd out, err;
  bool failed = false;
  ChildFailure failure{};
};

// Spawn: prepares everything the child touches before it starts (it may not
// allocate), starts it, and learns whether it reached exec. An error: nothing
// was started.
Error StartChild(const std::string& path, const std::vector<std::string>& args,
                 const std::string& workdir, const ProcessLimits& limits, Child& child) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  struct rlimit limit {};
  bool set_limit = limits.address_space > 0;
  if (set_limit) {
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return Error::FromErrno(errno, "getrlimit");
    // Never above the inherited hard limit: raising it would fail.
    rlim_t want = static_cast<rlim_t>(limits.address_space);
    if (limit.rlim_max != RLIM_INFINITY) want = std::min(want, limit.rlim_max);
    limit.rlim_cur = want;
    limit.rlim_max = want;
  }

  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devnull.get() < 0) return Error::FromErrno(errno, "open", "/dev/null");
  Fd out_w, err_w, rep_r, rep_w;
  if (Error e = KeepAboveStdio(devnull); e) return e;
  for (auto [r, w] : {std::pair{&child.out, &out_w}, {&child.err, &err_w}, {&rep_r, &rep_w}}) {
    if (Error e = MakePipe(*r, *w); e) return e;
  }

  if (ShuttingDown() || (limits.cancel != nullptr && limits.cancel->cancelled())) {
    return Error::New("cancelled", ErrorKind::kCancelled);
  }
  child.started = std::chrono::steady_clock::now();
  child.pid = SpawnChild(devnull.get(), out_w.get(), err_w.get(), rep_w.get(), path.c_str(),
                         argv.data(), workdir.c_str(), set_limit, limit);
  if (child.pid < 0) return Error::FromErrno(errno, "fork");
  devnull.Reset();
  out_w.Reset();
  err_w.Reset();
  rep_w.Reset();
  child.failed = ReadChildFailure(rep_r.get(), &child.failure);
  return {};
}

// How the supervision of a child ended, before its exit status is read.
struct Supervised {
  StopReason stop = StopReason::kNone;
  Error drain_err;
};

// Supervise: reads the child's output into result until the child and its
// output end, its time limit passes or the run is cancelled; nothing of its
// group outlives this. The leader is left unreaped, so that until then its
// group id cannot be taken by another process.
Supervised SuperviseChild(Child& child, const ProcessLimits& limits, ProcessResult& result) {
  const pid_t pid = child.pid;
  std::atomic<bool> cancelled{false};
  Supervised end;
  const bool registered = AddGroup(pid);
  int cancel_handle = -1;
  if (limits.cancel != nullptr) {
    cancel_handle = limits.cancel->Register([pid, &cancelled] {
      cancelled.store(true);
      ::kill(-pid, SIGKILL);
    });
  }
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // -1 on old kernels
  const bool has_deadline = limits.time_limit.count() > 0;
  end.drain_err = DrainPipes(pid, pidfd.get(), child.started + limits.time_limit, has_deadline,
                             cancelled, child.out, child.err, result, limits, &end.stop);
  if (limits.cancel != nullptr) limits.cancel->Unregister(cancel_handle);
  if (cancelled.load() && end.stop == StopReason::kNone) end.stop = StopReason::kCancelled;
  if (end.drain_err) {
    ::kill(-pid, SIGKILL);  // nobody reads its output any more
  } else if (pidfd.get() < 0) {
    // Without a pidfd: wait for the leader's end without reaping it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
  }
  // The leader has ended (it is not reaped yet, so its group id is still
  // ours): nothing of its group may outlive the run.
  ::kill(-pid, SIGKILL);
  if (registered) RemoveGroup(pid);
  if (!registered && end.stop == StopReason::kNone) end.stop = StopReason::kCancelled;
  return end;
}

// The error of a child that failed before exec, named for the step that failed.
Error ChildStartError(const ChildFailure& failure, const std::string& path,
                      const std::string& workdir) {
  switch (static_cast<ChildStage>(failure.stage)) {
    case ChildStage::kSetrlimit:
      return Error::FromErrno(failure.errnum, "setrlimit");
    case ChildStage::kChdir:
      return Error::FromErrno(failure.errnum, "chdir", workdir);
    case ChildStage::kExec:
      return Error::FromErrno(failure.errnum, "exec", path);
    case ChildStage::kDup2:
      return Error::FromErrno(failure.errnum, "dup2");
    case ChildStage::kSetpgid:
      return Error::FromErrno(failure.errnum, "setpgid");
    case ChildStage::kParentDeath:
      return Error::FromErrno(failure.errnum, "prctl");
    case ChildStage::kCloseFds:
      return Error::FromErrno(failure.errnum, "close_range");
    default:
      return Error::New("start " + path + ": unknown failure in the child");
  }
}

// Classify: what the end of a reaped child means for the caller: a start
// error, a time-out or a cancellation, a failure to read or reap it, or its
// exit status or signal.
void ClassifyEnd(const Child& child, const Supervised& end, const Error& wait_err, int status,
                 const std::string& path, const std::string& workdir, const ProcessLimits& limits,
                 ProcessResult& result) {
  if (child.failed) {
    result.start_error = ChildStartError(child.failure, path, workdir);
    return;
  }
  if (end.stop == StopReason::kTimedOut) {
    const auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(limits.time_limit);
    char text[64];
    std::snprintf(text, sizeof text, "timed out after %gs", secs.count());
    result.start_error = Error::New(text, ErrorKind::kTimedOut);
    return;
  }
  if (end.stop == StopReason::kCancelled) {
    result.start_error = Error::New("cancelled", ErrorKind::kCancelled);
    return;
  }
  if (end.drain_err) {
    result.start_error = end.drain_err;
    return;
  }
  if (wait_err) {
    result.start_error = wait_err;
    return;
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
}

class RealProcessRunner final : public ProcessRunner {
 public:
  ProcessResult Run(const std::string& path, const std::vector<std::string>& args,
                    const std::string& workdir, const ProcessLimits& limits) override {
    ProcessResult result;
    Child child;
    if (Error e = StartChild(path, args, workdir, limits, child); e) {
      result.start_error = e;
      return result;
    }
    // From here until the leader is reaped, the group id is ours to kill.
    Supervised end;
    if (!child.failed) end = SuperviseChild(child, limits, result);
    child.out.Reset();
    child.err.Reset();
    int status = 0;
    Error wait_err = WaitChild(child.pid, &status);
    if (end.stop == StopReason::kNone && !child.failed && ShuttingDown() && WIFSIGNALED(status) &&
        WTERMSIG(status) == SIGKILL) {
      end.stop = StopReason::kCancelled;  // killed by KillAllTools
    }
    ClassifyEnd(child, end, wait_err, status, path, workdir, limits, result);
    return result;
  }
};

}  // namespace

void CancelToken::Cancel() {
  MutexLock lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  for (auto& [handle, fn] : callbacks_) fn();
}

bool CancelToken::cancelled() const {
  MutexLock lock(mu_);
  return cancelled_;
}

int CancelToken::Register(std::function<void()> fn) {
  MutexLock lock(mu_);
  const int handle = next_++;
  if (cancelled_) {
    fn();
  } else {
    callbacks_.emplace(handle, std::move(fn));
  }
  return handle;
}

void CancelToken::Unregister(int handle) {
  MutexLock lock(mu_);
  callbacks_.erase(handle);
}

void KillAllTools() {
  ToolGroups& g = Groups();
  MutexLock lock(g.mu);
  g.shutting_down = true;
  for (pid_t pgid : g.groups) ::kill(-pgid, SIGKILL);
}

ProcessRunner& DefaultProcessRunner() {
  static RealProcessRunner* runner = new RealProcessRunner;  // never destroyed
  return *runner;
}

std::string ExitText(const ProcessResult& result) {
  if (result.exited) {
    return result.exit_status == 0 ? std::string()
                                   : "exit status " + std::to_string(result.exit_status);
  }
  const char* descr = ::sigdescr_np(result.term_signal);
  std::string name = descr ? descr : "signal " + std::to_string(result.term_signal);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + name;
}

}  // namespace core
