#include "base/subprocess.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/filepath.h"
#include "base/global.h"

extern char** environ;

namespace core {

namespace {

// Where the child failed before its program took over; sent to the parent
// through a close-on-exec pipe, which reads end-of-file once exec succeeds.
enum class ChildStage : int { kSetrlimit = 1, kChdir = 2, kExec = 3 };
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

// Runs in the child of vfork(): it shares the parent's memory until exec, so it
// only makes system calls, writes nothing but its own locals, and never
// returns. Every signal is blocked when it starts (see SpawnChild).
[[noreturn]] void ChildMain(int stdin_fd, int stdout_fd, int stderr_fd, int report_fd,
                            const char* path, char* const* argv, const char* workdir,
                            bool set_limit, const struct rlimit& limit) {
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
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::dup2(stdin_fd, STDIN_FILENO) < 0 || ::dup2(stdout_fd, STDOUT_FILENO) < 0 ||
      ::dup2(stderr_fd, STDERR_FILENO) < 0) {
    failure = {static_cast<int>(ChildStage::kExec), errno};
  } else {
    // Descriptors opened elsewhere in the process without O_CLOEXEC must not
    // leak into the tool. Failure (old kernel) leaves the O_CLOEXEC ones safe.
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    if (set_limit && ::setrlimit(RLIMIT_AS, &limit) != 0) {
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

// Reads both pipes until both report end of file. Error only when poll or read
// fails for a reason other than EINTR.
Error DrainPipes(Fd& out, Fd& err, std::string* out_bytes, std::string* err_bytes) {
  char buf[64 * 1024];
  Fd* fds[2] = {&out, &err};
  std::string* sinks[2] = {out_bytes, err_bytes};
  while (out.get() >= 0 || err.get() >= 0) {
    struct pollfd pfd[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i]->get() < 0) continue;
      pfd[n] = {fds[i]->get(), POLLIN, 0};
      which[n++] = i;
    }
    int ready = ::poll(pfd, n, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "poll");
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (pfd[k].revents == 0) continue;
      int i = which[k];
      ssize_t got = ::read(fds[i]->get(), buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Error::FromErrno(errno, "read");
      }
      if (got == 0) {
        fds[i]->Reset();
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      }
    }
  }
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
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) ChildMain(stdin_fd, stdout_fd, stderr_fd, report_fd, path, argv, workdir, set_limit, limit);
  const int saved = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return pid;
}

class RealProcessRunner final : public ProcessRunner {
 public:
  ProcessResult Run(const std::string& path, const std::vector<std::string>& args,
                    const std::string& workdir, const ProcessLimits& limits) override {
    ProcessResult result;
    // Everything the child touches is prepared before it starts: it may not allocate.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    struct rlimit limit {};
    bool set_limit = limits.address_space > 0;
    if (set_limit) {
      if (::getrlimit(RLIMIT_AS, &limit) != 0) {
        result.start_error = Error::FromErrno(errno, "getrlimit");
        return result;
      }
      // Never above the inherited hard limit: raising it would fail.
      rlim_t want = static_cast<rlim_t>(limits.address_space);
      if (limit.rlim_max != RLIM_INFINITY) want = std::min(want, limit.rlim_max);
      limit.rlim_cur = want;
      limit.rlim_max = want;
    }

    Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (devnull.get() < 0) {
      result.start_error = Error::FromErrno(errno, "open", "/dev/null");
      return result;
    }
    Fd out_r, out_w, err_r, err_w, rep_r, rep_w;
    if (Error e = KeepAboveStdio(devnull); e) {
      result.start_error = e;
      return result;
    }
    for (auto [r, w] : {std::pair{&out_r, &out_w}, {&err_r, &err_w}, {&rep_r, &rep_w}}) {
      if (Error e = MakePipe(*r, *w); e) {
        result.start_error = e;
        return result;
      }
    }

    pid_t pid = SpawnChild(devnull.get(), out_w.get(), err_w.get(), rep_w.get(), path.c_str(),
                           argv.data(), workdir.c_str(), set_limit, limit);
    if (pid < 0) {
      result.start_error = Error::FromErrno(errno, "fork");
      return result;
    }
    devnull.Reset();
    out_w.Reset();
    err_w.Reset();
    rep_w.Reset();

    ChildFailure failure{};
    bool child_failed = ReadChildFailure(rep_r.get(), &failure);
    rep_r.Reset();

    Error drain_err;
    if (!child_failed) drain_err = DrainPipes(out_r, err_r, &result.stdout_bytes,
                                              &result.stderr_bytes);
    out_r.Reset();
    err_r.Reset();
    int status = 0;
    Error wait_err = WaitChild(pid, &status);

    if (child_failed) {
      switch (static_cast<ChildStage>(failure.stage)) {
        case ChildStage::kSetrlimit:
          result.start_error = Error::FromErrno(failure.errnum, "setrlimit");
          break;
        case ChildStage::kChdir:
          result.start_error = Error::FromErrno(failure.errnum, "chdir", workdir);
          break;
        case ChildStage::kExec:
          result.start_error = Error::FromErrno(failure.errnum, "exec", path);
          break;
      }
      return result;
    }
    if (drain_err) {
      result.start_error = drain_err;
      return result;
    }
    if (wait_err) {
      result.start_error = wait_err;
      return result;
    }
    if (WIFEXITED(status)) {
      result.exited = true;
      result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.term_signal = WTERMSIG(status);
    }
    return result;
  }
};

}  // namespace

ProcessRunner& DefaultProcessRunner() {
  static RealProcessRunner* runner = new RealProcessRunner;  // never destroyed
  return *runner;
}

std::string ExitText(const ProcessResult& result) {
  if (result.exited) {
    return result.exit_status == 0 ? std::string() : "exit status " + std::to_string(result.exit_status);
  }
  const char* descr = ::sigdescr_np(result.term_signal);
  std::string name = descr ? descr : "signal " + std::to_string(result.term_signal);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + name;
}

}  // namespace core
