// Benchmarks of the target-size search and the pipeline around it.
//
//   TargetSize/<search>/<format>/<percent>: every photograph (JPEG) or PNG of the
//     set requested at <percent> of its own size, with the real encoders. The
//     normal compression runs once per file (shared by all requests on it); when
//     its result is too large the scale search runs, once with the size model's
//     prediction ("bisection:0") and once as a plain bisection over the scale
//     ("bisection:1": the same search with the model's answer fixed at one half).
//     Counters: requests; searched (requests whose normal result was too large);
//     probes of the scale search per searched request (mean, max; the normal
//     compression is one more encode for every request); the share of requests
//     that end in the window [T - D, T + D] (T = 95 percent of the request), of
//     searched requests that do, and of requests below and above it (above: the
//     search's fallback to the 99 percent probe); the time per request (normal
//     compression plus search).
//   DoCompressOverhead/<size>: doCompress with a route that only writes a result of
//     <size> bytes, against RouteOnly/<size>, the same route called directly; the
//     difference is what the pipeline adds (temporary names, renames, the atomic
//     copy into place, deletes).
//
// Needs the encoder tools (build/tools) and Debian's forensics-samples-files and
// nodejs packages for the pictures. Run from the build directory:
//   src/task/task_target_size_bench --benchmark_filter=TargetSize
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/filepath.h"
#include "base/global.h"
#include "base/log.h"
#include "task/errors.h"
#include "task/pipeline.h"
#include "task/target_size.h"
#include "task/target_size_formats.h"
#include "testing/temp_dir.h"

namespace core::task {
namespace {

namespace stdfs = std::filesystem;

const std::vector<std::string>& Photos() {
  static const std::vector<std::string> files = {
      "/usr/share/forensics-samples/original-files/pic1/IMG_20200827_231612.jpg",
      "/usr/share/forensics-samples/original-files/pic2/IMG_20191224_234846.jpg",
      "/usr/share/forensics-samples/original-files/pic2/IMG_20200124_231153.jpg",
      "/usr/share/forensics-samples/original-files/pic2/IMG_20200608_111614.jpg",
      "/usr/share/forensics-samples/original-files/pic1/IMG_1054.JPG",
      "/usr/share/forensics-samples/original-files/pic1/IMG-20191006-WA0002.jpg",
      "/usr/share/forensics-samples/original-files/pic2/d-debian.jpg",
  };
  return files;
}

const std::vector<std::string>& Pngs() {
  static const std::vector<std::string> files = {
      "/usr/share/forensics-samples/original-files/pic2/d-debian.png",
      "/usr/share/forensics-samples/original-files/pic1/debian.png",
      "/usr/share/doc/nodejs/contributing/doc_img/compare-boxplot.png",
      "/usr/share/doc/nodejs/contributing/doc_img/scatter-plot.png",
      "/usr/share/doc/nodejs/contributing/doc_img/youtube-stream-analytics.png",
  };
  return files;
}

void Quiet() {
  log::SetWriterForTest([](const std::string&) {});
}

void UseBuiltTools() { global::BinDir = testing::BinaryDir() + "/tools"; }

// The normal compression of one file, done once and shared by every request on
// it: the search starts only when its result is too large.
struct Normal {
  std::int64_t size = 0;
  double seconds = 0;
};

const Normal& NormalCompression(const std::string& file, bool png) {
  static std::map<std::string, Normal> cache;
  auto it = cache.find(file);
  if (it != cache.end()) return it->second;
  testing::TempDir dir;
  const std::string in = filepath::Join(dir.path(), png ? "in.png" : "in.jpg");
  const std::string out = filepath::Join(dir.path(), png ? "out.png" : "out.jpg");
  stdfs::copy_file(file, in);
  const auto start = std::chrono::steady_clock::now();
  StepResult r = png ? CompressPNGTargetSize().tryNormalCompress(in, out, nullptr)
                     : CompressJPEGTargetSize().tryNormalCompress(in, out, nullptr);
  Normal n;
  n.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  n.size = r.err ? -1
                 : (r.fileWritten ? static_cast<std::int64_t>(stdfs::file_size(out))
                                  : static_cast<std::int64_t>(r.bytes.size()));
  return cache.emplace(file, n).first->second;
}

// state.range(0): 0 predicted, 1 bisection; range(1): 0 JPEG, 1 PNG; range(2): percent.
void BM_TargetSize(benchmark::State& state) {
  Quiet();
  UseBuiltTools();
  const bool bisection = state.range(0) == 1;
  const bool png = state.range(1) == 1;
  const double fraction = static_cast<double>(state.range(2)) / 100.0;
  const auto& files = png ? Pngs() : Photos();
  PredictScale predict = bisection ? PredictScale([](double) { return 0.5; })
                                   : PredictWith(png ? kPngSizeModel : kJpegSizeModel);

  int requests = 0, searched = 0, in_window = 0, searched_in_window = 0, above = 0, below = 0;
  int failed = 0, probes_max = 0;
  long probes_total = 0;
  double seconds_total = 0;
  for (auto _ : state) {
    for (const std::string& file : files) {
      const Normal& normal = NormalCompression(file, png);
      const auto original = static_cast<std::uint64_t>(stdfs::file_size(file));
      const auto requested = static_cast<std::uint64_t>(static_cast<double>(original) * fraction);
      const std::int64_t T = ScaledTargetSize(requested);
      const auto D = static_cast<std::int64_t>(static_cast<double>(T) * kTargetSizeTolerance);
      ++requests;
      seconds_total += normal.seconds;
      if (normal.size < 0) {
        ++failed;
        continue;
      }
      std::int64_t size = normal.size;
      if (normal.size - D > T) {
        ++searched;
        testing::TempDir dir;
        const std::string in = filepath::Join(dir.path(), png ? "in.png" : "in.jpg");
        const std::string out = filepath::Join(dir.path(), png ? "out.png" : "out.jpg");
        stdfs::copy_file(file, in);
        SearchStats stats;
        ChangeSize change = png ? pngChangeSize(in, out) : jpgChangeSize(in);
        const auto start = std::chrono::steady_clock::now();
        auto search = [&](const ChangeSize& probe) {
          return targetSizePredictSearch(in, T, D, probe, predict, &stats);
        };
        // The PNG strategy's own way: the chosen candidate goes back into the file.
        auto [bytes, err] =
            png ? searchKeepingFileCandidate(out, T, D, change, search) : search(change);
        seconds_total +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        probes_total += stats.probes;
        probes_max = std::max(probes_max, stats.probes);
        if (err) {
          ++failed;
          continue;
        }
        // A PNG search leaves its last probe in the output file.
        size = png ? static_cast<std::int64_t>(stdfs::file_size(out))
                   : static_cast<std::int64_t>(bytes.size());
      }
      if (size - D > T) {
        ++above;
      } else if (T - size > D) {
        ++below;
      } else {
        ++in_window;
        if (normal.size - D > T) ++searched_in_window;
      }
    }
  }
  state.counters["requests"] = requests;
  state.counters["searched"] = searched;
  state.counters["probes_mean"] = searched ? static_cast<double>(probes_total) / searched : 0;
  state.counters["probes_max"] = probes_max;
  state.counters["in_window_pct"] = 100.0 * in_window / requests;
  state.counters["searched_in_window_pct"] = searched ? 100.0 * searched_in_window / searched : 0;
  state.counters["below_pct"] = 100.0 * below / requests;
  state.counters["above_pct"] = 100.0 * above / requests;
  state.counters["failed"] = failed;
  state.counters["ms_per_request"] = 1000.0 * seconds_total / requests;
}
BENCHMARK(BM_TargetSize)
    ->ArgNames({"bisection", "png", "percent"})
    ->ArgsProduct({{0, 1}, {0, 1}, {50, 25, 10}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A route that only writes `size` bytes to its output.
Routes WritingRoutes(const std::string& result) {
  Routes r;
  r.Cjpeg = [&result](const std::string&, const std::string& out) {
    std::ofstream(out, std::ios::binary)
        .write(result.data(), static_cast<std::streamsize>(result.size()));
    return Error();
  };
  return r;
}

void BM_RouteOnly(benchmark::State& state) {
  Quiet();
  testing::TempDir dir;
  const std::string result(static_cast<std::size_t>(state.range(0)), 'r');
  Routes routes = WritingRoutes(result);
  const std::string out = dir.Join("x.jpg.out");
  for (auto _ : state) {
    routes.Cjpeg(dir.Join("a.jpg"), out).Ignore();
    std::remove(out.c_str());
  }
}
BENCHMARK(BM_RouteOnly)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The real file system without flushes to the disk: shows how much of the
// pipeline's overhead is the two fsyncs (file and directory) of the atomic copy.
class NoSyncFileSystem : public FileSystem {
 public:
  Result<FileInfo> Stat(const std::string& p) override { return real_.Stat(p); }
  Result<FileInfo> Lstat(const std::string& p) override { return real_.Lstat(p); }
  Result<std::vector<DirEntry>> ReadDir(const std::string& p) override { return real_.ReadDir(p); }
  Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& p) override {
    return real_.OpenRead(p);
  }
  Result<std::unique_ptr<RandomAccessFile>> OpenRandomAccess(const std::string& p) override {
    return real_.OpenRandomAccess(p);
  }
  Result<std::unique_ptr<WritableFile>> OpenWrite(const std::string& p, OpenMode mode,
                                                  std::uint32_t perm) override {
    auto [file, err] = real_.OpenWrite(p, mode, perm);
    if (err) return {nullptr, err};
    return {std::make_unique<NoSyncFile>(std::move(file)), {}};
  }
  Error Chmod(const std::string& p, std::uint32_t perm) override { return real_.Chmod(p, perm); }
  Error Rename(const std::string& a, const std::string& b) override { return real_.Rename(a, b); }
  Error Remove(const std::string& p) override { return real_.Remove(p); }
  Error Mkdir(const std::string& p, std::uint32_t perm) override { return real_.Mkdir(p, perm); }
  Error SyncDir(const std::string&) override { return {}; }

 private:
  class NoSyncFile : public WritableFile {
   public:
    explicit NoSyncFile(std::unique_ptr<WritableFile> f) : f_(std::move(f)) {}
    Error Write(std::string_view data) override { return f_->Write(data); }
    Error Sync() override { return {}; }
    Error Close() override { return f_->Close(); }

   private:
    std::unique_ptr<WritableFile> f_;
  };
  FileSystem& real_ = RealFileSystem();
};

// range(0): result size; range(1): 1 with the flushes to the disk, 0 without.
void BM_DoCompressOverhead(benchmark::State& state) {
  Quiet();
  testing::TempDir dir;
  const std::string in = dir.WriteFile("p/a.jpg", "\xFF\xD8\xFF\xE0 input");
  stdfs::create_directories(dir.Join("q"));
  const std::string out = dir.Join("q/a.jpg");
  const std::string result(static_cast<std::size_t>(state.range(0)), 'r');
  Routes routes = WritingRoutes(result);
  NoSyncFileSystem no_sync;
  FileSystem& fs = state.range(1) == 1 ? RealFileSystem() : no_sync;
  for (auto _ : state) {
    if (Error err = doCompress("jpg", "", in, out, nullptr, routes, fs)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_DoCompressOverhead)
    ->ArgNames({"bytes", "sync"})
    ->ArgsProduct({{64 << 10, 1 << 20}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace core::task
