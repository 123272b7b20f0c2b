// gifsicle (the name the GIF route starts): runs the system's gifsicle with
// exactly the arguments given and passes its standard output, standard error
// and exit status through. When the arguments ask for the lossy step, the
// lossy result is first checked against the input over every frame as a
// viewer shows them (gif_guard.h); one that visibly differs is replaced by the
// lossless optimisation (the same command without --lossy), and a line on
// standard error says why, with exit status 0.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/common/file_bytes.h"
#include "tools/gifsicle_mod/gif_guard.h"

namespace {

constexpr char kGifsicle[] = CORE_GIFSICLE_PATH;

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void Die(const core::Error& err) {
  std::fprintf(stderr, "gifsicle: %s\n", err.text().c_str());
  std::exit(1);
}

void WriteAll(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die(core::Error::FromErrno(errno, "write", "standard output"));
    done += static_cast<std::size_t>(n);
  }
}

struct Run {
  int status = 0;  // as waitpid gives it
  Bytes out;       // standard output, when captured
  Bytes err;       // standard error, when captured
};

// Runs gifsicle with args; standard output and standard error are captured
// when asked, else they are ours.
Run RunGifsicle(const std::vector<std::string>& args, bool capture_out, bool capture_err) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if ((capture_out && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (capture_err && pipe2(err_pipe, O_CLOEXEC) != 0)) {
    Die(core::Error::FromErrno(errno, "pipe"));
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kGifsicle));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) Die(core::Error::FromErrno(errno, "fork"));
  if (pid == 0) {
    if (capture_out) dup2(out_pipe[1], STDOUT_FILENO);
    if (capture_err) dup2(err_pipe[1], STDERR_FILENO);
    execv(kGifsicle, argv.data());
    std::fprintf(stderr, "gifsicle: %s\n",
                 core::Error::FromErrno(errno, "exec", kGifsicle).text().c_str());
    _exit(127);
  }
  Run run;
  std::vector<pollfd> fds;
  if (capture_out) {
    close(out_pipe[1]);
    fds.push_back({out_pipe[0], POLLIN, 0});
  }
  if (capture_err) {
    close(err_pipe[1]);
    fds.push_back({err_pipe[0], POLLIN, 0});
  }
  // Both pipes are drained together, so that a chatty run never blocks.
  std::uint8_t buffer[65536];
  while (!fds.empty()) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Die(core::Error::FromErrno(errno, "poll"));
    }
    for (std::size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        Bytes& into = capture_out && fds[i].fd == out_pipe[0] ? run.out : run.err;
        into.insert(into.end(), buffer, buffer + n);
        ++i;
        continue;
      }
      close(fds[i].fd);
      fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  while (waitpid(pid, &run.status, 0) < 0) {
    if (errno != EINTR) Die(core::Error::FromErrno(errno, "wait"));
  }
  return run;
}

// Ends this process the way the run ended: the same exit status, or the same
// signal.
[[noreturn]] void EndAs(int status) {
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    std::raise(WTERMSIG(status));
    std::exit(128 + WTERMSIG(status));
  }
  std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

bool Succeeded(const Run& run) { return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0; }

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> view(argv + 1, argv + argc);
  const core::gifguard::Plan plan = core::gifguard::MakePlan(view);
  const std::optional<Bytes> input =
      plan.check ? core::tools::ReadFileBytes(plan.input) : std::nullopt;
  if (!input) {
    // Nothing to check (or gifsicle will say why the input does not read).
    argv[0] = const_cast<char*>(kGifsicle);
    execv(kGifsicle, argv);
    Die(core::Error::FromErrno(errno, "exec", kGifsicle));
  }
  // An output that is the input itself is overwritten by the lossy run: the
  // lossless run then reads a copy of the input.
  const bool in_place = plan.output && SameFile(plan.input, *plan.output);

  const std::vector<std::string> args(view.begin(), view.end());
  const Run lossy = RunGifsicle(args, !plan.output, false);
  if (!Succeeded(lossy)) {
    WriteAll(STDOUT_FILENO, lossy.out);
    EndAs(lossy.status);
  }
  // Nothing written (a file without frames, say): nothing to check either.
  const std::optional<Bytes> result =
      plan.output ? core::tools::ReadFileBytes(*plan.output) : lossy.out;
  if (!result || result->empty()) {
    if (!plan.output) WriteAll(STDOUT_FILENO, lossy.out);
    return 0;
  }

  std::vector<std::string> lossless_args = plan.lossless_args;
  std::string copy;
  if (in_place) {
    copy = *plan.output + ".gifsicle-mod.in";
    if (core::Error e = core::tools::ReplaceFileBytes(copy, *input, ".gifsicle-mod.tmp"); e) Die(e);
    for (std::string& a : lossless_args)
      if (a == plan.input) a = copy;
  }
  std::optional<Run> lossless;
  auto run_lossless = [&] {
    if (!lossless) lossless = RunGifsicle(lossless_args, true, true);
    return Succeeded(*lossless);
  };
  // A resized result is compared with the lossless optimisation resized the
  // same way; when that cannot be made, the lossy result is not checked.
  std::optional<std::string> reason;
  if (!plan.resize) {
    reason = core::gifguard::DamageReason(*input, *result);
  } else if (run_lossless()) {
    reason = core::gifguard::DamageReason(lossless->out, *result);
  }
  if (reason && !run_lossless()) {
    if (!copy.empty()) std::remove(copy.c_str());
    // The lossy result is not given; the lossless run's failure is the answer.
    if (plan.output) std::remove(plan.output->c_str());
    WriteAll(STDERR_FILENO, lossless->err);
    EndAs(lossless->status);
  }
  if (!copy.empty()) std::remove(copy.c_str());
  if (!reason) {
    if (!plan.output) WriteAll(STDOUT_FILENO, *result);
    return 0;
  }
  if (plan.output) {
    if (core::Error e =
            core::tools::ReplaceFileBytes(*plan.output, lossless->out, ".gifsicle-mod.tmp");
        e)
      Die(e);
  } else {
    WriteAll(STDOUT_FILENO, lossless->out);
  }
  WriteAll(STDERR_FILENO, lossless->err);
  std::fprintf(stderr, "gifsicle: %s: lossy result not kept: %s; the lossless result is given\n",
               plan.input.c_str(), reason->c_str());
  return 0;
}
