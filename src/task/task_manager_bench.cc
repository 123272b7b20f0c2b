// Benchmarks of the registry.
//
//   BM_Include/100000       Include of a tree of 100,000 image files in nested
//                           folders; counter bytes_per_image is the heap that the
//                           registered records take, per image.
//   BM_Find/100000/0        find(1) over the same tree, in the same run, for scale:
//                           "find -type f", which needs no examination of files;
//   BM_Find/100000/1        "find -type f -printf '%s %p\n'", which examines each
//                           file for its size, as Include must.
//   BM_CompressThrough/p/e/f  1,000 small images compressed in place through the
//                           manager with a fake encoder that takes e microseconds,
//                           on p slots, with (f=1) or without (f=0) flushes to the
//                           disk; counters: own_ms_per_image (wall time beyond the
//                           encoders' own, per image) and max_running (never above p).
//
// The trees live under $TMPDIR (default /tmp) and are removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/filepath.h"
#include "base/log.h"
#include "task/engine.h"
#include "task/task_manager.h"
#include "testing/task/task_test_env.h"
#include "testing/test_images.h"

namespace core::task {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string BenchRoot() {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/core-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] { stdfs::remove_all(BenchRoot()); });
    return tmpl;
  }();
  return root;
}

// 100 folders of 10 subfolders of `files / 1000` images each (plus a few
// non-images), made once.
std::string Tree(int files) {
  std::string dir = BenchRoot() + "/tree" + std::to_string(files);
  if (stdfs::exists(dir)) return dir;
  int per_leaf = files / 1000;
  for (int a = 0; a < 100; ++a) {
    for (int b = 0; b < 10; ++b) {
      std::string leaf = dir + "/album" + std::to_string(a) + "/day" + std::to_string(b);
      stdfs::create_directories(leaf);
      for (int i = 0; i < per_leaf; ++i) {
        std::ofstream(leaf + "/IMG_" + std::to_string(i) + (i % 3 ? ".jpg" : ".PNG")) << "x";
      }
      std::ofstream(leaf + "/notes.txt") << "x";
    }
  }
  return dir;
}

std::size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_Include(benchmark::State& state) {
  log::SetLevel(log::Level::WARN);
  std::string tree = Tree(static_cast<int>(state.range(0)));
  TaskEnv env;
  std::size_t images = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = std::make_unique<taskManager>(env);
    std::size_t before = HeapInUse();
    state.ResumeTiming();
    auto added = manager->Include(nullptr, {tree});
    state.PauseTiming();
    images = added.size();
    added.clear();
    bytes = HeapInUse() - before;
    manager.reset();
    state.ResumeTiming();
  }
  state.counters["images"] = static_cast<double>(images);
  state.counters["bytes_per_image"] = static_cast<double>(bytes) / static_cast<double>(images);
}
BENCHMARK(BM_Include)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Include of 10,000 real JPEG files (a 64 x 48 picture behind a 20 kB EXIF
// segment with orientation 6, as a phone writes), without and with the header
// probe that gives the page each picture's dimensions as shown (arg 1: probed).
void BM_IncludeProbed(benchmark::State& state) {
  log::SetLevel(log::Level::WARN);
  const std::string dir = BenchRoot() + "/photos";
  if (!stdfs::exists(dir)) {
    std::string app1 = img::testimg::ExifOrientation(6);
    app1.resize(20000, '\0');
    const auto jpeg =
        img::testimg::EncodeJpeg(img::testimg::SyntheticPhoto(64, 48, 3), {.app1 = app1});
    for (int a = 0; a < 100; ++a) {
      const std::string leaf = dir + "/day" + std::to_string(a);
      stdfs::create_directories(leaf);
      for (int i = 0; i < 100; ++i) {
        std::ofstream(leaf + "/IMG_" + std::to_string(i) + ".jpg", std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()),
                   static_cast<std::streamsize>(jpeg.size()));
      }
    }
  }
  TaskEnv env;
  UseRealCollaborators(env);
  if (state.range(0) == 0) env.probe = nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = std::make_unique<taskManager>(env);
    state.ResumeTiming();
    auto added = manager->Include(nullptr, {dir});
    state.PauseTiming();
    if (added.size() != 10000) state.SkipWithError("not every photo was included");
    if (state.range(0) != 0 && manager->States().Snapshot()[0].width != 48) {
      state.SkipWithError("the probe did not turn the picture");
    }
    added.clear();
    manager.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IncludeProbed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Include with a progress reader as the RPC handler has one, looking every 50 ms
// (arg 1: counted, IncludeCounted; arg 0: every name handed over through an
// unbuffered channel to a taking thread, Include with a Chan). Each run starts
// with an empty registry.
void BM_IncludeWithProgress(benchmark::State& state) {
  log::SetLevel(log::Level::WARN);
  std::string tree = Tree(static_cast<int>(state.range(0)));
  TaskEnv env;
  std::uint64_t seen = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = std::make_unique<taskManager>(env);
    state.ResumeTiming();
    std::atomic<bool> done{false};
    if (state.range(1) == 1) {
      IncludeProgress progress;
      std::jthread ticker([&] {
        while (!done.load()) {
          benchmark::DoNotOptimize(progress.Count());
          benchmark::DoNotOptimize(progress.LastName());
          std::this_thread::sleep_for(50ms);
        }
      });
      manager->IncludeCounted(&progress, {tree});
      seen = progress.Count();
      done.store(true);
    } else {
      Chan<std::string> names;
      std::uint64_t taken = 0;
      std::jthread taker([&] {
        while (auto n = names.Take()) ++taken;
      });
      manager->Include(&names, {tree});
      names.Close();
      taker.join();
      seen = taken;
    }
    state.PauseTiming();
    manager.reset();
    state.ResumeTiming();
  }
  state.counters["finds"] = static_cast<double>(seen);
}
BENCHMARK(BM_IncludeWithProgress)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Find(benchmark::State& state) {
  std::string tree = Tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      if (state.range(1) == 0) {
        ::execl("/usr/bin/find", "find", tree.c_str(), "-type", "f", static_cast<char*>(nullptr));
      } else {
        ::execl("/usr/bin/find", "find", tree.c_str(), "-type", "f", "-printf", "%s %p\n",
                static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_Find)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arguments: parallel slots, encoder time in microseconds, 1 to flush to the disk
// as the product does (0: no flushes).
void BM_CompressThrough(benchmark::State& state) {
  log::SetLevel(log::Level::WARN);
  const std::size_t parallel = static_cast<std::size_t>(state.range(0));
  const auto encode_time = std::chrono::microseconds(state.range(1));
  constexpr int kImages = 1000;
  std::string dir = BenchRoot() + "/compress";
  testing::NoFlushFileSystem no_flush;
  FileSystem& fs = state.range(2) ? RealFileSystem() : static_cast<FileSystem&>(no_flush);
  testing::FakePipeline pipe(fs);
  pipe.encode_time = encode_time;
  TaskEnv env;
  env.fs = &fs;
  env.cache_dir = dir + "/cache";
  env.compress = pipe.AsCompressor();
  env.detect = testing::FakeDetector(fs);
  double own_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(dir);
    for (int i = 0; i < kImages; ++i) {
      std::string p = dir + "/imgs/" + std::to_string(i / 100) + "/" + std::to_string(i) + ".jpg";
      stdfs::create_directories(filepath::Dir(p));
      std::ofstream(p, std::ios::binary) << testing::JpegBytes(2048);
    }
    std::mutex mu;
    std::condition_variable cv;
    int ended = 0, failed = 0;
    auto end = [&](bool ok) {
      std::lock_guard lock(mu);
      ++ended;
      failed += !ok;
      cv.notify_all();
    };
    taskManager manager(
        env, {.parallel = parallel,
              .callbacks = {.onSuccess = [&](const std::shared_ptr<TaskImage>&) { end(true); },
                            .onFailed = [&](const std::shared_ptr<TaskImage>&,
                                            const Error&) { end(false); }}});
    manager.Include(nullptr, {dir + "/imgs"});
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    manager.Compress({}, testing::Options(""));
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ended == kImages; });
    }
    double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (failed) state.SkipWithError("compressions failed");
    // The encoders' own time, spread over the slots.
    double encoders_ms = kImages * std::chrono::duration<double, std::milli>(encode_time).count() /
                         static_cast<double>(parallel);
    own_ms = (wall_ms - encoders_ms) / kImages;
    state.ResumeTiming();
  }
  state.counters["own_ms_per_image"] = own_ms;
  state.counters["max_running"] = pipe.max_running();
  state.counters["parallel"] = static_cast<double>(parallel);
}
BENCHMARK(BM_CompressThrough)
    ->Args({1, 0, 1})
    ->Args({1, 0, 0})
    ->Args({static_cast<long>(DefaultParallelism()), 2000, 1})
    ->Args({3, 2000, 1})
    ->Args({3, 2000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace core::task
