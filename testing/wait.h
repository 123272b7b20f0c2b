// Waiting in tests for a state that another thread brings about.
#ifndef CORE_TESTING_WAIT_H_
#define CORE_TESTING_WAIT_H_

#include <chrono>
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

}  // namespace core::testing

#endif  // CORE_TESTING_WAIT_H_
