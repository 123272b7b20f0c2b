// Benchmarks of the target-size search and the pipeline around it.
//
//   TargetSize/<search>/<format>/<percent>: every photograph (JPEG) or PNG of the
//     set compressed toward <percent> of its own size through CompressTargetSize
//     with the real encoders, once with the size model's prediction ("predicted")
//     and once with a plain bisection over the scale ("bisection", the same search
//     with the model's answer fixed at one half). Counters: probes of the scale
//     search per request (mean, max; the normal compression before it is one more
//     encode for every request), the share of requests whose result lands in the
//     window [0.9, 1.0] x requested size, the share above it (the search's
//     fallback: the largest candidate was still too large), and the wall time per
//     request (real time / requests).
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
#include <cstdio>
#include <filesystem>
#include <fstream>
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
#include "web/rpc.pb.h"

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

void UseBuiltTools() {
  global::BinDir = testing::BinaryDir() + "/tools";
}

// A strategy that runs the format's own normal compression and then the scale
// search with the given prediction, counting the search's probes.
class CountingStrategy : public ICompress {
 public:
  CountingStrategy(bool png, PredictScale predict) : png_(png), predict_(std::move(predict)) {}

  StepResult findBestQuality(const std::string& input, std::int64_t T, std::int64_t D, float min,
                             float max) const override {
    return base().findBestQuality(input, T, D, min, max);
  }
  StepResult findBestSize(const std::string& input, const std::string& output, std::int64_t T,
                          std::int64_t D) const override {
    SearchStats stats;
    ChangeSize change = png_ ? pngChangeSize(input, output) : jpgChangeSize(input);
    auto [bytes, err] = targetSizePredictSearch(input, T, D, change, predict_, &stats);
    probes += stats.probes;
    return {std::move(bytes), png_, err};
  }
  StepResult tryNormalCompress(const std::string& input, const std::string& output,
                               const CompressOption* option) const override {
    return base().tryNormalCompress(input, output, option);
  }

  mutable int probes = 0;

 private:
  const ICompress& base() const {
    static const CompressJPEGTargetSize jpeg;
    static const CompressPNGTargetSize png;
    return png_ ? static_cast<const ICompress&>(png) : jpeg;
  }
  bool png_;
  PredictScale predict_;
};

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

  int requests = 0, in_window = 0, above = 0, failed = 0, probes_max = 0;
  long probes_total = 0;
  for (auto _ : state) {
    for (const std::string& file : files) {
      testing::TempDir dir;
      const std::string in = filepath::Join(dir.path(), png ? "in.png" : "in.jpg");
      const std::string out = filepath::Join(dir.path(), png ? "out.png" : "out.jpg");
      stdfs::copy_file(file, in);
      const auto original = static_cast<std::uint64_t>(stdfs::file_size(in));
      const auto target = static_cast<std::uint64_t>(static_cast<double>(original) * fraction);
      const std::int64_t T = ScaledTargetSize(target);

      CountingStrategy strategy(png, predict);
      CompressOption option;
      auto [bytes, err] = CompressTargetSize(in, out, T, kTargetSizeTolerance, &option, strategy);
      ++requests;
      probes_total += strategy.probes;
      probes_max = std::max(probes_max, strategy.probes);
      if (err) {
        ++failed;
        continue;
      }
      const auto size = static_cast<double>(stdfs::file_size(out));
      if (size > static_cast<double>(target)) {
        ++above;
      } else if (size >= 0.9 * static_cast<double>(target)) {
        ++in_window;
      }
    }
  }
  state.counters["requests"] = requests;
  state.counters["probes_mean"] = static_cast<double>(probes_total) / requests;
  state.counters["probes_max"] = probes_max;
  state.counters["in_window_pct"] = 100.0 * in_window / requests;
  state.counters["above_pct"] = 100.0 * above / requests;
  state.counters["failed"] = failed;
  state.counters["ms_per_request"] = benchmark::Counter(
      requests / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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
    std::ofstream(out, std::ios::binary).write(result.data(), static_cast<std::streamsize>(result.size()));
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
