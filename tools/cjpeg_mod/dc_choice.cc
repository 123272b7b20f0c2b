/*
 * Picks DC levels by rate and distortion. CountDcSymbols gathers category counts, DcLengths turns
 * them into code lengths, and DcBits prices one difference with those lengths. ChooseDcLevels runs
 * a three-state Viterbi pass over the blocks in raster order, and DcCost sums the same quantity
 * for any given levels. Because the choice ignores the plane's current levels, they can be
 * recounted afterwards and the choice run again with the new prices.
 */
#include "tools/cjpeg_mod/dc_choice.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tools/cjpeg_mod/quant.h"

namespace core::cjpeg {

namespace {

// Baseline DC levels of 8-bit samples stay within the largest category (11).
constexpr int kMaxLevel = 2047;

// The level the quantiser rounds coef to (the same arithmetic), which the
// candidates lie around whatever level the plane holds now.
int Rounded(float coef, float reciprocal) {
  const float v = coef * reciprocal;
  // Rounds half away from zero: v = 2.5 gives 3, v = -2.5 gives -3 and v = 2.4 gives 2.
  return static_cast<int>(v + std::copysign(0.5f, v));
}

}  // namespace

void CountDcSymbols(const CoefPlane& plane, SymbolCounts& counts) {
  int prev = 0;
  plane.ForEachBlock([&](const Block& b) {
    // The first block is predicted from 0, so its category is that of its own level; each later
    // block codes its difference from the block before.
    ++counts[static_cast<std::size_t>(MagnitudeCategory(b[0] - prev))];
    prev = b[0];
  });
}

DcCodeLengths DcLengths(const SymbolCounts& counts) {
  const auto all = HuffmanCodeLengths(counts);
  DcCodeLengths out{};
  std::copy_n(all.begin(), out.size(), out.begin());
  return out;
}

int DcBits(const DcCodeLengths& lengths, int diff) {
  const int size = MagnitudeCategory(diff);
  // A category past the table's end is priced like a missing code plus its extra bits.
  if (size >= static_cast<int>(lengths.size())) return kMissingCodeLength + size;
  const int len = lengths[static_cast<std::size_t>(size)];
  return size + (len ? len : kMissingCodeLength);
}

double DcCost(std::span<const DcSample> samples, std::span<const std::int16_t> levels, int q,
              const DcCodeLengths& lengths, float per_bit) {
  double cost = 0;
  int prev = 0;
  for (std::size_t i = 0; i < samples.size() && i < levels.size(); ++i) {
    const double err = samples[i].coef - static_cast<double>(levels[i]) * q;
    cost += samples[i].weight * err * err +
            static_cast<double>(per_bit) * DcBits(lengths, levels[i] - prev);
    prev = levels[i];
  }
  return cost;
}

void ChooseDcLevels(CoefPlane& plane, std::span<const DcSample> samples, int q,
                    const DcCodeLengths& lengths, float per_bit) {
  const std::size_t n = static_cast<std::size_t>(plane.width_in_blocks) *
                        static_cast<std::size_t>(plane.height_in_blocks);
  // With no blocks, or fewer samples than blocks, the plane is left as it was.
  if (n == 0 || samples.size() < n) return;
  const float reciprocal = 1.0f / static_cast<float>(q);
  constexpr int kStates = 3;  // rounded level - 1, rounded, rounded + 1
  std::vector<std::array<std::uint8_t, kStates>> from(n);  // best predecessor per state
  std::array<double, kStates> cost{};
  std::array<int, kStates> prev_level{};
  std::size_t i = 0;
  std::array<int, kStates> level{};
  std::array<double, kStates> next{};
  for (int by = 0; by < plane.height_in_blocks; ++by) {
    for (int bx = 0; bx < plane.width_in_blocks; ++bx, ++i) {
      const DcSample& s = samples[i];
      const int rounded = Rounded(s.coef, reciprocal);
      for (int k = 0; k < kStates; ++k) {
        level[static_cast<std::size_t>(k)] = std::clamp(rounded + k - 1, -kMaxLevel, kMaxLevel);
        const double err = s.coef - static_cast<double>(level[static_cast<std::size_t>(k)]) * q;
        const double distortion = s.weight * err * err;
        double best = std::numeric_limits<double>::infinity();
        int arg = 0;
        // The first block has no predecessor: its difference is its own level against a prediction
        // of 0, and arg stays 0.
        if (i == 0) {
          best = static_cast<double>(per_bit) * DcBits(lengths, level[static_cast<std::size_t>(k)]);
        } else {
          for (int p = 0; p < kStates; ++p) {
            const double c = cost[static_cast<std::size_t>(p)] +
                             static_cast<double>(per_bit) *
                                 DcBits(lengths, level[static_cast<std::size_t>(k)] -
                                                     prev_level[static_cast<std::size_t>(p)]);
            // The strict comparison keeps the lowest predecessor index on ties.
            if (c < best) best = c, arg = p;
          }
        }
        next[static_cast<std::size_t>(k)] = best + distortion;
        from[i][static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(arg);
      }
      cost = next;
      prev_level = level;
    }
  }
  // Walk back from the cheapest final state.
  int state = static_cast<int>(std::min_element(cost.begin(), cost.end()) - cost.begin());
  for (std::size_t j = n; j-- > 0;) {
    const int by = static_cast<int>(j / static_cast<std::size_t>(plane.width_in_blocks));
    const int bx = static_cast<int>(j % static_cast<std::size_t>(plane.width_in_blocks));
    // The levels of earlier blocks are not stored, so each is rebuilt from its rounded level and
    // the state, as in the forward pass: state 0 is rounded - 1 and state 2 is rounded + 1.
    const int rounded = Rounded(samples[j].coef, reciprocal);
    plane.at(bx, by)[0] =
        static_cast<std::int16_t>(std::clamp(rounded + state - 1, -kMaxLevel, kMaxLevel));
    // from gives the state the previous block took on the cheapest path.
    state = from[j][static_cast<std::size_t>(state)];
  }
}

}  // namespace core::cjpeg
