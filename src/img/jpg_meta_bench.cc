// Segment parsing, thumbnail stripping and EXIF decoding on a 24-megapixel
// camera-like JPEG (6000 x 4000, EXIF APP1 with IFD0, an EXIF sub-directory and
// a 160 x 120 thumbnail). Counters show how many bytes each operation read
// through its reader next to the size of the header (the bytes in front of the
// entropy-coded data) and of the whole file.
#include <benchmark/benchmark.h>

#include <cstring>

#include "base/log.h"
#include "exif/exif.h"
#include "img/jpg_meta.h"
#include "testing/temp_dir.h"
#include "testing/test_codecs.h"
#include "testing/tiff/tiff_fixture.h"

namespace core::img {
namespace {

using core::testing::B;
using core::testing::Bytes;
using core::testing::TiffBlock;
using tiff::ByteOrder;

constexpr int kWidth = 6000, kHeight = 4000;

// Fills w*h RGB triples with three gradients (along x, along y and along the diagonal), each plus
// 4-bit noise from a fixed-seed linear congruential step, so every run encodes the same picture,
// and it is not flat.
Bytes Pixels(int w, int h) {
  Bytes rgb(static_cast<std::size_t>(w) * h * 3);
  std::uint32_t noise = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      noise = noise * 1103515245 + 12345;
      // Keeps 0..15 from the high half; a sum above 255 wraps modulo 256 in the uint8_t cast.
      std::uint8_t n = static_cast<std::uint8_t>((noise >> 16) & 15);
      std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
      rgb[i] = static_cast<std::uint8_t>(x * 255 / w + n);
      rgb[i + 1] = static_cast<std::uint8_t>(y * 255 / h + n);
      rgb[i + 2] = static_cast<std::uint8_t>((x + y) * 255 / (w + h) + n);
    }
  }
  return rgb;
}

// A big-endian TIFF block: IFD0 at 8 links on to the directory at 400, and its 0x8769 entry points
// at the sub-directory at 240. The directory at 400 holds the values 500 and thumb.size(), and the
// thumbnail bytes are written at offset 500.
Bytes ExifBlock(const Bytes& thumb) {
  TiffBlock t(ByteOrder::kBigEndian, 8);
  t.Dir(8,
        {{0x10F, tiff::DTAscii, 8, 200},
         {0x110, tiff::DTAscii, 12, 208},
         {0x112, tiff::DTShort, 1, 1},
         {0x11A, tiff::DTRational, 1, 220},
         {0x11B, tiff::DTRational, 1, 228},
         {0x8769, tiff::DTLong, 1, 240}},
        400);
  t.PutBytes(200, B(std::string_view("Camera\0\0", 8)));
  t.PutBytes(208, B(std::string_view("Model 24MP\0\0", 12)));
  // The two rationals that IFD0's entries point at (220 and 228), each 72/1.
  t.Put32(220, 72), t.Put32(224, 1), t.Put32(228, 72), t.Put32(232, 1);
  t.Dir(240,
        {{0x829A, tiff::DTRational, 1, 300},
         {0x8827, tiff::DTShort, 1, 100},
         {0x9003, tiff::DTAscii, 20, 308}},
        0);
  // The rational at 300 that the sub-directory points at: 1/125.
  t.Put32(300, 1), t.Put32(304, 125);
  t.PutBytes(308, B(std::string_view("2024:05:01 12:00:00\0", 20)));
  t.Dir(400,
        {{0x103, tiff::DTShort, 1, 6},
         {0x201, tiff::DTLong, 1, 500},
         {0x202, tiff::DTLong, 1, static_cast<std::uint32_t>(thumb.size())}},
        0);
  t.PutBytes(500, thumb);
  return t.bytes();
}

struct Sample {
  Bytes jpeg;
  std::string path;
  std::size_t header = 0;    // bytes in front of the entropy-coded data
  std::size_t app1_end = 0;  // end of the EXIF segment
  core::testing::TempDir dir;
};

// Built on first use and never freed, so every benchmark shares one encoded file and one temp
// directory; each benchmark calls this before its timed loop, which keeps the 24-megapixel encode
// out of the timing.
const Sample& TheSample() {
  static Sample* s = [] {
    auto* s = new Sample;
    using testcodec::JpegSpace;
    Bytes encoded =
        testcodec::EncodeJpeg(kWidth, kHeight, JpegSpace::kRGB, Pixels(kWidth, kHeight), 90);
    Bytes thumb = testcodec::EncodeJpeg(160, 120, JpegSpace::kRGB, Pixels(160, 120), 80);
    Bytes app1 = core::testing::ExifSegment(ExifBlock(thumb));
    // SOI, the EXIF segment, then everything the encoder wrote after its SOI.
    s->jpeg =
        core::testing::Cat({core::testing::SOI(), app1, Bytes(encoded.begin() + 2, encoded.end())});
    s->app1_end = 2 + app1.size();
    io::BytesReader r(s->jpeg);
    // Parsing stops after the first SOS header, so the serialised list is exactly the bytes in
    // front of the entropy-coded data.
    s->header = ParseJPGChunksFromReader(r).value.Data().size();
    std::string bytes(s->jpeg.begin(), s->jpeg.end());
    s->path = s->dir.WriteFile("camera.jpg", bytes);
    // StripThumbnail prints two lines on every call; this writer drops them for the rest of the
    // process.
    log::SetWriterForTest([](const std::string&) {});  // the "get exif" lines
    return s;
  }();
  return *s;
}

void Report(benchmark::State& state, std::uint64_t bytes_read) {
  const Sample& s = TheSample();
  state.counters["bytes_read"] = static_cast<double>(bytes_read);
  state.counters["header_bytes"] = static_cast<double>(s.header);
  state.counters["app1_end"] = static_cast<double>(s.app1_end);
  state.counters["file_bytes"] = static_cast<double>(s.jpeg.size());
}

// What the JPEG adapter does before serialising: parse, StripXMP, StripThumbnail.
void BM_ParseAndStrip_Memory(benchmark::State& state) {
  const Sample& s = TheSample();
  std::uint64_t read = 0;
  for (auto _ : state) {
    io::BytesReader bytes(s.jpeg);
    io::CountingReader r(bytes);
    auto [list, err] = ParseJPGChunksFromReader(r);
    list.StripXMP();
    Error serr = list.StripThumbnail();
    benchmark::DoNotOptimize(serr);
    // Every iteration reads the same input, so the last count stands for all of them.
    read = r.bytes_read();
  }
  Report(state, read);
}
BENCHMARK(BM_ParseAndStrip_Memory)->Unit(benchmark::kMicrosecond);

void BM_ParseAndStrip_File(benchmark::State& state) {
  const Sample& s = TheSample();
  std::uint64_t read = 0;
  for (auto _ : state) {
    // Opening inside the loop puts the open and the file reads in the timing.
    auto [f, oerr] = io::FileReader::Open(s.path);
    io::CountingReader r(*f);
    auto [list, err] = ParseJPGChunksFromReader(r);
    list.StripXMP();
    Error serr = list.StripThumbnail();
    benchmark::DoNotOptimize(serr);
    read = r.bytes_read();
  }
  Report(state, read);
}
BENCHMARK(BM_ParseAndStrip_File)->Unit(benchmark::kMicrosecond);

// The whole adapter step including Bytes, which copies the untouched rest once.
void BM_ParseStripBytes_Memory(benchmark::State& state) {
  const Sample& s = TheSample();
  std::uint64_t read = 0;
  for (auto _ : state) {
    io::BytesReader bytes(s.jpeg);
    io::CountingReader r(bytes);
    auto [list, err] = ParseJPGChunksFromReader(r);
    list.StripXMP();
    Error serr = list.StripThumbnail();
    benchmark::DoNotOptimize(serr);
    // Bytes reads the rest through the counting reader, so bytes_read here grows to the whole
    // file, unlike the two parse-only benchmarks.
    auto out = list.Bytes();
    benchmark::DoNotOptimize(out.value.data());
    read = r.bytes_read();
  }
  Report(state, read);
}
BENCHMARK(BM_ParseStripBytes_Memory)->Unit(benchmark::kMicrosecond);

void BM_ExifDecode_File(benchmark::State& state) {
  const Sample& s = TheSample();
  std::uint64_t read = 0;
  std::size_t thumb = 0;
  for (auto _ : state) {
    auto [f, oerr] = io::FileReader::Open(s.path);
    io::CountingReader r(*f);
    // How far EXIF decoding reads through the file is shown next to header_bytes and app1_end.
    auto [x, err] = exif::Decode(r);
    auto t = x->JpegThumbnail();
    thumb = t.value.size();
    read = r.bytes_read();
  }
  Report(state, read);
  state.counters["thumb_bytes"] = static_cast<double>(thumb);
}
BENCHMARK(BM_ExifDecode_File)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace core::img
