#include "tools/cjpeg_mod/trellis.h"

#include <bit>
#include <cmath>
#include <limits>

namespace core::cjpeg {

namespace {

// A symbol missing from the rate model's table is priced as a long code.
constexpr int kMissingCodeLength = 16;
// Magnitudes tried per coefficient: the rounded one, one less, and the largest
// of the next two smaller magnitude categories.
constexpr int kMaxCandidates = 4;

int Category(unsigned v) { return v == 0 ? 0 : 32 - std::countl_zero(v); }

}  // namespace

const TrellisParams& DefaultTrellisParams() {
  static const TrellisParams params;
  return params;
}

std::array<float, 64> FrequencyWeights(const QuantTable& table, bool chroma,
                                       const TrellisParams& params) {
  std::array<float, 64> w{};
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u) {
      const std::size_t i = static_cast<std::size_t>(v * 8 + u);
      if (chroma) {
        const float r = std::sqrt(static_cast<float>(u * u + v * v)) / params.chroma_cutoff;
        w[i] = params.chroma_gain / (1 + r * r * r * r);
      } else {
        w[i] = std::pow(static_cast<float>(table[0]) / static_cast<float>(table[i]),
                        params.luma_alpha);
      }
    }
  }
  return w;
}

void CountAcSymbols(const Block& b, SymbolCounts& counts) {
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    const int v = b[static_cast<std::size_t>(kZigzagToNatural[static_cast<std::size_t>(k)])];
    if (v == 0) {
      ++run;
      continue;
    }
    for (; run > 15; run -= 16) ++counts[0xF0];
    ++counts[static_cast<std::size_t>(run << 4 | Category(static_cast<unsigned>(v < 0 ? -v : v)))];
    run = 0;
  }
  if (run > 0) ++counts[0];
}

Trellis::Trellis(const QuantTable& table, const AcCodeLengths& lengths,
                 const std::array<float, 64>& freq_weight, float per_bit)
    : table_(table), lengths_(lengths), freq_weight_(freq_weight), per_bit_(per_bit) {}

int Trellis::Bits(int run, int size) const {
  int bits = size;
  const int zrl = lengths_[0xF0] ? lengths_[0xF0] : kMissingCodeLength;
  bits += (run >> 4) * zrl;
  const int len = lengths_[static_cast<std::size_t>((run & 15) << 4 | size)];
  return bits + (len ? len : kMissingCodeLength);
}

void Trellis::Quantize(const float* coefs, float weight, Block& out) const {
  out.fill(0);
  {
    const float v = coefs[0] / static_cast<float>(table_[0]);
    out[0] = static_cast<std::int16_t>(v + std::copysign(0.5f, v));
  }
  // States: the block start (index 0) and every position that may hold a
  // non-zero level, with the cheapest way to end a run of choices there.
  int pos[64];
  float best[64];
  int from[64];
  std::int16_t level[64];
  int n = 1;
  pos[0] = 0;
  best[0] = 0;
  from[0] = -1;
  level[0] = 0;
  for (int k = 1; k < 64; ++k) {
    const std::size_t nat = static_cast<std::size_t>(kZigzagToNatural[static_cast<std::size_t>(k)]);
    const float c = coefs[nat];
    const float q = static_cast<float>(table_[nat]);
    const float a = std::fabs(c) / q;
    const int rounded = static_cast<int>(a + 0.5f);
    if (rounded == 0) continue;
    int cands[kMaxCandidates];
    int nc = 0;
    cands[nc++] = rounded;
    if (rounded > 1) cands[nc++] = rounded - 1;
    for (int s = Category(static_cast<unsigned>(cands[nc - 1])) - 1; s >= 1 && nc < kMaxCandidates;
         --s) {
      cands[nc++] = (1 << s) - 1;
    }
    const float w = weight * freq_weight_[nat];
    float best_cost = std::numeric_limits<float>::infinity();
    int best_from = 0, best_level = 0;
    for (int i = 0; i < nc; ++i) {
      const int v = cands[i];
      const float err = std::fabs(c) - static_cast<float>(v) * q;
      const float delta = w * (err * err - c * c);
      const int size = Category(static_cast<unsigned>(v));
      for (int j = 0; j < n; ++j) {
        const float cost =
            best[j] + delta + per_bit_ * static_cast<float>(Bits(k - pos[j] - 1, size));
        if (cost < best_cost) best_cost = cost, best_from = j, best_level = v;
      }
    }
    pos[n] = k;
    best[n] = best_cost;
    from[n] = best_from;
    level[n] = static_cast<std::int16_t>(c < 0 ? -best_level : best_level);
    ++n;
  }
  // The block ends after the last chosen level, with an end-of-block symbol
  // unless that level is the 63rd.
  const float eob = per_bit_ * static_cast<float>(lengths_[0] ? lengths_[0] : kMissingCodeLength);
  int last = 0;
  float last_cost = std::numeric_limits<float>::infinity();
  for (int j = 0; j < n; ++j) {
    const float cost = best[j] + (pos[j] == 63 ? 0.0f : eob);
    if (cost < last_cost) last_cost = cost, last = j;
  }
  for (int j = last; j > 0; j = from[j]) {
    out[static_cast<std::size_t>(kZigzagToNatural[static_cast<std::size_t>(pos[j])])] = level[j];
  }
}

double Trellis::Cost(const float* coefs, float weight, const Block& levels) const {
  double error = 0;
  int bits = 0;
  int run = 0;
  int last = 0;
  for (int k = 1; k < 64; ++k) {
    const std::size_t nat = static_cast<std::size_t>(kZigzagToNatural[static_cast<std::size_t>(k)]);
    const double e =
        static_cast<double>(coefs[nat]) - static_cast<double>(levels[nat]) * table_[nat];
    error += static_cast<double>(weight * freq_weight_[nat]) * e * e;
    if (levels[nat] == 0) {
      ++run;
      continue;
    }
    const int v = levels[nat] < 0 ? -levels[nat] : levels[nat];
    bits += Bits(run, Category(static_cast<unsigned>(v)));
    run = 0;
    last = k;
  }
  if (last != 63) bits += lengths_[0] ? lengths_[0] : kMissingCodeLength;
  return error + static_cast<double>(per_bit_) * bits;
}

}  // namespace core::cjpeg
