// The metadata step's cost per image, next to nothing else: a 3000 x 2000 photo
// with every kind of metadata (metadata_fixtures.h) as original, a re-encode
// without metadata as JPEG result, and a simple WebP as WebP result. The step
// reads the leading segments or chunks of both files once, writes the result's
// metadata and checks orientation and ICC profile.
#include <benchmark/benchmark.h>

#include <string>

#include "img/carry_metadata.h"
#include "testing/img/compress_fixtures.h"
#include "testing/img/metadata_fixtures.h"
#include "testing/test_images.h"

namespace core::img {
namespace {

constexpr int kWidth = 3000, kHeight = 2000;

struct Inputs {
  fixtures::MetadataPhoto photo = fixtures::MakeMetadataPhoto(kWidth, kHeight);
  std::string jpeg =
      fixtures::EncodeJpeg(testimg::SyntheticPhoto(kWidth, kHeight, 3).pixels, kWidth, kHeight, 80);
  // A simple lossy WebP of the same size: its picture data is never read.
  std::string webp = [] {
    std::string payload("\x10\x02\x00\x9d\x01\x2a\xb8\x0b\xd0\x07", 10);
    payload.resize(400000, 'x');
    std::string f = "RIFF";
    const auto put = [&f](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) f += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(static_cast<std::uint32_t>(payload.size() + 12));
    f += "WEBPVP8 ";
    put(static_cast<std::uint32_t>(payload.size()));
    return f + payload;
  }();
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void Run(benchmark::State& state, const std::string& original, const std::string& result,
         MetadataMode mode) {
  for (auto _ : state) {
    auto [out, err] = CarryMetadata(original, result, mode);
    if (err) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(original.size() + result.size()));
}

void BM_JpegResult(benchmark::State& state) {
  Run(state, inputs().photo.jpeg, inputs().jpeg, static_cast<MetadataMode>(state.range(0)));
}
void BM_PngResult(benchmark::State& state) {
  Run(state, inputs().photo.png, inputs().photo.png, static_cast<MetadataMode>(state.range(0)));
}
void BM_WebpResult(benchmark::State& state) {
  Run(state, inputs().photo.jpeg, inputs().webp, static_cast<MetadataMode>(state.range(0)));
}
// 0 default, 1 all, 2 private.
BENCHMARK(BM_JpegResult)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PngResult)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebpResult)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace core::img
