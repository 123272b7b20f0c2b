/*
 * Turns a decoded, non-interlaced raster into cheaper colour representations and appends each one
 * to an output vector as a Reduced. Reductions is the only entry point and picks the applicable
 * steps from the header's colour type and depth. ToPalette builds an 8-bit palette image through
 * ColourTable and adds a packed copy when fewer bits suffice. RepackPalette and UnpackPalette
 * change only the index width of an existing palette image, and DropOpaqueAlpha strips an all-255
 * alpha channel. PackIndices is the one bit-packing routine that both ToPalette and RepackPalette
 * use.
 */
#include "tools/png_recompress/reduce.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace core::pngre {

namespace {

// The PNG palette limit, which also lets every index fit in one byte.
constexpr int kMaxPalette = 256;

// A tiny open-addressing map from RGBA colour to palette index, for at most
// kMaxPalette colours.
class ColourTable {
 public:
  // The index of c, adding it when new; -1 once more than kMaxPalette colours were seen.
  int Index(std::uint32_t c) {
    // The hash keeps the top kBits bits of the product, so the starting slot is always below
    // kSize.
    std::uint32_t slot = (c * 2654435761u) >> (32 - kBits);
    while (used_[slot]) {
      if (keys_[slot] == c) return index_[slot];
      // Linear probing, wrapping through the mask, which only works because kSize is a power of
      // two.
      slot = (slot + 1) & (kSize - 1);
    }
    // The limit is checked only after the lookup misses, so colours already stored are still found
    // once the table holds 256 of them.
    if (colours_.size() == kMaxPalette) return -1;
    used_[slot] = true;
    keys_[slot] = c;
    // Indices are handed out in first-seen order, matching the positions in colours_.
    index_[slot] = static_cast<int>(colours_.size());
    colours_.push_back(c);
    return index_[slot];
  }
  const std::vector<std::uint32_t>& colours() const { return colours_; }

 private:
  // 1024 slots hold at most 256 keys, so an empty slot always exists and the probe loop always
  // ends.
  static constexpr int kBits = 10;
  static constexpr std::uint32_t kSize = 1u << kBits;
  std::array<bool, kSize> used_{};
  std::array<std::uint32_t, kSize> keys_{};
  std::array<int, kSize> index_{};
  std::vector<std::uint32_t> colours_;
};

int DepthFor(std::size_t colours) {
  if (colours <= 2) return 1;
  if (colours <= 4) return 2;
  if (colours <= 16) return 4;
  return 8;
}

// Copies the source header and switches it to colour type 3 at the given depth; passes is
// recomputed from that changed header instead of being copied.
Raster IndexRaster(const Header& from, std::vector<std::uint8_t> rows, int depth) {
  Raster r;
  r.header = from;
  r.header.colour = 3;
  r.header.depth = static_cast<std::uint8_t>(depth);
  r.passes = PassesOf(r.header);
  r.rows = std::move(rows);
  return r;
}

// An RGB or RGBA image of at most 256 colours as a palette image, 8-bit and, if
// fewer bits suffice, packed too. Transparent entries go first so that tRNS is short.
void ToPalette(const Raster& r, std::span<const std::uint8_t> trns, std::vector<Reduced>& out) {
  const int ch = r.header.Channels();
  const std::size_t pixels = std::size_t{r.header.width} * r.header.height;
  // The colour-key of an RGB image (tRNS holds three 16-bit samples).
  std::optional<std::uint32_t> key;
  // For RGB, a 6-byte tRNS is the colour key: three 2-byte samples, high byte first.
  if (ch == 3 && trns.size() == 6) {
    if (trns[0] != 0 || trns[2] != 0 || trns[4] != 0) return;  // cannot match an 8-bit sample
    // The key uses the low bytes in the same R | G<<8 | B<<16 layout as c, so it can be compared
    // with c directly.
    key = std::uint32_t{trns[1]} | (std::uint32_t{trns[3]} << 8) | (std::uint32_t{trns[5]} << 16);
  }
  ColourTable table;
  std::vector<std::uint8_t> indices(pixels);
  const std::uint8_t* p = r.rows.data();
  // rows is read as width*height pixels of ch bytes each, back to back.
  for (std::size_t i = 0; i < pixels; ++i, p += ch) {
    std::uint32_t c =
        std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
    // RGBA keeps its own alpha; an RGB pixel equal to the key gets alpha 0 and every other pixel
    // gets 255.
    const std::uint32_t alpha = ch == 4 ? p[3] : (key && c == *key ? 0u : 255u);
    // With alpha in the top byte, the same RGB at two alpha levels becomes two palette entries.
    c |= alpha << 24;
    const int idx = table.Index(c);
    // A 257th distinct colour ends the attempt, and nothing is appended.
    if (idx < 0) return;
    indices[i] = static_cast<std::uint8_t>(idx);
  }
  const std::vector<std::uint32_t>& colours = table.colours();
  std::vector<std::size_t> freq(colours.size(), 0);
  for (std::uint8_t i : indices) ++freq[i];
  std::vector<int> order(colours.size());
  std::iota(order.begin(), order.end(), 0);
  // A stable sort puts translucent entries first and then orders by frequency, most frequent
  // first; equal counts keep first-seen order.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    const bool oa = (colours[a] >> 24) == 255, ob = (colours[b] >> 24) == 255;
    // Returning ob puts a before b exactly when a is translucent and b is opaque.
    if (oa != ob) return ob;  // translucent first
    return freq[a] > freq[b];
  });
  // Maps a table index to its position in the sorted palette.
  std::array<std::uint8_t, kMaxPalette> remap{};
  Reduced red;
  for (std::size_t n = 0; n < order.size(); ++n) {
    const std::uint32_t c = colours[order[n]];
    remap[order[n]] = static_cast<std::uint8_t>(n);
    red.plte.insert(red.plte.end(),
                    {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                     static_cast<std::uint8_t>(c >> 16)});
    // Translucent entries come first, so tRNS only reaches the last translucent one. With two
    // translucent entries out of five colours, trns has 2 bytes and the opaque rest are left out.
    if ((c >> 24) != 255)
      red.trns.resize(n + 1, 255), red.trns[n] = static_cast<std::uint8_t>(c >> 24);
  }
  for (std::uint8_t& i : indices) i = remap[i];
  // For example, 5 colours need 4 bits, and 3 colours need 2.
  const int depth = DepthFor(colours.size());
  // The packed variant is pushed before the 8-bit one and copies red before red's indices are
  // moved out.
  if (depth < 8) {
    Reduced packed = red;
    packed.raster =
        IndexRaster(r.header, PackIndices(indices, r.header.width, r.header.height, depth), depth);
    packed.name = "palette, packed";
    out.push_back(std::move(packed));
  }
  red.raster = IndexRaster(r.header, std::move(indices), 8);
  red.name = "palette";
  out.push_back(std::move(red));
}

// A palette image whose indices all fit in fewer bits, packed.
void RepackPalette(const Raster& r, std::span<const std::uint8_t> plte,
                   std::span<const std::uint8_t> trns, std::vector<Reduced>& out) {
  // The largest index actually used decides the depth, whatever the PLTE length is.
  const std::uint8_t max = *std::max_element(r.rows.begin(), r.rows.end());
  // If max is 9, then 10 entries are needed, giving depth 4, 16 entries and at most 48 PLTE bytes.
  const int depth = DepthFor(std::size_t{max} + 1);
  if (depth == 8) return;
  const std::size_t entries = std::size_t{1} << depth;
  Reduced red;
  red.plte.assign(plte.begin(),
                  plte.begin() + static_cast<std::ptrdiff_t>(std::min(plte.size(), entries * 3)));
  // tRNS is cut the same way, since an index of depth bits cannot reach entries past 2^depth.
  red.trns.assign(trns.begin(),
                  trns.begin() + static_cast<std::ptrdiff_t>(std::min(trns.size(), entries)));
  red.raster =
      IndexRaster(r.header, PackIndices(r.rows, r.header.width, r.header.height, depth), depth);
  red.name = "palette, packed";
  out.push_back(std::move(red));
}

// A packed palette image with one byte per index: deflate finds repeats at
// pixel rather than byte granularity, which now and then pays for the size.
void UnpackPalette(const Raster& r, std::span<const std::uint8_t> plte,
                   std::span<const std::uint8_t> trns, std::vector<Reduced>& out) {
  const Header& h = r.header;
  const std::size_t rb = h.RowBytes(h.width);
  // At depth 2, per_byte is 4 and mask is 3.
  const int per_byte = 8 / h.depth;
  const int mask = (1 << h.depth) - 1;
  std::vector<std::uint8_t> indices(std::size_t{h.width} * h.height);
  for (std::uint32_t y = 0; y < h.height; ++y) {
    const std::uint8_t* in = r.rows.data() + std::size_t{y} * rb;
    for (std::uint32_t x = 0; x < h.width; ++x) {
      // The leftmost pixel sits in the highest bits: at depth 2, x=0 shifts by 6 and x=3 by 0.
      const int shift = 8 - h.depth * (static_cast<int>(x % per_byte) + 1);
      indices[std::size_t{y} * h.width + x] =
          static_cast<std::uint8_t>((in[x / per_byte] >> shift) & mask);
    }
  }
  Reduced red;
  red.plte.assign(plte.begin(), plte.end());
  red.trns.assign(trns.begin(), trns.end());
  red.raster = IndexRaster(h, std::move(indices), 8);
  red.name = "palette, one byte per index";
  out.push_back(std::move(red));
}

// An RGBA or grey+alpha image whose every pixel is opaque, without the alpha channel.
void DropOpaqueAlpha(const Raster& r, std::vector<Reduced>& out) {
  const int ch = r.header.Channels();
  const std::size_t pixels = std::size_t{r.header.width} * r.header.height;
  for (std::size_t i = 0; i < pixels; ++i) {
    // The last byte of each pixel is its alpha; one non-255 value drops the whole reduction.
    if (r.rows[i * ch + ch - 1] != 255) return;
  }
  Reduced red;
  red.raster.header = r.header;
  // RGBA (6) becomes RGB (2), and grey+alpha (4) becomes grey (0).
  red.raster.header.colour = r.header.colour == 6 ? 2 : 0;
  red.raster.passes = PassesOf(red.raster.header);
  red.raster.rows.resize(pixels * (ch - 1));
  for (std::size_t i = 0; i < pixels; ++i) {
    // Copies each pixel's colour bytes and leaves out its trailing alpha byte.
    std::copy_n(&r.rows[i * ch], ch - 1, &red.raster.rows[i * (ch - 1)]);
  }
  red.name = "alpha dropped";
  out.push_back(std::move(red));
}

}  // namespace

std::vector<std::uint8_t> PackIndices(std::span<const std::uint8_t> indices, std::uint32_t width,
                                      std::uint32_t height, int depth) {
  // The row length rounds bits up to bytes: width 5 at depth 2 gives (10+7)/8 = 2 bytes.
  const std::size_t rb = (std::size_t{width} * depth + 7) / 8;
  // Rows start zeroed so the OR below can place each index, and the padding bits at a row's end
  // stay 0.
  std::vector<std::uint8_t> rows(rb * height, 0);
  const int per_byte = 8 / depth;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = indices.data() + std::size_t{y} * width;
    std::uint8_t* o = rows.data() + std::size_t{y} * rb;
    for (std::uint32_t x = 0; x < width; ++x) {
      const int shift = 8 - depth * (static_cast<int>(x % per_byte) + 1);
      // Each index must fit in depth bits, or the shifted value would spill into its neighbour's
      // bits.
      o[x / per_byte] |= static_cast<std::uint8_t>(in[x] << shift);
    }
  }
  return rows;
}

std::vector<Reduced> Reductions(const Raster& r, std::span<const std::uint8_t> plte,
                                std::span<const std::uint8_t> trns) {
  std::vector<Reduced> out;
  const Header& h = r.header;
  // Every branch below assumes rows stored one after another without interlace passes.
  if (h.interlaced) return out;
  // A packed palette image is only widened to 8 bits; no other reduction is tried on it.
  if (h.colour == 3 && h.depth < 8) {
    UnpackPalette(r, plte, trns, out);
    return out;
  }
  // Only 8-bit samples are handled from here on, so 16-bit and sub-8-bit greyscale images get
  // nothing.
  if (h.depth != 8) return out;
  // ToPalette gets no PLTE because it builds its own palette.
  if (h.colour == 2 || h.colour == 6) ToPalette(r, trns, out);
  if (h.colour == 3) RepackPalette(r, plte, trns, out);
  // Alpha is dropped only when no palette form was found, so an RGBA image gets either palette
  // results or an RGB result, never both.
  if (out.empty() && (h.colour == 4 || h.colour == 6)) DropOpaqueAlpha(r, out);
  return out;
}

}  // namespace core::pngre
