// A ResponseWriter for tests: records what a handler writes, and lets the test
// decide when the client goes away.
#ifndef CORE_TESTING_WEB_FAKE_RESPONSE_WRITER_H_
#define CORE_TESTING_WEB_FAKE_RESPONSE_WRITER_H_

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "web/response_writer.h"

namespace core::web {

class FakeResponseWriter final : public ResponseWriter {
 public:
  void AddHeader(std::string_view name, std::string_view value) override {
    extra_.emplace_back(std::string(name), std::string(value));
  }
  bool Write(Response& response) override {
    std::lock_guard lock(mu_);
    if (started_) return false;
    for (auto& [n, v] : extra_) response.insert(n, v);
    response.prepare_payload();
    started_ = finished_ = true;
    status_ = response.result_int();
    header_ = response.base();
    body_ = response.body();
    return true;
  }
  bool WriteHeader(ResponseHeader& header) override {
    std::lock_guard lock(mu_);
    if (started_) return false;
    for (auto& [n, v] : extra_) header.insert(n, v);
    started_ = true;
    status_ = header.result_int();
    header_ = header.base();
    return true;
  }
  bool WriteChunk(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (!started_ || finished_ || gone_) return false;
    chunks_.emplace_back(data);
    body_.append(data);
    changed_.notify_all();
    return true;
  }
  bool Finish() override {
    std::lock_guard lock(mu_);
    if (!started_ || finished_ || gone_) return false;
    finished_ = true;
    return true;
  }
  bool Started() const override { return started_; }
  int StatusCode() const override { return status_; }
  bool WaitClientGone(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return gone_; });
  }

  // The client goes away: waits end, writes fail.
  void Leave() {
    std::lock_guard lock(mu_);
    gone_ = true;
    changed_.notify_all();
  }
  // Waits until at least n chunks were written.
  bool WaitChunks(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return chunks_.size() >= n; });
  }

  bool finished() const { return finished_; }
  const http::response_header<>& header() const { return header_; }
  const std::string& body() const { return body_; }
  const std::vector<std::string>& chunks() const { return chunks_; }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> extra_;
  bool started_ = false, finished_ = false, gone_ = false;
  int status_ = 0;
  http::response_header<> header_;
  std::string body_;
  std::vector<std::string> chunks_;
};

}  // namespace core::web

#endif  // CORE_TESTING_WEB_FAKE_RESPONSE_WRITER_H_
