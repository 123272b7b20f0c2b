/*
 * Parses the trellis settings, derives per-coefficient and per-block error weights, and picks each
 * 8x8 block's quantised AC levels by a shortest-path search that trades weighted squared error
 * against Huffman bits. A Trellis caches each step, its reciprocal and a run/size bit table at
 * construction or SetLengths. Quantize then runs Prepare, which rounds every coefficient and
 * gathers the non-zero AC ones in zigzag order, and Choose, which finds the cheapest path through
 * them and writes it out. With a cap set, Quantize reruns Choose at cheaper bit prices and
 * restores rounding if the cap still fails. Cost, AddedError and ErrorLimit recompute the same
 * quantities in double precision, so a chosen block can be checked from outside.
 */
#include "tools/cjpeg_mod/trellis.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace core::cjpeg {

namespace {

// Magnitudes tried per coefficient: the rounded one, one less, and the largest
// of the next two smaller magnitude categories.
constexpr int kMaxCandidates = 4;

}  // namespace

// Built on the first call; every later caller gets the same default-constructed instance.
const TrellisParams& DefaultTrellisParams() {
  static const TrellisParams params;
  return params;
}

namespace {

// Succeeds only if the whole non-empty text is one finite number, so "nan", "inf", "1x" and "" are
// refused.
bool ParseFloat(std::string_view s, float& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

bool ParseInt(std::string_view s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// "A:B" into two floats.
bool ParsePair(std::string_view s, float& a, float& b) {
  // Splits at the first colon; a missing colon or either side failing ParseFloat refuses the pair,
  // so "1" and "1:" fail.
  const std::size_t colon = s.find(':');
  return colon != std::string_view::npos && ParseFloat(s.substr(0, colon), a) &&
         ParseFloat(s.substr(colon + 1), b);
}

}  // namespace

// Works on a copy and stores it into params only after every item parsed, so a refused text leaves
// params as it was. Keys not named keep their values, and a repeated key takes its last value.
Error ParseTrellisParams(std::string_view text, TrellisParams& params) {
  TrellisParams p = params;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // A trailing comma ends the loop cleanly, but an empty item between two commas has an empty
    // key and is refused.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    // An item without '=' gets an empty value, which every key below refuses.
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    bool ok = false;
    if (key == "passes") {
      ok = ParseInt(value, p.passes) && p.passes >= 0 && p.passes <= 4;
    } else if (key == "alpha") {
      ok = ParseFloat(value, p.luma_alpha) && p.luma_alpha >= 0 && p.luma_alpha <= 4;
    } else if (key == "chroma") {
      ok = ParsePair(value, p.chroma_gain, p.chroma_cutoff) && p.chroma_gain >= 0 &&
           p.chroma_cutoff > 0;
    } else if (key == "mask") {
      ok = value == "variance" || value == "contrast";
      // Assigned even when ok is false; the error return then discards p.
      p.masking = value == "contrast" ? Masking::kContrast : Masking::kVariance;
    } else if (key == "gain") {
      ok = ParseFloat(value, p.mask_gain) && p.mask_gain >= 0;
    } else if (key == "cmask") {
      ok = ParseFloat(value, p.chroma_luma_mask) && p.chroma_luma_mask >= 0;
    } else if (key == "cap") {
      if (value == "off") {
        // A negative fraction is what SetErrorCap and Quantize read as no cap; a parsed pair must
        // be non-negative, so "off" is the only way to get one.
        p.cap_fraction = -1;
        p.cap_floor = 0;
        ok = true;
      } else {
        ok = ParsePair(value, p.cap_fraction, p.cap_floor) && p.cap_fraction >= 0 &&
             p.cap_floor >= 0;
      }
    } else if (key == "adapt") {
      ok = value == "0" || value == "1";
      p.adapt = value == "1";
    } else if (key == "window") {
      ok = ParseInt(value, p.window) && p.window >= 0 && p.window <= 63;
    }
    // Unknown keys also arrive here with ok still false.
    if (!ok) return Error::New("bad trellis setting: " + std::string(item));
  }
  params = p;
  return Error();
}

// Each 4x4 quarter's variance is the mean of squares minus the squared mean, and the smallest of
// the four is returned. Example: -60 where x < 6 and 60 elsewhere gives 0, because both left
// quarters are constant.
float MaskingActivity(const float* samples) {
  float least = std::numeric_limits<float>::infinity();
  for (int qy = 0; qy < 8; qy += 4) {
    for (int qx = 0; qx < 8; qx += 4) {
      float sum = 0, sum2 = 0;
      for (int y = qy; y < qy + 4; ++y) {
        for (int x = qx; x < qx + 4; ++x) {
          const float v = samples[y * 8 + x];
          sum += v;
          sum2 += v * v;
        }
      }
      // Clamped at zero because float cancellation in the one-pass formula can leave a tiny
      // negative value.
      least = std::min(least, std::max(0.0f, sum2 / 16 - (sum / 16) * (sum / 16)));
    }
  }
  return least;
}

std::array<float, 64> FrequencyWeights(const QuantTable& table, bool chroma,
                                       const TrellisParams& params) {
  std::array<float, 64> w{};
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u) {
      const std::size_t i = static_cast<std::size_t>(v * 8 + u);
      if (chroma) {
        // With cutoff 2: at u = 2, v = 0, r = 1 and the weight is half of chroma_gain; at u = v =
        // 7, r^4 = 600.25 and it falls to gain / 601.25.
        const float r = std::sqrt(static_cast<float>(u * u + v * v)) / params.chroma_cutoff;
        w[i] = params.chroma_gain / (1 + r * r * r * r);
      } else {
        // With positive alpha, coarser steps weigh less: table[0] = 16, table[i] = 64 and alpha
        // 0.5 give 0.5. The DC entry is 1, and alpha 0 makes every weight 1.
        w[i] = std::pow(static_cast<float>(table[0]) / static_cast<float>(table[i]),
                        params.luma_alpha);
      }
    }
  }
  return w;
}

void CountAcSymbols(const Block& b, SymbolCounts& counts) {
  ForEachAcSymbol(b, [&](int symbol, int) { ++counts[static_cast<std::size_t>(symbol)]; });
}

Trellis::Trellis(const QuantTable& table, const AcCodeLengths& lengths,
                 const std::array<float, 64>& freq_weight, float per_bit)
    : table_(table), freq_weight_(freq_weight), per_bit_(per_bit) {
  // SetLengths fills bits_ from lengths_, so the rate model is in place before the first Quantize.
  SetLengths(lengths);
  for (std::size_t i = 0; i < 64; ++i) {
    step_[i] = static_cast<float>(table[i]);
    reciprocal_[i] = 1.0f / step_[i];
  }
}

void Trellis::SetLengths(const AcCodeLengths& lengths) {
  lengths_ = lengths;
  // Covers every run a block can need, 0 to 62, so Choose looks bits up instead of calling Bits.
  for (int run = 0; run < 63; ++run) {
    for (int size = 0; size < 16; ++size)
      bits_[static_cast<std::size_t>(run * 16 + size)] =
          static_cast<std::uint16_t>(Bits(run, size));
  }
}

// Example with a ZRL of 11 bits and a 4-bit code for run 2, size 1: run 18, size 1 costs 1 extra
// bit, plus one ZRL, plus 4, which is 16 bits.
int Trellis::Bits(int run, int size) const {
  int bits = size;
  // Missing codes are priced at kMissingCodeLength instead of zero, so a path gains nothing by
  // using a symbol the table lacks.
  const int zrl = lengths_[0xF0] ? lengths_[0xF0] : kMissingCodeLength;
  bits += (run >> 4) * zrl;
  const int len = lengths_[static_cast<std::size_t>((run & 15) << 4 | size)];
  return bits + (len ? len : kMissingCodeLength);
}

void Trellis::SetErrorCap(float fraction, float floor) {
  cap_fraction_ = fraction;
  cap_floor_ = floor;
}

double Trellis::AddedError(const float* coefs, const Block& levels) const {
  double added = 0;
  for (int i = 1; i < 64; ++i) {
    const double c = coefs[i];
    const double q = table_[static_cast<std::size_t>(i)];
    const double e = c - levels[static_cast<std::size_t>(i)] * q;
    const double r = c - std::round(c / q) * q;
    added += e * e - r * r;
  }
  return added;
}

double Trellis::ErrorLimit(const float* coefs) const {
  double rounding = 0;
  for (int i = 1; i < 64; ++i) {
    const double c = coefs[i];
    const double q = table_[static_cast<std::size_t>(i)];
    const double r = c - std::round(c / q) * q;
    rounding += r * r;
  }
  // With a negative fraction the limit is negative; Quantize returns before using any limit in
  // that case.
  return cap_fraction_ * rounding + cap_floor_;
}

void Trellis::Quantize(const float* coefs, float weight, Block& out) const {
  Candidates cand;
  Prepare(coefs, weight, cand);
  // Cleared first so AC positions that round to zero stay zero; Choose writes only candidate
  // positions.
  out.fill(0);
  {
    const float v = coefs[0] / static_cast<float>(table_[0]);
    // Half away from zero: -2.6 becomes -3.1 and truncates to -3.
    out[0] = static_cast<std::int16_t>(v + std::copysign(0.5f, v));
  }
  float added = Choose(cand, per_bit_, out);
  if (cap_fraction_ < 0) return;
  // Uses Prepare's float rounding sum, not ErrorLimit's double one, so the two limits can differ
  // slightly.
  const float limit = cap_fraction_ * cand.rounding + cap_floor_;
  float per_bit = per_bit_;
  // At most two retries, at a quarter and then a sixteenth of the bit price.
  for (int attempt = 0; attempt < 2 && added > limit; ++attempt) {
    per_bit *= 0.25f;
    added = Choose(cand, per_bit, out);
  }
  if (added <= limit) return;
  // Every candidate gets its signed rounded level back; the block then adds no error, and
  // non-candidate AC positions are already zero.
  for (int i = 0; i < cand.count; ++i) {  // the rounded levels
    out[static_cast<std::size_t>(cand.natural[i])] =
        static_cast<std::int16_t>(cand.negative[i] ? -cand.rounded[i] : cand.rounded[i]);
  }
}

void Trellis::Prepare(const float* coefs, float weight, Candidates& cand) const {
  // In natural order first (a loop the compiler vectorises), then the
  // non-zero ones in zigzag order.
  int rounded[64];
  float sq[64];
  float rounding = 0;
  for (int i = 0; i < 64; ++i) {
    const float a = std::fabs(coefs[i]);
    // a is never negative, so adding one half and truncating rounds to nearest.
    rounded[i] = static_cast<int>(a * reciprocal_[static_cast<std::size_t>(i)] + 0.5f);  // NOLINT
    const float e = a - static_cast<float>(rounded[i]) * step_[static_cast<std::size_t>(i)];
    sq[i] = e * e;
    rounding += sq[i];
  }
  // Drops the DC term so the sum covers the AC coefficients only, as AddedError and ErrorLimit do.
  cand.rounding = rounding - sq[0];
  cand.count = 0;
  for (int k = 1; k < 64; ++k) {
    const int nat = kZigzagToNatural[static_cast<std::size_t>(k)];
    // A coefficient that rounds to zero could only become zero again, so it is left out and stays
    // zero.
    if (rounded[nat] == 0) continue;
    const int i = cand.count++;
    cand.pos[i] = k;
    cand.natural[i] = nat;
    cand.rounded[i] = rounded[nat];
    cand.negative[i] = coefs[nat] < 0;
    cand.abs[i] = std::fabs(coefs[nat]);
    cand.step[i] = step_[static_cast<std::size_t>(nat)];
    cand.weight[i] = weight * freq_weight_[static_cast<std::size_t>(nat)];
    cand.round_sq[i] = sq[nat];
  }
}

// best[s] is the cheapest cost of a choice whose last non-zero level sits at candidate s - 1,
// measured against the all-zero block. A candidate the path skips is zero and costs only the
// longer run it leaves. On ties the first option found is kept: the larger level and the earlier
// predecessor.
float Trellis::Choose(const Candidates& cand, float per_bit, Block& out) const {
  // States: the block start (index 0) and every candidate position (i + 1),
  // with the cheapest way to end a run of choices at a non-zero level there.
  int pos[64];
  float best[64];
  int from[64];
  std::int16_t level[64];
  float chosen_sq[64];
  pos[0] = 0;
  best[0] = 0;
  from[0] = -1;
  const int n = cand.count + 1;
  for (int s = 1; s < n; ++s) {
    const int i = s - 1;
    const int k = cand.pos[i];
    const int rounded = cand.rounded[i];
    const float a = cand.abs[i], q = cand.step[i], w = cand.weight[i];
    int levels[kMaxCandidates];
    int nc = 0;
    // Example: rounded 13 gives 13, 12, 7 and 3; rounded 2 gives 2 and 1; rounded 1 gives only 1.
    // Zero is never listed because skipping the state expresses it.
    levels[nc++] = rounded;
    if (rounded > 1) levels[nc++] = rounded - 1;
    for (int size = MagnitudeCategory(levels[nc - 1]) - 1; size >= 1 && nc < kMaxCandidates;
         --size) {
      levels[nc++] = (1 << size) - 1;
    }
    // With window 3 and s = 10, the predecessors are state 0 and states 7 to 9; window 0 searches
    // all of 1 to s - 1.
    const int first = window_ > 0 ? std::max(1, s - window_) : 1;
    float best_cost = std::numeric_limits<float>::infinity();
    int best_from = 0, best_level = 0;
    float best_sq = 0;
    for (int l = 0; l < nc; ++l) {
      const int v = levels[l];
      const float err = a - static_cast<float>(v) * q;
      // Change in error against leaving the coefficient at zero, scaled by the combined weight;
      // negative when the level brings the value closer.
      const float delta = w * (err * err - a * a);
      const int size = MagnitudeCategory(v);
      // The block start, then the states in the window.
      for (int j = 0; j < s; j = j == 0 ? first : j + 1) {
        // The run counts the zeros since the predecessor: from the start at position 0, a
        // candidate at zigzag 3 has run 2. It is at most 62, the last row of bits_.
        const float cost =
            best[j] + delta +
            per_bit *
                static_cast<float>(bits_[static_cast<std::size_t>((k - pos[j] - 1) * 16 + size)]);
        if (cost < best_cost) best_cost = cost, best_from = j, best_level = v, best_sq = err * err;
      }
    }
    pos[s] = k;
    best[s] = best_cost;
    from[s] = best_from;
    level[s] = static_cast<std::int16_t>(cand.negative[i] ? -best_level : best_level);
    chosen_sq[s] = best_sq;
  }
  // The block ends after the last chosen level, with an end-of-block symbol
  // unless that level is the 63rd.
  const float eob = per_bit * static_cast<float>(lengths_[0] ? lengths_[0] : kMissingCodeLength);
  int last = 0;
  float last_cost = std::numeric_limits<float>::infinity();
  for (int j = 0; j < n; ++j) {
    const float cost = best[j] + (pos[j] == 63 ? 0.0f : eob);
    if (cost < last_cost) last_cost = cost, last = j;
  }
  // Every candidate starts as zero; the path's levels replace that.
  float added = 0;
  // Starts from all candidates at zero, each adding a² minus its rounding error squared,
  // unweighted as the cap needs.
  for (int i = 0; i < cand.count; ++i) {
    out[static_cast<std::size_t>(cand.natural[i])] = 0;
    added += cand.abs[i] * cand.abs[i] - cand.round_sq[i];
  }
  // Follows the from links back to the start, swapping each chosen level's error for the zero
  // error counted above.
  for (int j = last; j > 0; j = from[j]) {
    const int i = j - 1;
    out[static_cast<std::size_t>(cand.natural[i])] = level[j];
    added += chosen_sq[j] - cand.abs[i] * cand.abs[i];
  }
  return added;
}

// Scores any block the way Choose prices paths, but in double precision and including the error of
// zeroed coefficients, so different blocks compare directly; the DC is ignored.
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
    // Runs of 16 or more include the ZRL symbols that Bits counts.
    bits += Bits(run, MagnitudeCategory(v));
    run = 0;
    last = k;
  }
  // last stays 0 for an all-zero block, which therefore costs one end-of-block symbol.
  if (last != 63) bits += lengths_[0] ? lengths_[0] : kMissingCodeLength;
  return error + static_cast<double>(per_bit_) * bits;
}

}  // namespace core::cjpeg
