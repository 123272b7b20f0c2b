#include "tools/png_recompress/recompress.h"

#include <libdeflate.h>
#include <zopfli/zlib_container.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "tools/png_recompress/filters.h"
#include "tools/png_recompress/png_file.h"
#include "tools/png_recompress/reduce.h"

namespace core::pngre {

namespace {

// Candidates are ranked on a sample of row bands of about this size in all
// (the whole image when smaller), compressed at kRankLevel, which is fast and
// ranks close to the final level; the best ones then get the final level.
// Level 9 rather than a faster one: its longer matches see what the final
// level sees in unfiltered palette rows (long repeats), which level 6 ranked
// well behind filtered rows that then ended up to 11 % larger.
constexpr std::size_t kSampleBytes = 512 * 1024;
constexpr int kRankLevel = 9;
// Rows of at most one byte a pixel rank as well on a quarter of that, and on
// a small quantised picture the ranking is otherwise half of the time.
constexpr std::size_t kNarrowSampleBytes = 128 * 1024;
// How many of the best ranked candidates get the final level: three for small
// images (milliseconds), two up to kFinalTwoLimit filtered bytes, one above.
// The ranking of close candidates is not always right.
constexpr std::size_t kFinalThreeLimit = 384 * 1024;
constexpr std::size_t kFinalTwoLimit = 8 * 1024 * 1024;
// Only candidates ranked within this fraction of the best get the final level:
// the final level has reordered candidates up to about 1.5 % apart, never one
// ranked further behind, and each final pass costs ten to twenty ranking passes.
constexpr double kFinalMargin = 0.02;
// Per-row brute force is tried up to this many filtered bytes (effort 3).
constexpr std::size_t kBruteLimit = 256 * 1024;
// Chunk data longer than this is split over several IDAT chunks.
constexpr std::size_t kMaxIdat = 0x7FFFFFFF;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// libdeflate's levels 10 to 12 search ever harder for the cheapest parse; on a
// photograph each step costs about twice the time of the one below for 4-7%
// fewer bytes. Large images step down so that a wallpaper takes seconds, not
// minutes (effort 4 always takes the strongest level).
constexpr std::size_t kLevel12Limit = 4 * 1024 * 1024;
constexpr std::size_t kLevel11Limit = 16 * 1024 * 1024;
// Rows of at most one byte a pixel (palette images, above all a quantiser's
// output) keep the strongest level up to this size: their long repeats are
// what level 12 finds and level 11 misses (a 3700x2400 quantised wallpaper:
// 3.5-8 % fewer bytes for about twice the time, still far below other tools'
// time). Level 11 on them, or on noisy data where level 12 gains only
// 0.05-0.35 %, was measured: half the time of those pictures, but 0.9 % more
// bytes over a corpus of quantised pictures.
constexpr std::size_t kNarrowLevel12Limit = 16 * 1024 * 1024;

int FinalLevel(int effort, std::size_t filtered_bytes, bool narrow_pixels) {
  switch (effort) {
    case 0:
      return 0;
    case 1:
      return 6;
    case 2:
      return 9;
    case 3:
      if (narrow_pixels && filtered_bytes <= kNarrowLevel12Limit) return 12;
      if (filtered_bytes > kLevel11Limit) return 10;
      if (filtered_bytes > kLevel12Limit) return 11;
      return 12;
    default:
      return 12;
  }
}

std::vector<std::uint8_t> Zlib(libdeflate_compressor* c, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(c, data.size()));
  const std::size_t n =
      libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size());
  out.resize(n);
  return out;
}

// zopfli's iterated parse and its optimal block splits find 3-13 % fewer bytes
// than libdeflate's level 12 on redundant pictures (diagrams, icons, flat
// quantised wallpapers; the most where the picture deflates to a few per cent
// of its filtered bytes) and well under 1 % on noisy ones, at ten times level
// 12's time or more: about 2-5 microseconds a filtered byte for one iteration.
// So it finishes the best candidate at effort 4 only, where the caller asks
// for the smallest file whatever it costs. At effort 3 (the compression
// route's) it was measured on pictures of at most 4.5 MiB of filtered bytes
// that deflate to at most an eighth: 1 % fewer bytes over a batch's PNGs for
// 2.3 times the whole PNG route's CPU (a 2100x2100 diagram: 14 s instead of 3 s).
// Fifteen iterations up to this many filtered bytes, five above.
constexpr std::size_t kZopfliFifteenLimit = 512 * 1024;
// Below this many filtered bytes (icons) zopfli writes one block: its search
// for block splits alone takes up to half a second there, for a few bytes.
constexpr std::size_t kZopfliSplitFrom = 32 * 1024;

// How many zopfli iterations the kept candidate gets; 0: none. A sample is
// estimated at libdeflate's level only.
int ZopfliIterations(const Options& options, std::size_t filtered) {
  if (!options.zopfli || options.sample_band_rows != 0 || options.effort < 4) return 0;
  return filtered <= kZopfliFifteenLimit ? 15 : 5;
}

// data deflated by zopfli into a zlib stream.
std::vector<std::uint8_t> ZopfliZlib(std::span<const std::uint8_t> data, int iterations) {
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  options.numiterations = iterations;
  options.blocksplitting = data.size() >= kZopfliSplitFrom ? 1 : 0;
  unsigned char* out = nullptr;
  std::size_t size = 0;
  ZopfliZlibCompress(&options, data.data(), data.size(), &out, &size);
  std::vector<std::uint8_t> z(out, out + size);
  std::free(out);
  return z;
}

// One way to write the image: a representation (the input's own or a reduced
// one) and a filter strategy.
struct Candidate {
  const Raster* raster;
  const Reduced* reduced;  // null: the input's own representation
  Strategy strategy;
  std::size_t rank = 0;
};

// band_rows rows from kSampleBands places spread over the image, each band a
// pass of its own, so that the sample filters as the whole would; the whole
// image when the bands would cover it.
Raster SampleOf(const Raster& r, std::uint64_t band_rows) {
  std::uint64_t total_rows = 0;
  for (const Pass& p : r.passes) total_rows += p.height;
  if (band_rows * kSampleBands >= total_rows) return r;
  Raster s;
  s.header = r.header;
  for (int b = 0; b < kSampleBands; ++b) {
    std::uint64_t start = total_rows * static_cast<std::uint64_t>(b) / kSampleBands;
    std::size_t offset = 0;
    for (const Pass& p : r.passes) {
      const std::size_t rb = r.header.RowBytes(p.width);
      if (start < p.height) {
        const std::uint32_t n =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(band_rows, p.height - start));
        s.passes.push_back({p.width, n});
        const std::uint8_t* from = r.rows.data() + offset + start * rb;
        s.rows.insert(s.rows.end(), from, from + std::size_t{n} * rb);
        break;
      }
      start -= p.height;
      offset += std::size_t{p.height} * rb;
    }
  }
  return s;
}

std::size_t FilteredSize(const Raster& r) {
  std::size_t n = 0;
  for (const Pass& p : r.passes) n += std::size_t{p.height} * (r.header.RowBytes(p.width) + 1);
  return n;
}

bool IsPaletteChunk(const Chunk& c) { return c.type == "PLTE" || c.type == "tRNS"; }

std::vector<std::uint8_t> Serialise(const PngFile& f, const Candidate& c, ChunkPolicy policy,
                                    std::span<const std::uint8_t> zdata) {
  const Header& h = c.raster->header;
  std::vector<std::uint8_t> out(std::begin(kSignature), std::end(kSignature));
  const std::uint8_t ihdr[13] = {static_cast<std::uint8_t>(h.width >> 24),
                                 static_cast<std::uint8_t>(h.width >> 16),
                                 static_cast<std::uint8_t>(h.width >> 8),
                                 static_cast<std::uint8_t>(h.width),
                                 static_cast<std::uint8_t>(h.height >> 24),
                                 static_cast<std::uint8_t>(h.height >> 16),
                                 static_cast<std::uint8_t>(h.height >> 8),
                                 static_cast<std::uint8_t>(h.height),
                                 h.depth,
                                 h.colour,
                                 0,
                                 0,
                                 static_cast<std::uint8_t>(h.interlaced ? 1 : 0)};
  AppendChunk(out, "IHDR", ihdr);
  const bool keep_all = policy == ChunkPolicy::kKeepAll;
  for (const Chunk& ch : f.before_data) {
    if (c.reduced != nullptr && IsPaletteChunk(ch)) continue;
    if (keep_all || IsPaletteChunk(ch)) AppendChunk(out, ch.type, ch.data);
  }
  if (c.reduced != nullptr) {
    if (!c.reduced->plte.empty()) AppendChunk(out, "PLTE", c.reduced->plte);
    if (!c.reduced->trns.empty()) AppendChunk(out, "tRNS", c.reduced->trns);
  }
  for (std::size_t pos = 0; pos < zdata.size() || pos == 0; pos += kMaxIdat) {
    AppendChunk(out, "IDAT", zdata.subspan(pos, std::min(kMaxIdat, zdata.size() - pos)));
    if (zdata.empty()) break;
  }
  if (keep_all) {
    for (const Chunk& ch : f.after_data) AppendChunk(out, ch.type, ch.data);
  }
  AppendChunk(out, "IEND", {});
  return out;
}

std::span<const std::uint8_t> ChunkData(const std::vector<Chunk>& chunks, std::string_view type) {
  for (const Chunk& c : chunks) {
    if (c.type == type) return c.data;
  }
  return {};
}

}  // namespace

std::uint64_t SampleBandRows(std::span<const std::uint8_t> png, std::size_t sample_bytes) {
  // The header's fields, read where every PNG has them (signature, IHDR).
  if (png.size() < 33) return 0;
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
           std::uint32_t{png[at + 2]} << 8 | png[at + 3];
  };
  Header h;
  h.width = be32(16);
  h.height = be32(20);
  h.depth = png[24];
  h.colour = png[25];
  if (h.Channels() == 0 || h.height == 0) return 0;
  const std::uint64_t filtered = std::uint64_t{h.height} * (h.RowBytes(h.width) + 1);
  // Below twice the sample, the whole picture costs little more.
  if (filtered <= 2 * std::uint64_t{sample_bytes}) return 0;
  const std::uint64_t band_rows =
      std::max<std::uint64_t>(1, std::uint64_t{h.height} * sample_bytes / filtered / kSampleBands);
  return band_rows * kSampleBands >= h.height ? 0 : band_rows;
}

Result<Outcome> Recompress(std::span<const std::uint8_t> input, const Options& options) {
  auto [file, err] = ParsePng(input);
  if (err) return {{}, err};
  Outcome outcome;

  std::vector<Reduced> reduced;
  if (options.chunks == ChunkPolicy::kImageOnly) {
    for (const auto* list : {&file.before_data, &file.after_data}) {
      for (const Chunk& c : *list) {
        if (c.critical() && c.type != "PLTE") {
          outcome.skipped = "unsupported critical chunk '" + c.type + "'";
          return {std::move(outcome), {}};
        }
        // Dropping the animation's frames would change what the file shows.
        if (c.type == "acTL") {
          outcome.skipped = "animated PNG";
          return {std::move(outcome), {}};
        }
      }
    }
    reduced = Reductions(file.raster, ChunkData(file.before_data, "PLTE"),
                         ChunkData(file.before_data, "tRNS"));
  }

  // The final level is the whole picture's, also for a sample of it.
  std::size_t whole_largest = FilteredSize(file.raster);
  bool narrow_pixels = file.raster.header.BitsPerPixel() <= 8;
  for (const Reduced& red : reduced) {
    whole_largest = std::max(whole_largest, FilteredSize(red.raster));
    narrow_pixels = narrow_pixels && red.raster.header.BitsPerPixel() <= 8;
  }
  if (options.sample_band_rows > 0) {
    file.raster = SampleOf(file.raster, options.sample_band_rows);
    for (Reduced& red : reduced) red.raster = SampleOf(red.raster, options.sample_band_rows);
  }

  std::vector<Strategy> strategies = {Strategy::kNone,    Strategy::kSub,   Strategy::kUp,
                                      Strategy::kAverage, Strategy::kPaeth, Strategy::kMinSum,
                                      Strategy::kEntropy};
  std::vector<Candidate> candidates;
  auto add = [&](const Raster* r, const Reduced* red) {
    const std::size_t size = FilteredSize(*r);
    if (options.effort <= 1) {
      candidates.push_back(
          {r, red,
           r->header.depth < 8 || r->header.colour == 3 ? Strategy::kNone : Strategy::kMinSum});
      return;
    }
    for (Strategy s : strategies) candidates.push_back({r, red, s});
    if (options.effort >= 4 || (options.effort == 3 && size <= kBruteLimit)) {
      candidates.push_back({r, red, Strategy::kBrute});
    }
  };
  add(&file.raster, nullptr);
  for (const Reduced& red : reduced) add(&red.raster, &red);

  // Rank the candidates, then give the final level to as few as the size allows.
  std::size_t largest = 0;
  for (const Candidate& c : candidates) largest = std::max(largest, FilteredSize(*c.raster));
  std::size_t finalists = candidates.size();
  if (candidates.size() > 1) {
    Compressor rank_c(libdeflate_alloc_compressor(kRankLevel));
    if (!rank_c) return {{}, Error::New("out of memory")};
    // The same rows for every representation (reductions keep the row count),
    // so that their ranks compare.
    std::uint64_t rows = 0;
    for (const Pass& p : file.raster.passes) rows += p.height;
    const std::uint64_t band_rows = std::max<std::uint64_t>(
        1, rows * (narrow_pixels ? kNarrowSampleBytes : kSampleBytes) /
               std::max<std::size_t>(1, FilteredSize(file.raster)) / kSampleBands);
    std::vector<std::pair<const Raster*, Raster>> samples;
    for (Candidate& c : candidates) {
      auto it = std::find_if(samples.begin(), samples.end(),
                             [&](const auto& s) { return s.first == c.raster; });
      if (it == samples.end()) {
        samples.emplace_back(c.raster, SampleOf(*c.raster, band_rows));
        it = samples.end() - 1;
      }
      c.rank = Zlib(rank_c.get(), FilterRaster(it->second, c.strategy)).size();
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
    finalists = std::min<std::size_t>(candidates.size(), largest <= kFinalThreeLimit ? 3
                                                         : largest <= kFinalTwoLimit ? 2
                                                                                     : 1);
    const double within = static_cast<double>(candidates[0].rank) * (1 + kFinalMargin);
    while (finalists > 1 && static_cast<double>(candidates[finalists - 1].rank) > within) {
      --finalists;
    }
  }

  Compressor final_c(
      libdeflate_alloc_compressor(FinalLevel(options.effort, whole_largest, narrow_pixels)));
  if (!final_c) return {{}, Error::New("out of memory")};
  std::vector<std::uint8_t> best, best_filtered;
  std::size_t best_index = 0, best_zlib = 0;
  for (std::size_t i = 0; i < finalists; ++i) {
    const Candidate& c = candidates[i];
    std::vector<std::uint8_t> filtered = FilterRaster(*c.raster, c.strategy);
    std::vector<std::uint8_t> z = Zlib(final_c.get(), filtered);
    std::vector<std::uint8_t> png = Serialise(file, c, options.chunks, z);
    if (best.empty() || png.size() < best.size()) {
      best = std::move(png);
      best_filtered = std::move(filtered);
      best_index = i;
      best_zlib = z.size();
    }
  }
  const Candidate& won = candidates[best_index];
  outcome.how = StrategyName(won.strategy);
  if (won.reduced != nullptr) outcome.how += std::string(", ") + won.reduced->name;
  if (const int iterations = ZopfliIterations(options, best_filtered.size()); iterations > 0) {
    const std::vector<std::uint8_t> z = ZopfliZlib(best_filtered, iterations);
    if (z.size() < best_zlib) {
      best = Serialise(file, won, options.chunks, z);
      outcome.how += ", zopfli";
    }
  }
  outcome.png = std::move(best);
  return {std::move(outcome), {}};
}

}  // namespace core::pngre
