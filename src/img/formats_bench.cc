// Detection and header probes on large files: time per call, and bytes read per
// call counted twice, by the source (FileSource::bytes_read) and by the kernel
// (rchar of /proc/self/io, which counts every byte that read()/pread() returned).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "img/formats.h"
#include "testing/temp_dir.h"
#include "testing/test_codecs.h"

namespace core::img {
namespace {

using testcodec::Bytes;

// Bytes read by this process so far, from /proc/self/io.
std::uint64_t ReadChars() {
  // Reads the whole pseudo-file with a single read of at most 511 bytes, leaving room for the
  // terminator. It returns 0 if the open or read fails or the "rchar:" field is absent.
  char buf[512];
  const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* p = std::strstr(buf, "rchar:");
  // p + 6 points just past "rchar:", and strtoull skips the spaces before the number.
  return p ? std::strtoull(p + 6, nullptr, 10) : 0;
}

// What one ReadChars() call itself adds to rchar.
std::uint64_t ReadCharsOverhead() {
  // Two calls in a row: the difference is what one ReadChars read of /proc/self/io adds to rchar.
  // ReportKernelBytes subtracts it so that its own closing read is not counted.
  const std::uint64_t a = ReadChars();
  const std::uint64_t b = ReadChars();
  return b - a;
}

// A noisy photo-like picture, so that the encoded files are photo-sized.
Bytes Samples(int w, int h, int channels) {
  Bytes px(static_cast<std::size_t>(w) * h * channels);
  std::uint32_t state = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        // A linear congruential step; its top three bits (state >> 29, 0 to 7) are the noise added
        // to the smooth base.
        state = state * 1664525u + 1013904223u;
        // Smooth bands per channel: at x = 23, y = 0, c = 0 the base is 23 * 1 / 23 = 1. Adding
        // noise can pass 255 and wraps in the uint8 cast.
        const int base = (x * (c + 1) / 23 + y * (3 - c) / 17) & 0xFF;
        px[(static_cast<std::size_t>(y) * w + x) * channels + c] =
            static_cast<std::uint8_t>(base + (state >> 29));
      }
    }
  }
  return px;
}

// Builds a 6000x4000 RGB JPEG and a 4000x3000 RGB PNG once and writes them into a temporary
// directory. The sizes are kept for the file_bytes counters.
struct Files {
  core::testing::TempDir dir;
  std::string jpeg;  // 6000 x 4000 (24 megapixels)
  std::string png;   // 4000 x 3000
  std::uint64_t jpeg_size = 0, png_size = 0;

  Files() {
    const Bytes jpeg_bytes =
        testcodec::EncodeJpeg(6000, 4000, testcodec::JpegSpace::kRGB, Samples(6000, 4000, 3), 90);
    testcodec::PngParams params;
    params.width = 4000;
    params.height = 3000;
    params.color_type = 2;
    params.samples = Samples(4000, 3000, 3);
    const Bytes png_bytes = testcodec::EncodePng(params);
    jpeg = dir.WriteFile("large.jpg", std::string(jpeg_bytes.begin(), jpeg_bytes.end()));
    png = dir.WriteFile("large.png", std::string(png_bytes.begin(), png_bytes.end()));
    jpeg_size = jpeg_bytes.size();
    png_size = png_bytes.size();
  }
};

Files& TheFiles() {
  // Built on first use and never freed, so each benchmark shares the same files and no destructor
  // runs at exit.
  static Files* files = new Files();
  return *files;
}

void ReportKernelBytes(benchmark::State& state, std::uint64_t before, std::uint64_t overhead) {
  const std::uint64_t after = ReadChars();
  // Example: 1000 iterations with 8000 bytes above the overhead gives 8 kernel bytes per call.
  state.counters["kernel_bytes_per_call"] =
      static_cast<double>(after - before - overhead) / static_cast<double>(state.iterations());
}

void BM_DetectFileFormat(benchmark::State& state) {
  const std::string& path = TheFiles().jpeg;
  // Measured before the before-snapshot is taken, so the subtraction matches a ReadChars call made
  // under the same conditions.
  const std::uint64_t overhead = ReadCharsOverhead();
  const std::uint64_t before = ReadChars();
  for (auto _ : state) {
    auto [format, err] = DetectFileFormat(path);
    benchmark::DoNotOptimize(format);
  }
  ReportKernelBytes(state, before, overhead);
  // One extra detection outside the timed loop, on a FileSource, counts the bytes the source
  // handed out, for comparison with the kernel's figure.
  auto [src, err] = FileSource::Open(path);
  auto [format, derr] = DetectSourceFormat(*src);
  state.counters["source_bytes_per_call"] = static_cast<double>(src->bytes_read());
  state.counters["file_bytes"] = static_cast<double>(TheFiles().jpeg_size);
  state.SetLabel(format);
}
BENCHMARK(BM_DetectFileFormat);

void ProbeBench(benchmark::State& state, const std::string& path, std::uint64_t file_size) {
  const std::uint64_t overhead = ReadCharsOverhead();
  const std::uint64_t before = ReadChars();
  for (auto _ : state) {
    auto result = readDecodeConfig(path);
    // A failed probe stops the benchmark with the probe's error text instead of timing failures.
    if (result.err) state.SkipWithError(result.err.text().c_str());
    benchmark::DoNotOptimize(result.config);
  }
  ReportKernelBytes(state, before, overhead);
  auto [src, err] = FileSource::Open(path);
  // This untimed probe also supplies the label, showing the decoder's name and the reported size.
  auto [config, format, derr] = DecodeConfig(*src);
  state.counters["source_bytes_per_call"] = static_cast<double>(src->bytes_read());
  state.counters["file_bytes"] = static_cast<double>(file_size);
  state.SetLabel(format + " " + std::to_string(config.width) + "x" + std::to_string(config.height));
}

void BM_ReadDecodeConfigJpeg(benchmark::State& state) {
  ProbeBench(state, TheFiles().jpeg, TheFiles().jpeg_size);
}
BENCHMARK(BM_ReadDecodeConfigJpeg);

void BM_ReadDecodeConfigPng(benchmark::State& state) {
  ProbeBench(state, TheFiles().png, TheFiles().png_size);
}
BENCHMARK(BM_ReadDecodeConfigPng);

// For scale: the full decode that GetDimensions does.
void BM_GetDimensionsJpeg(benchmark::State& state) {
  for (auto _ : state) {
    auto d = GetDimensions(TheFiles().jpeg);
    benchmark::DoNotOptimize(d.width);
  }
}
BENCHMARK(BM_GetDimensionsJpeg)->Unit(benchmark::kMillisecond);

void BM_GetDimensionsPng(benchmark::State& state) {
  for (auto _ : state) {
    auto d = GetDimensions(TheFiles().png);
    benchmark::DoNotOptimize(d.width);
  }
}
BENCHMARK(BM_GetDimensionsPng)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace core::img
