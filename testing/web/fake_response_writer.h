// A ResponseWriter for tests: records what a handler writes, and lets the test
// decide when the client goes away.
#ifndef CORE_TESTING_WEB_FAKE_RESPONSE_WRITER_H_
#define CORE_TESTING_WEB_FAKE_RESPONSE_WRITER_H_

#include <string>
#include <vector>

#include "base/mutex.h"
#include "web/response_writer.h"

namespace core::web {

class FakeResponseWriter final : public ResponseWriter {
 public:
  // Headers collected here are copied into the response only when Write or WriteHeader runs, so
  // headers added after that never appear.
  void AddHeader(std::string_view name, std::string_view value) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    extra_.emplace_back(std::string(name), std::string(value));
  }
  // A whole response. At most one Write or WriteHeader succeeds. Write marks the response both
  // started and finished, so later chunks and Finish fail, and prepare_payload sets the
  // body-related headers before the header is recorded.
  bool Write(Response& response) override {
    MutexLock lock(mu_);
    if (started_) return false;
    for (auto& [n, v] : extra_) response.insert(n, v);
    response.prepare_payload();
    started_ = finished_ = true;
    status_ = response.result_int();
    header_ = response.base();
    body_ = response.body();
    return true;
  }
  // Records the status and header but leaves finished_ false, so WriteChunk and Finish may follow.
  // Neither this nor Write checks gone_.
  bool WriteHeader(ResponseHeader& header) override {
    MutexLock lock(mu_);
    if (started_) return false;
    for (auto& [n, v] : extra_) header.insert(n, v);
    started_ = true;
    status_ = header.result_int();
    header_ = header.base();
    return true;
  }
  // Each chunk is kept on its own and also appended to body_; the notify wakes WaitChunks.
  bool WriteChunk(std::string_view data) override {
    MutexLock lock(mu_);
    if (!started_ || finished_ || gone_) return false;
    chunks_.emplace_back(data);
    body_.append(data);
    changed_.NotifyAll();
    return true;
  }
  // Finish does not notify, so no waiter wakes on it.
  bool Finish() override {
    MutexLock lock(mu_);
    if (!started_ || finished_ || gone_) return false;
    finished_ = true;
    return true;
  }
  bool Started() const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return started_;
  }
  int StatusCode() const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return status_;
  }
  // True once Leave has been called; false when the timeout passes first.
  bool WaitClientGone(std::chrono::milliseconds timeout) override {
    MutexLock lock(mu_);
    return changed_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return gone_; });
  }

  // The client goes away: waits end, writes fail.
  void Leave() {
    MutexLock lock(mu_);
    gone_ = true;
    changed_.NotifyAll();
  }
  // Waits until at least n chunks were written.
  bool WaitChunks(std::size_t n, std::chrono::milliseconds timeout) {
    MutexLock lock(mu_);
    return changed_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return chunks_.size() >= n; });
  }

  bool finished() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return finished_;
  }
  http::response_header<> header() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return header_;
  }
  std::string body() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return body_;
  }
  std::vector<std::string> chunks() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return chunks_;
  }

 private:
  // Declared mutable so that the const getters can lock it. changed_ serves both the chunk waits
  // and the client-gone waits.
  mutable Mutex mu_;
  CondVar changed_;
  std::vector<std::pair<std::string, std::string>> extra_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
  bool gone_ GUARDED_BY(mu_) = false;
  int status_ GUARDED_BY(mu_) = 0;
  http::response_header<> header_ GUARDED_BY(mu_);
  std::string body_ GUARDED_BY(mu_);
  std::vector<std::string> chunks_ GUARDED_BY(mu_);
};

}  // namespace core::web

#endif  // CORE_TESTING_WEB_FAKE_RESPONSE_WRITER_H_
