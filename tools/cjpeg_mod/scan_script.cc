#include "tools/cjpeg_mod/scan_script.h"

#include <algorithm>
#include <bit>
#include <numeric>

namespace core::cjpeg {

const std::array<int, 64> kZigzagToNatural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,   //
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,  //
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,  //
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

namespace {

// Largest end-of-band run one EOBRUN symbol can carry.
constexpr int kMaxEobRun = 0x7FFF;
// A refinement scan flushes its end-of-band run once this many correction bits
// are buffered (the encoder's buffer of 1000 bits less one block's worth).
constexpr int kMaxBufferedCorrectionBits = 1000 - 64 + 1;
// Spectral split points tried for the first scans of a component: a band 1..s
// and a band s+1..63 (0 = no split).
constexpr std::array<int, 6> kSplits = {0, 2, 5, 8, 12, 18};
// Successive approximation depths tried (point transform of the first scans).
constexpr int kMaxAl = 2;
// Planes at least this many block rows high are measured on every other row
// (and the counts doubled): the choice comes out the same at half the cost.
constexpr int kSampledRowsFrom = 32;
// Bytes of a DHT marker segment holding one table, without its symbol list.
constexpr int kDhtBytes = 2 + 2 + 1 + 16;

int BitLength(unsigned v) { return v == 0 ? 0 : 32 - std::countl_zero(v); }

// Symbol counts of one scan (or of one table shared by several components).
struct ScanCost {
  SymbolCounts counts{};
  std::int64_t extra_bits = 0;
  int eobrun = 0;
  int buffered = 0;  // correction bits waiting with the end-of-band run

  void Scale(int factor) {
    for (auto& c : counts) c *= static_cast<std::uint32_t>(factor);
    extra_bits *= factor;
  }
  void FlushEob() {
    if (eobrun == 0) return;
    const int nbits = BitLength(static_cast<unsigned>(eobrun)) - 1;
    ++counts[static_cast<std::size_t>(nbits << 4)];
    extra_bits += nbits + buffered;
    eobrun = 0;
    buffered = 0;
  }
  // Bytes of the coded data plus its table.
  std::int64_t Bytes() const {
    const int symbols =
        static_cast<int>(std::count_if(counts.begin(), counts.end(), [](auto c) { return c > 0; }));
    return (HuffmanCodedBits(counts) + extra_bits + 7) / 8 + (symbols ? kDhtBytes + symbols : 0);
  }
};

// Non-zero coefficients of one block, in zigzag order (positions 1..63).
struct Nonzeros {
  int n = 0;
  std::array<std::uint8_t, 63> pos{};
  std::array<std::uint16_t, 63> mag{};
};

void CollectNonzeros(const Block& b, Nonzeros& nz) {
  nz.n = 0;
  for (int k = 1; k < 64; ++k) {
    const int v = b[static_cast<std::size_t>(kZigzagToNatural[static_cast<std::size_t>(k)])];
    if (v != 0) {
      nz.pos[static_cast<std::size_t>(nz.n)] = static_cast<std::uint8_t>(k);
      nz.mag[static_cast<std::size_t>(nz.n)] = static_cast<std::uint16_t>(v < 0 ? -v : v);
      ++nz.n;
    }
  }
}

// Non-zero coefficients of one block after the point transform of a first scan.
struct Shifted {
  int n = 0;
  std::array<std::uint8_t, 63> pos{};
  std::array<std::uint8_t, 63> nbits{};
};

void Shift(const Nonzeros& nz, int al, Shifted& out) {
  out.n = 0;
  for (int i = 0; i < nz.n; ++i) {
    const unsigned m = nz.mag[static_cast<std::size_t>(i)] >> al;
    if (m == 0) continue;
    out.pos[static_cast<std::size_t>(out.n)] = nz.pos[static_cast<std::size_t>(i)];
    out.nbits[static_cast<std::size_t>(out.n)] = static_cast<std::uint8_t>(BitLength(m));
    ++out.n;
  }
}

// One block of a first AC scan over Ss..Se, given the block's shifted non-zero
// coefficients [from, to), which all fall into the band.
void CountFirstScan(const Shifted& sh, int from, int to, int ss, int se, ScanCost& c) {
  int prev = ss - 1;
  for (int i = from; i < to; ++i) {
    const int k = sh.pos[static_cast<std::size_t>(i)];
    c.FlushEob();
    int r = k - prev - 1;
    for (; r > 15; r -= 16) ++c.counts[0xF0];
    const int nbits = sh.nbits[static_cast<std::size_t>(i)];
    ++c.counts[static_cast<std::size_t>((r << 4) + nbits)];
    c.extra_bits += nbits;
    prev = k;
  }
  if (prev < se && ++c.eobrun == kMaxEobRun) c.FlushEob();
}

// One block of a refinement scan over 1..63 from Ah = al + 1 to Al = al.
void CountRefineScan(const Nonzeros& nz, int al, ScanCost& c) {
  int eob = 0;  // last position that becomes non-zero in this scan
  for (int i = 0; i < nz.n; ++i) {
    if ((nz.mag[static_cast<std::size_t>(i)] >> al) == 1) eob = nz.pos[static_cast<std::size_t>(i)];
  }
  int r = 0, br = 0, prev = 0;
  for (int i = 0; i < nz.n; ++i) {
    const unsigned m = nz.mag[static_cast<std::size_t>(i)] >> al;
    if (m == 0) continue;
    const int k = nz.pos[static_cast<std::size_t>(i)];
    r += k - prev - 1;
    prev = k;
    while (r > 15 && k <= eob) {
      c.FlushEob();
      ++c.counts[0xF0];
      r -= 16;
      c.extra_bits += br;
      br = 0;
    }
    if (m > 1) {
      ++br;
      continue;
    }
    c.FlushEob();
    ++c.counts[static_cast<std::size_t>((r << 4) + 1)];
    c.extra_bits += 1 + br;
    br = 0;
    r = 0;
  }
  r += 63 - prev;
  if (r > 0 || br > 0) {
    ++c.eobrun;
    c.buffered += br;
    if (c.eobrun == kMaxEobRun || c.buffered > kMaxBufferedCorrectionBits) c.FlushEob();
  }
}

// One block of a sequential scan's AC part.
void CountSequential(const Nonzeros& nz, ScanCost& c) {
  int prev = 0;
  for (int i = 0; i < nz.n; ++i) {
    const int k = nz.pos[static_cast<std::size_t>(i)];
    int r = k - prev - 1;
    for (; r > 15; r -= 16) ++c.counts[0xF0];
    const int nbits = BitLength(nz.mag[static_cast<std::size_t>(i)]);
    ++c.counts[static_cast<std::size_t>((r << 4) + nbits)];
    c.extra_bits += nbits;
    prev = k;
  }
  if (prev < 63) ++c.counts[0x00];
}

constexpr int kBands = 1 + 2 * (static_cast<int>(kSplits.size()) - 1);

struct PlanePlan {
  int al = 0;
  int split = 0;
  std::int64_t bytes = 0;
};

// Estimates every candidate layout of one plane's AC coefficients and returns
// the cheapest; adds the plane's sequential AC symbols to sequential.
PlanePlan PlanPlane(const CoefPlane& plane, ScanCost& sequential) {
  // bands[al][0] = 1..63; bands[al][2i-1] = 1..s_i; bands[al][2i] = s_i+1..63.
  std::array<std::array<ScanCost, kBands>, kMaxAl + 1> bands{};
  std::array<ScanCost, kMaxAl> refine{};  // refine[a]: Ah = a + 1 -> Al = a
  Nonzeros nz;
  Shifted sh;
  ScanCost seq;
  const int step = plane.height_in_blocks >= kSampledRowsFrom ? 2 : 1;
  for (int by = 0; by < plane.height_in_blocks; by += step) {
    for (int bx = 0; bx < plane.width_in_blocks; ++bx) {
      const Block& b = plane.at(bx, by);
      CollectNonzeros(b, nz);
      CountSequential(nz, seq);
      for (int al = 0; al <= kMaxAl; ++al) {
        auto& bc = bands[static_cast<std::size_t>(al)];
        Shift(nz, al, sh);
        CountFirstScan(sh, 0, sh.n, 1, 63, bc[0]);
        int split_at = 0;
        for (std::size_t i = 1; i < kSplits.size(); ++i) {
          while (split_at < sh.n && sh.pos[static_cast<std::size_t>(split_at)] <= kSplits[i])
            ++split_at;
          CountFirstScan(sh, 0, split_at, 1, kSplits[i], bc[2 * i - 1]);
          CountFirstScan(sh, split_at, sh.n, kSplits[i] + 1, 63, bc[2 * i]);
        }
        if (al < kMaxAl) CountRefineScan(nz, al, refine[static_cast<std::size_t>(al)]);
      }
    }
  }
  seq.Scale(step);
  for (std::size_t i = 0; i < seq.counts.size(); ++i) sequential.counts[i] += seq.counts[i];
  sequential.extra_bits += seq.extra_bits;
  for (auto& bc : bands) {
    for (auto& c : bc) c.FlushEob(), c.Scale(step);
  }
  for (auto& c : refine) c.FlushEob(), c.Scale(step);
  constexpr int kSosBytes = 2 + 2 + 1 + 2 + 3;
  PlanePlan best{0, 0, -1};
  for (int al = 0; al <= kMaxAl; ++al) {
    auto& bc = bands[static_cast<std::size_t>(al)];
    std::int64_t refine_bytes = 0;
    for (int a = 0; a < al; ++a) {
      refine_bytes += refine[static_cast<std::size_t>(a)].Bytes() + kSosBytes;
    }
    for (std::size_t i = 0; i < kSplits.size(); ++i) {
      const std::int64_t first = i == 0 ? bc[0].Bytes() + kSosBytes
                                        : bc[2 * i - 1].Bytes() + bc[2 * i].Bytes() + 2 * kSosBytes;
      const std::int64_t total = first + refine_bytes;
      if (best.bytes < 0 || total < best.bytes) best = {al, kSplits[i], total};
    }
  }
  return best;
}

}  // namespace

std::array<std::uint8_t, 256> HuffmanCodeLengths(const SymbolCounts& counts) {
  // The optimal code of the JPEG standard (its Annex K.2), with symbol 256 as
  // a reserved pseudo-symbol so that no code consists of all one bits.
  std::array<std::int64_t, 257> freq{};
  std::copy(counts.begin(), counts.end(), freq.begin());
  freq[256] = 1;
  std::array<int, 257> codesize{};
  std::array<int, 257> others;
  others.fill(-1);
  for (;;) {
    int c1 = -1, c2 = -1;
    std::int64_t v1 = 0, v2 = 0;
    for (int i = 0; i <= 256; ++i) {
      const std::int64_t f = freq[static_cast<std::size_t>(i)];
      if (f == 0) continue;
      if (c1 < 0 || f <= v1) {
        c2 = c1, v2 = v1;
        c1 = i, v1 = f;
      } else if (c2 < 0 || f <= v2) {
        c2 = i, v2 = f;
      }
    }
    if (c2 < 0) break;
    freq[static_cast<std::size_t>(c1)] += freq[static_cast<std::size_t>(c2)];
    freq[static_cast<std::size_t>(c2)] = 0;
    ++codesize[static_cast<std::size_t>(c1)];
    while (others[static_cast<std::size_t>(c1)] >= 0) {
      c1 = others[static_cast<std::size_t>(c1)];
      ++codesize[static_cast<std::size_t>(c1)];
    }
    others[static_cast<std::size_t>(c1)] = c2;
    ++codesize[static_cast<std::size_t>(c2)];
    while (others[static_cast<std::size_t>(c2)] >= 0) {
      c2 = others[static_cast<std::size_t>(c2)];
      ++codesize[static_cast<std::size_t>(c2)];
    }
  }
  std::array<int, 33> bits{};
  for (int i = 0; i <= 256; ++i) {
    if (codesize[static_cast<std::size_t>(i)] > 0)
      ++bits[static_cast<std::size_t>(std::min(codesize[static_cast<std::size_t>(i)], 32))];
  }
  for (int i = 32; i > 16; --i) {
    while (bits[static_cast<std::size_t>(i)] > 0) {
      int j = i - 2;
      while (bits[static_cast<std::size_t>(j)] == 0) --j;
      bits[static_cast<std::size_t>(i)] -= 2;
      ++bits[static_cast<std::size_t>(i - 1)];
      bits[static_cast<std::size_t>(j + 1)] += 2;
      --bits[static_cast<std::size_t>(j)];
    }
  }
  int longest = 16;
  while (longest > 0 && bits[static_cast<std::size_t>(longest)] == 0) --longest;
  if (longest > 0) --bits[static_cast<std::size_t>(longest)];  // the reserved code point

  // Symbols take the lengths in order of their unlimited code size, then value.
  std::vector<int> order;
  for (int i = 0; i < 256; ++i) {
    if (codesize[static_cast<std::size_t>(i)] > 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return codesize[static_cast<std::size_t>(a)] < codesize[static_cast<std::size_t>(b)];
  });
  std::array<std::uint8_t, 256> lengths{};
  std::size_t next = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int n = 0; n < bits[static_cast<std::size_t>(len)] && next < order.size(); ++n) {
      lengths[static_cast<std::size_t>(order[next++])] = static_cast<std::uint8_t>(len);
    }
  }
  return lengths;
}

std::int64_t HuffmanCodedBits(const SymbolCounts& counts) {
  const auto lengths = HuffmanCodeLengths(counts);
  std::int64_t bits = 0;
  for (std::size_t i = 0; i < counts.size(); ++i)
    bits += static_cast<std::int64_t>(counts[i]) * lengths[i];
  return bits;
}

ScanChoice ChooseScans(const CoefImage& image, ScanMode mode) {
  ScanChoice choice;
  if (mode == ScanMode::kSequential) return choice;

  std::array<ScanCost, 4> sequential{};  // by AC table slot
  std::vector<PlanePlan> plans;
  std::int64_t total = 0;
  for (const CoefPlane& p : image.planes) {
    plans.push_back(PlanPlane(p, sequential[static_cast<std::size_t>(p.ac_table & 3)]));
    total += plans.back().bytes;
  }
  for (const ScanCost& c : sequential) choice.sequential_bytes += c.Bytes();
  choice.sequential_bytes += 2 + 2 + 1 + 2 * static_cast<std::int64_t>(image.planes.size()) + 3;
  // The DC scans cost the same as the sequential DC data; only their headers differ.
  const int n = static_cast<int>(image.planes.size());
  const int dc_scans = (n + 3) / 4;
  total += dc_scans * (2 + 2 + 1 + 3) + 2 * n;
  choice.progressive_bytes = total;
  if (mode == ScanMode::kAuto && choice.sequential_bytes <= choice.progressive_bytes) return choice;

  choice.progressive = true;
  for (int first = 0; first < n; first += 4) {
    ScanSpec dc;
    for (int c = first; c < std::min(n, first + 4); ++c) dc.components.push_back(c);
    dc.Ss = dc.Se = 0;
    choice.script.push_back(dc);
  }
  for (int c = 0; c < n; ++c) {
    const PlanePlan& p = plans[static_cast<std::size_t>(c)];
    if (p.split == 0) {
      choice.script.push_back({{c}, 1, 63, 0, p.al});
    } else {
      choice.script.push_back({{c}, 1, p.split, 0, p.al});
      choice.script.push_back({{c}, p.split + 1, 63, 0, p.al});
    }
  }
  for (int a = kMaxAl - 1; a >= 0; --a) {
    for (int c = 0; c < n; ++c) {
      if (plans[static_cast<std::size_t>(c)].al > a)
        choice.script.push_back({{c}, 1, 63, a + 1, a});
    }
  }
  return choice;
}

}  // namespace core::cjpeg
