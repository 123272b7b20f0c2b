// Captures the logger's lines for the life of one object, from any thread.
#ifndef CORE_TESTING_LOG_CAPTURE_H_
#define CORE_TESTING_LOG_CAPTURE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"

namespace core::testing {

// While it lives, every line of the logger (log.h) lands here instead of on
// standard output; the destructor restores standard output. Make it before
// the code under test starts threads that log, and let it die after they end.
class CapturedLog {
 public:
  CapturedLog() {
    log::SetWriterForTest([this](const std::string& line) EXCLUDES(mu_) {
      MutexLock lock(mu_);
      lines_.push_back(line);
    });
  }
  ~CapturedLog() { log::SetWriterForTest(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Every line so far, each with its trailing '\n'.
  std::vector<std::string> lines() const {
    MutexLock lock(mu_);
    return lines_;
  }
  // All lines as one text.
  std::string Text() const {
    MutexLock lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }
  // The lines that begin with prefix.
  std::vector<std::string> Starting(std::string_view prefix) const {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // Whether some line contains text.
  bool Contains(std::string_view text) const {
    MutexLock lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    MutexLock lock(mu_);
    lines_.clear();
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace core::testing

#endif  // CORE_TESTING_LOG_CAPTURE_H_
