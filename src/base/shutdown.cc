#include "base/shutdown.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"

namespace core {

namespace {

Mutex g_mu;
std::vector<std::function<void()>> g_hooks GUARDED_BY(g_mu);
bool g_ran GUARDED_BY(g_mu) = false;

// The write end of the pipe that the signal handler wakes the shutdown thread with.
int g_wake = -1;

extern "C" void OnTerminate(int signo) {
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_wake, &byte, 1);  // async-signal-safe
  errno = saved;
}

}  // namespace

void AddShutdownHook(std::function<void()> hook) {
  MutexLock lock(g_mu);
  g_hooks.push_back(std::move(hook));
}

void RunShutdownHooks() {
  std::vector<std::function<void()>> hooks;
  {
    MutexLock lock(g_mu);
    if (g_ran) return;
    g_ran = true;
    hooks.swap(g_hooks);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

bool ShuttingDown() {
  MutexLock lock(g_mu);
  return g_ran;
}

void InstallSignalHandlers() {
  std::signal(SIGPIPE, SIG_IGN);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log::Errorf("cannot watch for SIGTERM: pipe: %v", errno);
    return;
  }
  g_wake = fds[1];
  std::thread([read_fd = fds[0]] {
    char signo = 0;
    for (;;) {
      ssize_t n = ::read(read_fd, &signo, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;  // the pipe failed: the process runs on without orderly shutdown
    }
    log::Infof("Shutting down (signal %v)", static_cast<int>(signo));
    RunShutdownHooks();
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();

  struct sigaction sa {};
  sa.sa_handler = OnTerminate;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace core
