// A blocking queue between threads, closed by its producer.
//
//   Chan<std::string> names;            // capacity 0: Put waits until taken
//   std::jthread walker([&] { names.Put("a.png"); names.Close(); });
//   while (auto name = names.Take()) Use(*name);
//
// With capacity 0 every Put hands its value over directly: it returns only once
// a taker has the value. With capacity n > 0, Put waits only while n values are
// waiting. Take returns nullopt once the channel is closed and drained.
//
// Thread safety: any number of producers and consumers. Put after Close returns
// false and drops the value.
#ifndef CORE_BASE_CHAN_H_
#define CORE_BASE_CHAN_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/mutex.h"

namespace core {

template <typename T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  bool Put(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const std::size_t room = capacity_ == 0 ? 1 : capacity_;
    changed_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_ || items_.size() < room; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    const std::uint64_t ticket = ++put_count_;
    changed_.NotifyAll();
    if (capacity_ == 0) {
      // Unbuffered: wait until this very value has been taken (or the channel
      // closed, in which case the takers still drain it).
      changed_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_ || taken_count_ >= ticket; });
    }
    return true;
  }

  std::optional<T> Take() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    changed_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    ++taken_count_;
    changed_.NotifyAll();
    return value;
  }

  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    changed_.NotifyAll();
  }

 private:
  const std::size_t capacity_;
  Mutex mu_;
  CondVar changed_;
  std::deque<T> items_ GUARDED_BY(mu_);
  std::uint64_t put_count_ GUARDED_BY(mu_) = 0;
  std::uint64_t taken_count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace core

#endif  // CORE_BASE_CHAN_H_
