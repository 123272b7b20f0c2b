// latency-bench: how quickly the real server answers while its workers encode
// large PNGs and a client restores and removes images (bench/latency.sh).
// Not installed.
//
// It makes its pictures in a temporary folder (large noisy PNGs for the
// encoders, small ones for thumbnails and for the restore/remove client),
// starts build/core with build/tools as its tool directory, and for --seconds
// measures three probes, each a request every --gap ms on a kept-alive
// connection:
//   /info                 the liveness probe (touches no registry)
//   thumbnail             GET /image/<id>/thumbnail of a small image, built before
//   Images RPC            the unary Page/Images (the whole registry)
//   Remove RPC            the unary Service/Remove of an id that never exists
//                         (goes through the registry's lock, changes nothing)
// Meanwhile the large PNGs are compressed in place and a client, once a second,
// restores the large image that is next in turn and queues it again, and
// removes a small image and adds its folder again. Then it opens --idle
// connections that send nothing and reports the server's threads and resident
// memory, and /info beside them.
//
//   latency-bench [--seconds 60] [--large 4] [--width 5000] [--height 3000]
//                 [--gap 20] [--idle 2000]
//
// Two more scenarios measure the same probes while the registry does large disk
// work of its own (the encoders are fakes that write a small PNG at once, so
// the disk work is the registry's, not the encoders'):
//   --scenario include   while one Include registers a folder of --files small
//                        files (default 100,000, 1,000 per sub-folder); the
//                        probes run from the Include's start to its end
//   --scenario restore   for --seconds, a client puts back, one after another,
//                        the originals of --restores PNGs of --restore-mb MB each
//                        (default 2 of 50 MB, compressed in place), waiting for
//                        each to be compressed again before its next restore
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/test_codecs.h"
#include "testing/web/test_server.h"
#include "web/rpc.pb.h"

namespace {

using namespace core::web;
using namespace core::web::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kGrpcWeb[] = "application/grpc-web+proto";

struct Options {
  std::string scenario = "encode";
  int files = 100000;
  int restore_mb = 50;
  int restores = 2;
  int seconds = 60;
  int large = 4;
  int width = 5000;
  int height = 3000;
  int gap_ms = 20;
  int idle = 2000;
};

// A picture with smooth gradients and strong noise: a photograph's worst case.
std::vector<std::uint8_t> NoisyPng(int width, int height, std::uint32_t seed) {
  core::img::testcodec::PngParams p;
  p.width = width;
  p.height = height;
  p.samples.resize(static_cast<std::size_t>(width) * height * 3);
  std::size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        seed = seed * 1664525u + 1013904223u;
        const int base = (c == 0 ? x * 255 / width : c == 1 ? y * 255 / height : 128);
        const int noise = static_cast<int>(seed >> 27) - 16;
        p.samples[i++] = static_cast<std::uint8_t>(std::clamp(base + noise, 0, 255));
      }
    }
  }
  return core::img::testcodec::EncodePng(p);
}

void WriteOrDie(const core::testing::TempDir& dir, const std::string& name,
                const std::vector<std::uint8_t>& bytes) {
  dir.WriteFile(name, std::string(bytes.begin(), bytes.end()));
}

GrpcWebBody Call(int port, std::string_view method, const google::protobuf::Message& request) {
  auto [socket, err] = Socket::ConnectLoopback(port);
  if (err) throw std::runtime_error(err.text());
  Response res =
      RoundTrip(socket, RawRequest("POST", method, kGrpcWeb, Frame(request.SerializeAsString())));
  return ParseGrpcWebBody(res.body(), false);
}

// Includes root; the ids of every image found below it that the call registered, by path.
std::map<std::string, std::uint64_t> Include(int port, const std::string& root) {
  IncludeRequest req;
  req.add_paths(root);
  GrpcWebBody body = Call(port, "/Service/Include", req);
  std::map<std::string, std::uint64_t> ids;
  IncludeProgressResponse last;
  if (body.messages.empty() || !last.ParseFromString(body.messages.back())) return ids;
  for (const TaskImageInfo& info : last.images()) ids[info.path()] = info.id();
  return ids;
}

void Ids(const std::vector<std::uint64_t>& ids,
         google::protobuf::RepeatedField<std::uint64_t>* to) {
  for (auto id : ids) to->Add(id);
}

// One probe: a request every gap on a kept-alive connection, until stop.
struct Probe {
  std::string name;
  std::vector<double> ms;  // latencies of the answered requests
  int errors = 0;
};

void RunProbe(int port, Probe* probe, std::chrono::milliseconds gap, const std::atomic<bool>* stop,
              const std::function<std::string()>& next_request, int want_status) {
  Socket socket;
  while (!stop->load()) {
    try {
      if (!socket.valid()) {
        auto [s, err] = Socket::ConnectLoopback(port);
        if (err) throw std::runtime_error(err.text());
        socket = std::move(s);
      }
      const std::string request = next_request();
      const auto start = Clock::now();
      Response res = RoundTrip(socket, request);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (static_cast<int>(res.result_int()) == want_status) {
        probe->ms.push_back(ms);
      } else {
        ++probe->errors;
      }
      if (!res.keep_alive()) socket = Socket();
    } catch (const std::exception&) {
      ++probe->errors;
      socket = Socket();
    }
    std::this_thread::sleep_for(gap);
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

void PrintProbes(const std::vector<Probe>& probes) {
  std::printf("| request | answered | errors | p50 ms | p99 ms | max ms |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Probe& p : probes) {
    std::printf("| %s | %zu | %d | %.2f | %.2f | %.2f |\n", p.name.c_str(), p.ms.size(), p.errors,
                Percentile(p.ms, 0.50), Percentile(p.ms, 0.99), Percentile(p.ms, 1.0));
  }
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A field of /proc/<pid>/status, such as "VmRSS" or "Threads".
std::string Status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      std::size_t at = line.find_first_not_of(" \t", field.size() + 1);
      return at == std::string::npos ? "" : line.substr(at);
    }
  }
  return "?";
}

int Usage() {
  std::fprintf(stderr,
               "usage: latency-bench [--scenario encode|include|restore] [--seconds N] [--large N] "
               "[--width W] [--height H] [--gap MS] [--idle N] [--files N] [--restore-mb MB] "
               "[--restores N]\n");
  return 2;
}

// A PNG of random samples: deflate cannot shrink it, so its size is about
// width * height * 3 bytes.
std::vector<std::uint8_t> RandomPng(int width, int height, std::uint32_t seed) {
  core::img::testcodec::PngParams p;
  p.width = width;
  p.height = height;
  p.samples.resize(static_cast<std::size_t>(width) * height * 3);
  for (auto& b : p.samples) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return core::img::testcodec::EncodePng(p);
}

// Encoders that cost nothing: the quantiser copies a small PNG to its --output=
// path, the two recompressors leave their file alone.
std::string FakeTools(const core::testing::TempDir& work) {
  WriteOrDie(work, "fake-tools/small.png", NoisyPng(16, 16, 7));
  const std::string dir = work.Join("fake-tools");
  const std::string quantiser = "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --output=*) cp \"" +
                                dir + "/small.png\" \"${a#--output=}\";; esac; done\n";
  work.WriteFile("fake-tools/pngquant-mod", quantiser);
  work.WriteFile("fake-tools/advpng", "#!/bin/sh\nexit 0\n");
  work.WriteFile("fake-tools/advdef", "#!/bin/sh\nexit 0\n");
  for (const char* tool : {"pngquant-mod", "advpng", "advdef"})
    std::filesystem::permissions(dir + "/" + tool, std::filesystem::perms::owner_all);
  return dir;
}

// The four probes of the other scenario, on their own threads until Stop.
class Probes {
 public:
  Probes(int port, const std::vector<std::uint64_t>& thumbs, std::chrono::milliseconds gap)
      : probes_{{"/info"}, {"thumbnail"}, {"Images RPC"}, {"Remove RPC"}} {
    images_request_ =
        RawRequest("POST", "/Page/Images", kGrpcWeb, Frame(EmptyRequest().SerializeAsString()));
    IdsRequest nobody;
    nobody.add_ids(std::uint64_t{1} << 62);
    remove_request_ =
        RawRequest("POST", "/Service/Remove", kGrpcWeb, Frame(nobody.SerializeAsString()));
    threads_.emplace_back(
        RunProbe, port, &probes_[0], gap, &stop_, [] { return RawRequest("GET", "/info"); }, 200);
    threads_.emplace_back(
        RunProbe, port, &probes_[1], gap, &stop_,
        [this, thumbs] {
          const auto id = thumbs[turn_++ % thumbs.size()];
          return RawRequest("GET", "/image/" + std::to_string(id) + "/thumbnail");
        },
        200);
    threads_.emplace_back(
        RunProbe, port, &probes_[2], gap, &stop_, [this] { return images_request_; }, 200);
    threads_.emplace_back(
        RunProbe, port, &probes_[3], gap, &stop_, [this] { return remove_request_; }, 200);
  }
  std::vector<Probe> Stop() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
    return probes_;
  }

 private:
  std::vector<Probe> probes_;
  std::string images_request_, remove_request_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> turn_{0};
  std::vector<std::thread> threads_;
};

// The state of one image as the page sees it (IDLE when unknown).
ImageInfo::State StateOf(int port, std::uint64_t id) {
  GrpcWebBody body = Call(port, "/Page/Images", EmptyRequest());
  ImagesResponse all;
  if (body.messages.empty() || !all.ParseFromString(body.messages[0])) return ImageInfo::IDLE;
  for (const ImageInfo& info : all.images()) {
    if (info.id() == id) return info.state();
  }
  return ImageInfo::IDLE;
}

int RunRegistryWork(const Options& o) {
  core::testing::TempDir work;
  std::printf("load average at start: %s\n", LoadAverage().c_str());
  for (int i = 0; i < 30; ++i) {
    WriteOrDie(work, "small/" + std::to_string(i) + ".png",
               NoisyPng(256, 192, static_cast<std::uint32_t>(100 + i)));
  }
  const bool include = o.scenario == "include";
  if (include) {
    std::printf("making %d small files in %s ...\n", o.files, work.path().c_str());
    std::fflush(stdout);
    const std::string jpeg("\xFF\xD8\xFF\xD9", 4);
    for (int i = 0; i < o.files; ++i) {
      work.WriteFile("many/" + std::to_string(i / 1000) + "/" + std::to_string(i) + ".jpg", jpeg);
    }
  } else {
    const int side = static_cast<int>(std::sqrt(o.restore_mb * 1e6 / 3));
    std::printf("making %d PNGs of %dx%d random samples in %s ...\n", o.restores, side, side,
                work.path().c_str());
    std::fflush(stdout);
    for (int i = 0; i < o.restores; ++i) {
      WriteOrDie(work, "large/" + std::to_string(i) + ".png",
                 RandomPng(side, side, static_cast<std::uint32_t>(i + 1)));
    }
  }

  ServerProcess server({"-binDir", FakeTools(work), "-cacheDir", work.Join("cache")});
  const int port = server.port();
  std::map<std::string, std::uint64_t> small = Include(port, work.Join("small"));
  std::vector<std::uint64_t> small_ids;
  for (const auto& [path, id] : small) small_ids.push_back(id);
  for (auto id : small_ids) {
    auto [s, err] = Socket::ConnectLoopback(port);
    if (!err) RoundTrip(s, RawRequest("GET", "/image/" + std::to_string(id) + "/thumbnail"));
  }
  const auto gap = std::chrono::milliseconds(o.gap_ms);

  if (include) {
    Probes probes(port, small_ids, gap);
    const auto start = Clock::now();
    const std::size_t found = Include(port, work.Join("many")).size();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<Probe> result = probes.Stop();
    std::printf("\n## latency while one Include registers %d files (load average %s)\n\n", o.files,
                LoadAverage().c_str());
    std::printf("the Include registered %zu files in %.1f s\n\n", found, seconds);
    PrintProbes(result);
    return found == static_cast<std::size_t>(o.files) ? 0 : 1;
  }

  std::map<std::string, std::uint64_t> large = Include(port, work.Join("large"));
  std::vector<std::uint64_t> large_ids;
  for (const auto& [path, id] : large) large_ids.push_back(id);
  if (large_ids.size() != static_cast<std::size_t>(o.restores)) {
    std::fprintf(stderr, "Include did not register the pictures\n");
    return 1;
  }
  {
    CompressRequest req;
    Ids(large_ids, req.mutable_ids());
    Call(port, "/Service/Compress", req);
  }
  Probes probes(port, small_ids, gap);
  Probe restores{"Restore RPC (copies one original back)"};
  const auto end = Clock::now() + std::chrono::seconds(o.seconds);
  for (std::size_t turn = 0; Clock::now() < end; ++turn) {
    const std::uint64_t id = large_ids[turn % large_ids.size()];
    // Compressed again (its backup taken) before its original is put back.
    while (StateOf(port, id) != ImageInfo::COMPRESSED && Clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    if (Clock::now() >= end) break;
    IdsRequest restore;
    restore.add_ids(id);
    const auto start = Clock::now();
    Call(port, "/Service/Restore", restore);
    restores.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    CompressRequest again;
    again.add_ids(id);
    Call(port, "/Service/Compress", again);
  }
  std::vector<Probe> result = probes.Stop();
  result.push_back(restores);
  std::printf("\n## latency while originals of %d MB are restored (%d s, load average %s)\n\n",
              o.restore_mb, o.seconds, LoadAverage().c_str());
  PrintProbes(result);
  return restores.ms.empty() ? 1 : 0;
}

int Run(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--scenario") {
      o.scenario = argv[++i];
      if (o.scenario != "encode" && o.scenario != "include" && o.scenario != "restore")
        return Usage();
      continue;
    }
    const int value = std::atoi(argv[++i]);
    if (arg == "--files") {
      o.files = value;
    } else if (arg == "--restore-mb") {
      o.restore_mb = value;
    } else if (arg == "--restores") {
      o.restores = value;
    } else if (arg == "--seconds") {
      o.seconds = value;
    } else if (arg == "--large") {
      o.large = value;
    } else if (arg == "--width") {
      o.width = value;
    } else if (arg == "--height") {
      o.height = value;
    } else if (arg == "--gap") {
      o.gap_ms = value;
    } else if (arg == "--idle") {
      o.idle = value;
    } else {
      return Usage();
    }
  }
  if (o.scenario != "encode") return RunRegistryWork(o);

  core::testing::TempDir work;
  std::printf("load average at start: %s\n", LoadAverage().c_str());
  std::printf("making %d noisy PNGs of %dx%d and 60 small ones in %s ...\n", o.large, o.width,
              o.height, work.path().c_str());
  std::fflush(stdout);
  for (int i = 0; i < o.large; ++i) {
    WriteOrDie(work, "large/" + std::to_string(i) + ".png",
               NoisyPng(o.width, o.height, static_cast<std::uint32_t>(i + 1)));
  }
  for (int i = 0; i < 30; ++i) {
    WriteOrDie(work, "small/" + std::to_string(i) + ".png",
               NoisyPng(256, 192, static_cast<std::uint32_t>(100 + i)));
    WriteOrDie(work, "pool/" + std::to_string(i) + ".png",
               NoisyPng(256, 192, static_cast<std::uint32_t>(200 + i)));
  }

  const std::string tools = core::testing::BinaryDir() + "/tools";
  ServerProcess server({"-binDir", tools, "-cacheDir", work.Join("cache")});
  const int port = server.port();
  const pid_t pid = server.process().pid();

  ServerInfoResponse info;
  {
    GrpcWebBody body = Call(port, "/Page/ServerInfo", EmptyRequest());
    if (!body.messages.empty()) info.ParseFromString(body.messages[0]);
  }
  std::map<std::string, std::uint64_t> large = Include(port, work.Join("large"));
  std::map<std::string, std::uint64_t> small = Include(port, work.Join("small"));
  std::map<std::string, std::uint64_t> pool = Include(port, work.Join("pool"));
  if (large.size() != static_cast<std::size_t>(o.large) || small.size() != 30 ||
      pool.size() != 30) {
    std::fprintf(stderr, "Include did not register the pictures\n");
    return 1;
  }
  std::vector<std::uint64_t> large_ids, small_ids;
  for (const auto& [path, id] : large) large_ids.push_back(id);
  for (const auto& [path, id] : small) small_ids.push_back(id);
  // Thumbnails of the small images are built once before the measurement.
  for (auto id : small_ids) {
    auto [s, err] = Socket::ConnectLoopback(port);
    if (!err) RoundTrip(s, RawRequest("GET", "/image/" + std::to_string(id) + "/thumbnail"));
  }

  // The encoders start.
  {
    CompressRequest req;
    Ids(large_ids, req.mutable_ids());
    Call(port, "/Service/Compress", req);
  }

  std::atomic<bool> stop{false};
  // The client that restores and removes, once a second.
  std::atomic<int> rounds{0};
  Probe round{"client round: Restore, Compress, Remove, Include"};
  std::thread client([&] {
    std::vector<std::string> pool_paths;
    for (const auto& [path, id] : pool) pool_paths.push_back(path);
    for (std::size_t turn = 0; !stop.load(); ++turn) {
      const auto start = Clock::now();
      try {
        const std::uint64_t id = large_ids[turn % large_ids.size()];
        IdsRequest restore;
        restore.add_ids(id);
        Call(port, "/Service/Restore", restore);
        CompressRequest again;
        again.add_ids(id);
        Call(port, "/Service/Compress", again);
        IdsRequest remove;
        remove.add_ids(pool[pool_paths[turn % pool_paths.size()]]);
        Call(port, "/Service/Remove", remove);
        // The removed image comes back with a new id.
        for (const auto& [path, new_id] : Include(port, work.Join("pool"))) pool[path] = new_id;
        ++rounds;
        round.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "restore/remove client: %s\n", e.what());
        ++round.errors;
      }
      std::this_thread::sleep_for(1s);
    }
  });

  std::vector<Probe> probes = {{"/info"}, {"thumbnail"}, {"Images RPC"}, {"Remove RPC"}};
  const auto gap = std::chrono::milliseconds(o.gap_ms);
  std::atomic<std::size_t> thumb_turn{0};
  std::vector<std::thread> probe_threads;
  probe_threads.emplace_back(
      RunProbe, port, &probes[0], gap, &stop, [] { return RawRequest("GET", "/info"); }, 200);
  probe_threads.emplace_back(
      RunProbe, port, &probes[1], gap, &stop,
      [&] {
        const auto id = small_ids[thumb_turn++ % small_ids.size()];
        return RawRequest("GET", "/image/" + std::to_string(id) + "/thumbnail");
      },
      200);
  const std::string images_request =
      RawRequest("POST", "/Page/Images", kGrpcWeb, Frame(EmptyRequest().SerializeAsString()));
  probe_threads.emplace_back(
      RunProbe, port, &probes[2], gap, &stop, [&] { return images_request; }, 200);
  IdsRequest nobody;
  nobody.add_ids(std::uint64_t{1} << 62);
  const std::string remove_request =
      RawRequest("POST", "/Service/Remove", kGrpcWeb, Frame(nobody.SerializeAsString()));
  probe_threads.emplace_back(
      RunProbe, port, &probes[3], gap, &stop, [&] { return remove_request; }, 200);

  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  stop.store(true);
  for (auto& t : probe_threads) t.join();
  client.join();
  const std::string out = server.process().Stdout();
  auto count = [&](const std::string& text) {
    int n = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };

  std::printf("\n## latency while encoding (%d s, %u worker(s), %d PNGs of %dx%d in place)\n\n",
              o.seconds, info.workers(), o.large, o.width, o.height);
  std::printf(
      "encodes started: %d, finished: %d succeeded, %d failed; restore/remove rounds: %d; load "
      "average at the end: %s\n\n",
      count("[task] compress ... "), count("[task] compress >>> "), count("[task] compress !!!"),
      rounds.load(), LoadAverage().c_str());
  probes.push_back(round);
  PrintProbes(probes);

  // Idle connections: the server's threads and memory, and /info beside them.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  // Let the workers finish or be restored, so that the figures are of the connections.
  {
    IdsRequest restore;
    for (auto id : large_ids) restore.add_ids(id);
    Call(port, "/Service/Restore", restore);
  }
  const std::string threads_before = Status(pid, "Threads"), rss_before = Status(pid, "VmRSS");
  std::vector<Socket> idle;
  for (int i = 0; i < o.idle; ++i) {
    auto [s, err] = Socket::ConnectLoopback(port);
    if (err) break;
    idle.push_back(std::move(s));
  }
  // Read once every connection has its thread, or once the count has not risen
  // for a second; well within the header time limit that closes them (20 s).
  const int wanted = std::atoi(threads_before.c_str()) + static_cast<int>(idle.size());
  const auto deadline = Clock::now() + 15s;
  for (int last = -1, steady = 0; Clock::now() < deadline && steady < 20;) {
    const int now = std::atoi(Status(pid, "Threads").c_str());
    if (now >= wanted) break;
    steady = now == last ? steady + 1 : 0;
    last = now;
    std::this_thread::sleep_for(50ms);
  }
  const std::string threads_idle = Status(pid, "Threads"), rss_idle = Status(pid, "VmRSS");
  std::vector<Probe> idle_probe = {{"/info beside the idle connections"}};
  std::atomic<bool> idle_stop{false};
  std::thread t(
      RunProbe, port, &idle_probe[0], gap, &idle_stop, [] { return RawRequest("GET", "/info"); },
      200);
  std::this_thread::sleep_for(5s);
  idle_stop.store(true);
  t.join();

  std::printf("\n## %zu idle connections (load average %s)\n\n", idle.size(),
              LoadAverage().c_str());
  std::printf("| stage | threads | VmRSS |\n|---|---|---|\n");
  std::printf("| before | %s | %s |\n", threads_before.c_str(), rss_before.c_str());
  std::printf("| %zu idle connections | %s | %s |\n\n", idle.size(), threads_idle.c_str(),
              rss_idle.c_str());
  PrintProbes(idle_probe);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "latency-bench: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "latency-bench: unknown failure\n");
  }
  return 1;
}
