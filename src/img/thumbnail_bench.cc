// In-process timings of the resampler, the scaled JPEG re-encoder and the
// thumbnail builder on generated pictures. Whole-command comparisons with the
// reference tools are in bench/thumbnail.sh.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "epeg/epeg_bridge.h"
#include "img/thumbnail.h"
#include "pixel/resample.h"
#include "testing/temp_dir.h"
#include "testing/test_images.h"

namespace core::img {
namespace {

// Generated pictures, made once per process.
class Pictures {
 public:
  static Pictures& Get() {
    static Pictures p;
    return p;
  }
  const Image& Photo(int w, int h, int channels) {
    auto& slot = photos_[{w, h, channels}];
    if (slot.empty()) slot = testimg::SyntheticPhoto(w, h, channels);
    return slot;
  }
  std::string Jpeg(int w, int h, bool progressive) {
    const std::string name =
        std::to_string(w) + "x" + std::to_string(h) + (progressive ? "p" : "") + ".jpg";
    auto it = files_.find(name);
    if (it != files_.end()) return it->second;
    const auto bytes =
        testimg::EncodeJpeg(Photo(w, h, 3), {.quality = 90, .progressive = progressive});
    return files_[name] = dir_.WriteFile(name, std::string(bytes.begin(), bytes.end()));
  }
  std::string Png(int w, int h) {
    const std::string name = std::to_string(w) + "x" + std::to_string(h) + ".png";
    auto it = files_.find(name);
    if (it != files_.end()) return it->second;
    const auto bytes = PNGImageToBytes(Photo(w, h, 4)).value;
    return files_[name] = dir_.WriteFile(name, std::string(bytes.begin(), bytes.end()));
  }

 private:
  core::testing::TempDir dir_;
  std::map<std::tuple<int, int, int>, Image> photos_;
  std::map<std::string, std::string> files_;
};

void BM_Resample(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const int out_w = static_cast<int>(state.range(2));
  const int out_h = static_cast<int>(state.range(3));
  const int channels = static_cast<int>(state.range(4));
  const Image& src = Pictures::Get().Photo(w, h, channels);
  for (auto _ : state) benchmark::DoNotOptimize(Resample(src, out_w, out_h));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(w) * h);
}
BENCHMARK(BM_Resample)
    ->Args({4000, 3000, 120, 90, 3})     // thumbnail of a full decode
    ->Args({5120, 5120, 120, 120, 4})    // the largest PNG that gets a thumbnail
    ->Args({3000, 2000, 2999, 1999, 3})  // the residual step of a scaled decode
    ->Unit(benchmark::kMillisecond);

void BM_EpegThumbnail(benchmark::State& state) {
  const std::string path = Pictures::Get().Jpeg(4000, 3000, state.range(0) != 0);
  for (auto _ : state) {
    auto r = epeg::Thumbnail(path, kThumbnailSize, kThumbnailEpegQuality, epeg::ScaleTypeFitMax);
    if (r.err) state.SkipWithError(r.err.text().c_str());
  }
}
BENCHMARK(BM_EpegThumbnail)->Arg(0)->Arg(1)->ArgName("progressive")->Unit(benchmark::kMillisecond);

void BM_EpegResizeHalf(benchmark::State& state) {
  const std::string path = Pictures::Get().Jpeg(4000, 3000, false);
  const int w = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto r = epeg::Resize(path, "", w, w * 3 / 4);
    if (r.err) state.SkipWithError(r.err.text().c_str());
  }
}
BENCHMARK(BM_EpegResizeHalf)->Arg(2000)->Arg(1999)->ArgName("width")->Unit(benchmark::kMillisecond);

void BM_MakeThumbnailPng(benchmark::State& state) {
  const std::string path = Pictures::Get().Png(2000, 2000);
  for (auto _ : state) {
    auto r = MakeThumbnail(path);
    if (r.err) state.SkipWithError(r.err.text().c_str());
  }
}
BENCHMARK(BM_MakeThumbnailPng)->Unit(benchmark::kMillisecond);

// A 12-megapixel baseline JPEG without EXIF: header probe, failed EXIF lookup,
// reduced-scale decode.
void BM_MakeThumbnailJpeg(benchmark::State& state) {
  const std::string path = Pictures::Get().Jpeg(4000, 3000, false);
  for (auto _ : state) {
    auto r = MakeThumbnail(path);
    if (r.err) state.SkipWithError(r.err.text().c_str());
  }
}
BENCHMARK(BM_MakeThumbnailJpeg)->Unit(benchmark::kMillisecond);

// A phone photo with its EXIF preview (Debian's forensics-samples-files).
constexpr const char* kCameraPhoto =
    "/usr/share/forensics-samples/original-files/pic1/IMG_20200827_231612.jpg";

void BM_MakeThumbnailCamera(benchmark::State& state) {
  for (auto _ : state) {
    auto r = MakeThumbnail(kCameraPhoto);
    if (r.err) {
      state.SkipWithError(r.err.text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_MakeThumbnailCamera)->Unit(benchmark::kMillisecond);

// Encoding a thumbnail the size of a camera preview (320 x 240) as PNG.
void BM_PNGImageToBytes(benchmark::State& state) {
  const Image& img = Pictures::Get().Photo(320, 240, 3);
  for (auto _ : state) benchmark::DoNotOptimize(PNGImageToBytes(img));
}
BENCHMARK(BM_PNGImageToBytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace core::img
