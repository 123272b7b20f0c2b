// What the check of the peer's user costs a connection: one request on a new
// connection (connect, GET, answer, close) to an in-process server, with and
// without the check, and the lookup alone. Each run makes 10,000 connections
// and reports the median and the 99th percentile as counters (microseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "web/http_server.h"
#include "web/peer_owner.h"
#include "web/socket.h"

namespace core::web {
namespace {

using Clock = std::chrono::steady_clock;
// Also the fixed iteration count of both benchmarks, so each micros vector holds at most this many
// samples and the reserve below avoids any regrowth.
constexpr int kConnections = 10'000;

class Ok final : public Handler {
 public:
  void Serve(const IncomingRequest& in, ResponseWriter& writer) const override {
    Response res{http::status::ok, in.request.version()};
    res.body() = "ok";
    writer.Write(res);
  }
};

// Sorts in place and picks order statistics by index: with 10,000 samples, p50 is element 5000 and
// p99 is element 9900. The vector must not be empty; both callers check.
void Report(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_Connection(benchmark::State& state) {
  // Arg 0 serves with a null policy. Arg 1 admits only this process's user, so the benchmark's own
  // connections are admitted but pay for the kernel lookup.
  const bool checked = state.range(0) != 0;
  auto opened = Listener::Listen("127.0.0.1:0");
  if (opened.err) return state.SkipWithError(opened.err.text().c_str());
  Listener listener = std::move(opened.value);
  std::shared_ptr<const PeerPolicy> peers;
  if (checked)
    peers = std::make_shared<const PeerPolicy>(ProcessUid(), std::vector<std::uint32_t>{});
  // The lambda holds the listener by reference, so StopAccepting and join must both come before
  // the listener goes out of scope.
  std::thread server([&] { Serve(listener, std::make_shared<Ok>(), {}, peers).Ignore(); });
  std::vector<double> micros;
  micros.reserve(kConnections);
  constexpr std::string_view kRequest =
      "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    const auto start = Clock::now();
    Socket s = Socket::ConnectLoopback(listener.port()).value;
    char buf[256];
    ErrorCode ec;
    bool ok = s.WriteAll(kRequest);
    std::size_t got = ok ? s.read_some(net::buffer(buf), ec) : 0;
    // The clock stops after the first read_some, which only has to hold the status line that is
    // checked next, not the whole answer.
    const std::chrono::duration<double> took = Clock::now() - start;
    // A short read, or any status but 200, ends the run. A 403 here would mean the policy refused
    // the benchmark's own user.
    if (got < 12 || std::string_view(buf, 12) != "HTTP/1.1 200") {
      state.SkipWithError("no 200 answer");
      break;
    }
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  listener.StopAccepting();
  server.join();
  if (!micros.empty()) Report(state, micros);
}
BENCHMARK(BM_Connection)
    ->ArgName("checked")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kConnections)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_LookupOnly(benchmark::State& state) {
  auto [listener, err] = Listener::Listen("127.0.0.1:0");
  if (err) return state.SkipWithError(err.text().c_str());
  // One connection is made and kept open, so each iteration times only the lookup on the same
  // accepted socket, not any connection setup.
  Socket client = Socket::ConnectLoopback(listener.port()).value;
  Socket accepted = listener.Accept().value;
  std::vector<double> micros;
  micros.reserve(kConnections);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto [uid, lookup_err] = LoopbackPeerUid(accepted);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (lookup_err) {
      state.SkipWithError(lookup_err.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(uid);
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  if (!micros.empty()) Report(state, micros);
}
BENCHMARK(BM_LookupOnly)->Iterations(kConnections)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace core::web
