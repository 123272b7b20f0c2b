/*
 * PNG row filtering for recompression. FilterRow writes one row with its filter type byte in
 * front, given the previous unfiltered row and the stride, the byte distance to the same byte of
 * the pixel on the left. UnfilterPass reverses this over one pass, reading each row's type byte.
 * FilterRaster walks every pass of a Raster and filters each row either with one fixed filter or
 * with whichever of the five scores best by a heuristic: smallest sum of signed residues, smallest
 * entropy, or smallest deflated size after the output already chosen. The result is the filtered
 * rows of all passes back to back.
 */
#include "tools/png_recompress/filters.h"

#include <libdeflate.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace core::pngre {

namespace {

// a is left, b above, c above-left; the nearest to a + b - c wins, ties going to a, then b. With
// a=10, b=20, c=15: p=15, pa=5, pb=5, pc=0, so c wins.
std::uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

std::uint64_t SumAbs(const std::uint8_t* p, std::size_t n) {
  std::uint64_t sum = 0;
  // Residues count as signed bytes: 255 counts as 1, 128 as 128.
  for (std::size_t i = 0; i < n; ++i) sum += p[i] < 128 ? p[i] : 256 - p[i];
  return sum;
}

// The total bits, n times the Shannon entropy of the byte histogram. Four equal bytes give 0; two
// values twice each give 2 * 2 * 1 = 4 bits.
double Entropy(const std::uint8_t* p, std::size_t n) {
  std::array<std::uint32_t, 256> count{};
  for (std::size_t i = 0; i < n; ++i) ++count[p[i]];
  double bits = 0;
  for (std::uint32_t c : count) {
    if (c != 0) bits -= c * std::log2(static_cast<double>(c) / static_cast<double>(n));
  }
  return bits;
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The brute-force choice judges a row by what it adds to the deflated size of
// the rows just before it: this many bytes of them, a window well inside
// deflate's 32 KiB reach that keeps each trial cheap.
constexpr std::size_t kBruteContext = 8 * 1024;
// ... compressed at this libdeflate level, fast and close enough in ranking.
constexpr int kBruteLevel = 4;

}  // namespace

const char* StrategyName(Strategy s) {
  switch (s) {
    case Strategy::kNone:
      return "none";
    case Strategy::kSub:
      return "sub";
    case Strategy::kUp:
      return "up";
    case Strategy::kAverage:
      return "average";
    case Strategy::kPaeth:
      return "paeth";
    case Strategy::kMinSum:
      return "minsum";
    case Strategy::kEntropy:
      return "entropy";
    case Strategy::kBrute:
      return "brute";
  }
  return "?";
}

// out takes row.size() + 1 bytes. prev is the unfiltered row above, zeros for a pass's first row;
// bytes within the first stride see left and upper-left as 0. Any type above 3 filters as Paeth,
// and every residue wraps modulo 256.
void FilterRow(int type, std::span<const std::uint8_t> row, std::span<const std::uint8_t> prev,
               int stride, std::uint8_t* out) {
  const std::size_t n = row.size();
  const std::size_t s = static_cast<std::size_t>(stride);
  out[0] = static_cast<std::uint8_t>(type);
  std::uint8_t* o = out + 1;
  switch (type) {
    case 0:
      std::memcpy(o, row.data(), n);
      break;
    case 1:
      for (std::size_t i = 0; i < n; ++i)
        o[i] = static_cast<std::uint8_t>(row[i] - (i >= s ? row[i - s] : 0));
      break;
    case 2:
      for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
      break;
    case 3:
      for (std::size_t i = 0; i < n; ++i) {
        const int left = i >= s ? row[i - s] : 0;
        // The sum is taken in int before halving, so 255 + 255 averages to 255 without wrapping.
        o[i] = static_cast<std::uint8_t>(row[i] - ((left + prev[i]) >> 1));
      }
      break;
    default:
      for (std::size_t i = 0; i < n; ++i) {
        const int left = i >= s ? row[i - s] : 0;
        const int upleft = i >= s ? prev[i - s] : 0;
        o[i] = static_cast<std::uint8_t>(row[i] - Paeth(left, prev[i], upleft));
      }
      break;
  }
}

// rows receives height * row_bytes bytes. Rows must be rebuilt in order: each row's prev is the
// row just reconstructed in rows, and Sub, Average and Paeth also read bytes already rebuilt in
// the same row. An unknown type stops with the row it was found in.
Error UnfilterPass(std::span<const std::uint8_t> filtered, std::size_t row_bytes,
                   std::uint32_t height, int stride, std::uint8_t* rows) {
  const std::size_t s = static_cast<std::size_t>(stride);
  const std::vector<std::uint8_t> zero(row_bytes, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = filtered.data() + y * (row_bytes + 1);
    const int type = in[0];
    ++in;
    std::uint8_t* o = rows + y * row_bytes;
    const std::uint8_t* prev = y == 0 ? zero.data() : o - row_bytes;
    switch (type) {
      case 0:
        std::memcpy(o, in, row_bytes);
        break;
      case 1:
        for (std::size_t i = 0; i < row_bytes; ++i)
          o[i] = static_cast<std::uint8_t>(in[i] + (i >= s ? o[i - s] : 0));
        break;
      case 2:
        for (std::size_t i = 0; i < row_bytes; ++i)
          o[i] = static_cast<std::uint8_t>(in[i] + prev[i]);
        break;
      case 3:
        for (std::size_t i = 0; i < row_bytes; ++i) {
          const int left = i >= s ? o[i - s] : 0;
          o[i] = static_cast<std::uint8_t>(in[i] + ((left + prev[i]) >> 1));
        }
        break;
      case 4:
        for (std::size_t i = 0; i < row_bytes; ++i) {
          const int left = i >= s ? o[i - s] : 0;
          const int upleft = i >= s ? prev[i - s] : 0;
          o[i] = static_cast<std::uint8_t>(in[i] + Paeth(left, prev[i], upleft));
        }
        break;
      default:
        return Error::New("unknown filter type " + std::to_string(type) + " in row " +
                          std::to_string(y));
    }
  }
  return {};
}

std::vector<std::uint8_t> FilterRaster(const Raster& r, Strategy s) {
  const Header& h = r.header;
  const int stride = h.FilterStride();
  std::size_t total = 0;
  // The rows of all passes lie back to back in r.rows; each filtered row adds its type byte.
  for (const Pass& p : r.passes) total += p.height * (h.RowBytes(p.width) + 1);
  std::vector<std::uint8_t> out(total);

  std::unique_ptr<libdeflate_compressor, CompressorDeleter> brute;
  std::vector<std::uint8_t> trial, trial_out;
  if (s == Strategy::kBrute) brute.reset(libdeflate_alloc_compressor(kBruteLevel));

  std::vector<std::uint8_t> candidate;
  std::size_t in_pos = 0, out_pos = 0;
  for (const Pass& p : r.passes) {
    const std::size_t rb = h.RowBytes(p.width);
    // Each pass starts from a zero previous row, as every interlace pass is filtered on its own.
    const std::vector<std::uint8_t> zero(rb, 0);
    // All five filtered versions of the row, side by side, for the heuristics to compare.
    candidate.resize(5 * (rb + 1));
    for (std::uint32_t y = 0; y < p.height; ++y) {
      const std::span<const std::uint8_t> row(r.rows.data() + in_pos, rb);
      const std::span<const std::uint8_t> prev =
          y == 0 ? std::span<const std::uint8_t>(zero)
                 : std::span<const std::uint8_t>(r.rows.data() + in_pos - rb, rb);
      std::uint8_t* o = out.data() + out_pos;
      // The fixed strategies pass their own value as the filter type.
      if (s <= Strategy::kPaeth) {
        FilterRow(static_cast<int>(s), row, prev, stride, o);
      } else {
        for (int t = 0; t < 5; ++t)
          FilterRow(t, row, prev, stride, candidate.data() + t * (rb + 1));
        int best = 0;
        double best_cost = 0;
        for (int t = 0; t < 5; ++t) {
          const std::uint8_t* c = candidate.data() + t * (rb + 1);
          double cost = 0;
          if (s == Strategy::kMinSum) {
            cost = static_cast<double>(SumAbs(c + 1, rb));
          } else if (s == Strategy::kEntropy) {
            // Unlike the sum above, the entropy also counts the type byte.
            cost = Entropy(c, rb + 1);
          } else {
            // The context is the output already chosen just before this row, up to 8 KiB, crossing
            // pass boundaries; the first row has none and is judged alone. The context is the same
            // for all five candidates, so only the candidate changes the size.
            const std::size_t ctx = std::min(out_pos, kBruteContext);
            trial.assign(out.data() + out_pos - ctx, out.data() + out_pos);
            trial.insert(trial.end(), c, c + rb + 1);
            trial_out.resize(libdeflate_deflate_compress_bound(brute.get(), trial.size()));
            cost = static_cast<double>(libdeflate_deflate_compress(
                brute.get(), trial.data(), trial.size(), trial_out.data(), trial_out.size()));
          }
          // Ties keep the lower filter type, since only a strictly smaller cost replaces the best.
          if (t == 0 || cost < best_cost) {
            best = t;
            best_cost = cost;
          }
        }
        std::memcpy(o, candidate.data() + best * (rb + 1), rb + 1);
      }
      in_pos += rb;
      out_pos += rb + 1;
    }
  }
  return out;
}

}  // namespace core::pngre
