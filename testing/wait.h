// Waiting in tests for a state that another thread brings about.
#ifndef CORE_TESTING_WAIT_H_
#define CORE_TESTING_WAIT_H_

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace core::testing {

// Looks at `holds` until it returns true and returns true then. The limit only
// ends a test that hangs (false): no test relies on how long anything takes.
template <typename Predicate>
bool WaitUntil(Predicate holds, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True once process `pid` has ended: gone, or a zombie that runs no more.
inline bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits for process `pid` to end (the event is its end; the limit only ends a
// test that hangs).
inline bool WaitProcessGone(pid_t pid) {
  return WaitUntil([pid] { return ProcessEnded(pid); });
}

}  // namespace core::testing

#endif  // CORE_TESTING_WAIT_H_
