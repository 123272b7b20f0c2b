// One subscriber's queue of events: producers put events in and never wait on
// the subscriber, the subscriber's own thread takes them out and delivers them
// (for instance over a socket, with no lock held).
//
// The queue is bounded. A subscriber that falls behind is dropped rather than
// blocking anyone or losing events silently: when a Put finds the oldest
// undelivered event older than the drop timeout, or the queue full, the queue
// is marked dropped, takes nothing more, and Next reports that to its owner.
// The drop check runs on every Put, so a subscriber can only be dropped while
// events keep coming.
//
// Thread safety: every method may be called from any thread. The queue's lock
// is a leaf: nothing else is taken under it.
#ifndef CORE_BASE_EVENT_QUEUE_H_
#define CORE_BASE_EVENT_QUEUE_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace core {

template <typename T>
class EventQueue {
 public:
  using Clock = std::chrono::steady_clock;
  struct Config {
    std::chrono::milliseconds dropTimeout{30'000};
    std::size_t capacity = 100'000;
    // The clock the drop timeout is measured with; tests may pass their own.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  // The result of Next.
  enum class Wake { kEvents, kDropped, kTimeout };

  explicit EventQueue(Config config) : config_(std::move(config)) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues one event. False when the queue is (or now becomes) dropped.
  bool Put(T event) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (dropped_) return false;
    const Clock::time_point now = config_.now();
    if (!events_.empty() &&
        (events_.size() >= config_.capacity || now - undeliveredSince_ > config_.dropTimeout)) {
      dropped_ = true;
      events_.clear();
      cv_.NotifyAll();
      return false;
    }
    if (events_.empty()) undeliveredSince_ = now;
    events_.push_back(std::move(event));
    cv_.NotifyAll();
    return true;
  }

  // Waits up to timeout for events and takes all of them into *out (cleared
  // first). kDropped once the queue is dropped, from then on.
  Wake Next(std::chrono::milliseconds timeout, std::vector<T>* out) EXCLUDES(mu_) {
    out->clear();
    MutexLock lock(mu_);
    cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return dropped_ || !events_.empty(); });
    if (dropped_) return Wake::kDropped;
    if (events_.empty()) return Wake::kTimeout;
    out->assign(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
    return Wake::kEvents;
  }

  bool dropped() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return dropped_;
  }

 private:
  const Config config_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> events_ GUARDED_BY(mu_);
  Clock::time_point undeliveredSince_ GUARDED_BY(mu_);  // valid while events_ is not empty
  bool dropped_ GUARDED_BY(mu_) = false;
};

}  // namespace core

#endif  // CORE_BASE_EVENT_QUEUE_H_
