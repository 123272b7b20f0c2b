#include "base/shutdown.h"

#include <pthread.h>
#include <signal.h>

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

  // SIGTERM and SIGINT are blocked here and, inherited, in every thread started
  // afterwards, and taken synchronously by one thread with sigwait. No other
  // thread is ever interrupted, and the end does not depend on the thread that
  // the kernel picks getting back to user code: a thread blocked in accept() may
  // not (a handler can be held back until the call returns, as the thread
  // sanitizer's runtime does). Started tools get an empty mask (base/subprocess.cc).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    log::Errorf("cannot watch for SIGTERM: pthread_sigmask: %v", rc);
    return;
  }
  std::thread([set] {
    int signo = 0;
    if (::sigwait(&set, &signo) != 0) return;  // the process runs on without orderly shutdown
    log::Infof("Shutting down (signal %v)", signo);
    RunShutdownHooks();
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

}  // namespace core
