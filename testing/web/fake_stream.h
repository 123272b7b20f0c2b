// Test support: a StreamSink that records the typed messages of one server
// stream, for handler tests without a connection.
//
// The test says when the client leaves (Leave). Waits on the stream are real
// waits by default; with a fake clock they end only when the test lets a
// period pass (Elapse) or the client leaves, so a handler that ticks runs one
// period at a time, in step with the test.
#ifndef CORE_TESTING_WEB_FAKE_STREAM_H_
#define CORE_TESTING_WEB_FAKE_STREAM_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "web/server_stream.h"

namespace core::web::testing {

enum class Clock { kReal, kFake };

template <typename T>
class FakeStream : public StreamSink {
 public:
  explicit FakeStream(Clock clock = Clock::kReal) : fake_clock_(clock == Clock::kFake) {}

  bool SendMessage(std::string_view bytes) override {
    T m;
    EXPECT_TRUE(m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    MutexLock lock(mu_);
    if (gone_) return false;
    messages_.push_back(m);
    history_.push_back("send");
    changed_.NotifyAll();
    return true;
  }

  bool WaitDone(std::chrono::milliseconds timeout) override {
    MutexLock lock(mu_);
    if (!fake_clock_) return changed_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return gone_; });
    history_.push_back("wait " + std::to_string(timeout.count()) + "ms");
    ++waits_;
    changed_.NotifyAll();
    changed_.Wait(mu_, [&]() REQUIRES(mu_) { return gone_ || elapsed_ > 0; });
    if (gone_) return true;
    --elapsed_;
    return false;
  }

  void Open() override {
    MutexLock lock(mu_);
    if (!opened_) history_.push_back("open");
    opened_ = true;
    changed_.NotifyAll();
  }

  // The client goes away: waits end (true) and sends fail from now on.
  void Leave() {
    MutexLock lock(mu_);
    gone_ = true;
    changed_.NotifyAll();
  }

  // Fake clock: the wait that is running, or the next one, ends as if its
  // whole timeout had passed.
  void Elapse() {
    MutexLock lock(mu_);
    ++elapsed_;
    changed_.NotifyAll();
  }

  std::vector<T> messages() {
    MutexLock lock(mu_);
    return messages_;
  }

  // What the handler did, in order: "open", "send", and with the fake clock
  // "wait <timeout>ms".
  std::vector<std::string> history() {
    MutexLock lock(mu_);
    return history_;
  }

  // Waits until at least n messages arrived.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    MutexLock lock(mu_);
    return changed_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return messages_.size() >= n; });
  }

  // Waits until the handler has opened the stream (the client sees the call open).
  bool WaitOpened(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    MutexLock lock(mu_);
    return changed_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return opened_; });
  }

  // Fake clock: waits until the handler has begun its n-th wait.
  bool WaitForWaits(int n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    MutexLock lock(mu_);
    return changed_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return waits_ >= n; });
  }

 private:
  const bool fake_clock_;
  Mutex mu_;
  CondVar changed_;
  std::vector<T> messages_ GUARDED_BY(mu_);
  std::vector<std::string> history_ GUARDED_BY(mu_);
  bool opened_ GUARDED_BY(mu_) = false;
  bool gone_ GUARDED_BY(mu_) = false;
  int waits_ GUARDED_BY(mu_) = 0;
  int elapsed_ GUARDED_BY(mu_) = 0;
};

}  // namespace core::web::testing

#endif  // CORE_TESTING_WEB_FAKE_STREAM_H_
