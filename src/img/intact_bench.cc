// The cost of the structure checks that run before and after every compression:
// reading a JPEG's segments and scans up to its end, the PNG and GIF walks, and
// building a result that carries a motion photo's video. Pictures in memory; the
// bytes per second say how the walk scales with the file.
#include <benchmark/benchmark.h>

#include "img/intact.h"
#include "img/jpeg_structure.h"
#include "testing/structure_fixtures.h"
#include "testing/test_codecs.h"
#include "testing/test_images.h"

namespace core::img {
namespace {

using fixture::Bytes;

// A 12-megapixel photo-like JPEG, as phones take them.
const Bytes& photo() {
  static const Bytes b =
      testimg::EncodeJpeg(testimg::SyntheticPhoto(4000, 3000, 3), {.quality = 90});
  return b;
}

const Bytes& motionPhoto() {
  static const Bytes b = fixture::MotionPhoto(photo(), fixture::Pattern(3 << 20, 1));
  return b;
}

void BM_JpegStructure(benchmark::State& state) {
  const Bytes& f = photo();
  for (auto _ : state) benchmark::DoNotOptimize(ReadJpegStructure(f));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.size()));
  state.counters["file_bytes"] = static_cast<double>(f.size());
}
BENCHMARK(BM_JpegStructure)->Unit(benchmark::kMillisecond);

void BM_KeepMotionPhotoVideo(benchmark::State& state) {
  const Bytes& f = motionPhoto();
  const Bytes encoded =
      testimg::EncodeJpeg(testimg::SyntheticPhoto(4000, 3000, 3), {.quality = 67});
  for (auto _ : state) benchmark::DoNotOptimize(KeepJpegExtras(f, encoded));
  state.counters["file_bytes"] = static_cast<double>(f.size());
}
BENCHMARK(BM_KeepMotionPhotoVideo)->Unit(benchmark::kMillisecond);

void BM_PngIntact(benchmark::State& state) {
  const Image img = testimg::SyntheticPhoto(2000, 1500, 3);
  testcodec::PngParams p{.width = img.width, .height = img.height, .color_type = 2};
  p.samples.assign(img.pixels.begin(), img.pixels.end());
  const Bytes f = testcodec::EncodePng(p);
  for (auto _ : state) benchmark::DoNotOptimize(CheckPngIntact(f));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.size()));
  state.counters["file_bytes"] = static_cast<double>(f.size());
}
BENCHMARK(BM_PngIntact)->Unit(benchmark::kMillisecond);

void BM_GifIntact(benchmark::State& state) {
  std::vector<testcodec::GifFrame> frames;
  for (int i = 0; i < 20; ++i) {
    testcodec::GifFrame fr{.width = 400, .height = 300};
    fr.indices.resize(400 * 300);
    for (std::size_t k = 0; k < fr.indices.size(); ++k) {
      fr.indices[k] = static_cast<std::uint8_t>((k * 13 + i * 7 + k / 400) & 1);
    }
    frames.push_back(std::move(fr));
  }
  const Bytes f = testcodec::EncodeGif(400, 300, {{0, 0, 0}, {255, 255, 255}}, frames);
  for (auto _ : state) benchmark::DoNotOptimize(CheckGifIntact(f));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.size()));
  state.counters["file_bytes"] = static_cast<double>(f.size());
}
BENCHMARK(BM_GifIntact)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace core::img
