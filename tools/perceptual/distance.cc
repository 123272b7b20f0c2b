#include "tools/perceptual/distance.h"

#include <jxl/butteraugli.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace core::perceptual {
namespace {

// Side of the blocks the cheap score looks at: about the size of the detail
// butteraugli's finest scale reacts to.
constexpr int kBlock = 8;
// Tiles of a frame larger than the budget, and the context measured around
// each (butteraugli's blurs reach a few tens of pixels at its coarsest scale,
// so the tile's own values come out as they would in the whole picture).
constexpr int kTile = 256;
constexpr int kMargin = 32;
// Butteraugli's smallest picture side; smaller pictures are padded by
// repeating their edge pixels (the padding is not measured).
constexpr int kMinSide = 8;

struct ApiDeleter {
  void operator()(JxlButteraugliApi* api) const { JxlButteraugliApiDestroy(api); }
};
struct ResultDeleter {
  void operator()(JxlButteraugliResult* r) const { JxlButteraugliResultDestroy(r); }
};

bool Opaque(const RgbaView& p) {
  for (std::size_t i = 3; i < p.pixels.size(); i += 4)
    if (p.pixels[i] != 255) return false;
  return true;
}

// Channel c of the RGBA pixel at s composited over a grey background. The
// composites are computed where they are read rather than stored whole: the
// scoring pass reads every pixel once and only the regions kept are copied.
inline int Over(const std::uint8_t* s, int c, int background) {
  const int a = s[3];
  if (a == 255) return s[c];
  return (s[c] * a + background * (255 - a) + 127) / 255;
}

// The mean squared error (over the three channels, both pictures composited
// over background) of every 8x8 block, in a grid of ceil(width / 8) by
// ceil(height / 8) blocks.
std::vector<float> BlockErrors(const RgbaView& a, const RgbaView& b, int background, int* cols,
                               int* rows) {
  *cols = (a.width + kBlock - 1) / kBlock;
  *rows = (a.height + kBlock - 1) / kBlock;
  std::vector<double> sum(static_cast<std::size_t>(*cols) * static_cast<std::size_t>(*rows), 0);
  const std::size_t stride = static_cast<std::size_t>(a.width) * 4;
  for (int y = 0; y < a.height; ++y) {
    const std::uint8_t* pa = a.pixels.data() + static_cast<std::size_t>(y) * stride;
    const std::uint8_t* pb = b.pixels.data() + static_cast<std::size_t>(y) * stride;
    double* row =
        sum.data() + static_cast<std::size_t>(y / kBlock) * static_cast<std::size_t>(*cols);
    for (int x = 0; x < a.width; ++x) {
      const std::uint8_t* sa = pa + static_cast<std::size_t>(x) * 4;
      const std::uint8_t* sb = pb + static_cast<std::size_t>(x) * 4;
      if (std::memcmp(sa, sb, 4) == 0) continue;
      int e = 0;
      for (int c = 0; c < 3; ++c) {
        const int d = Over(sa, c, background) - Over(sb, c, background);
        e += d * d;
      }
      row[x / kBlock] += e;
    }
  }
  std::vector<float> mse(sum.size());
  for (int by = 0; by < *rows; ++by) {
    const int h = std::min(kBlock, a.height - by * kBlock);
    for (int bx = 0; bx < *cols; ++bx) {
      const int w = std::min(kBlock, a.width - bx * kBlock);
      const std::size_t i = static_cast<std::size_t>(by) * static_cast<std::size_t>(*cols) +
                            static_cast<std::size_t>(bx);
      mse[i] = static_cast<float>(sum[i] / (3.0 * w * h));
    }
  }
  return mse;
}

// The w x h rectangle at (x0, y0) of p composited over background, as 8-bit
// RGB; coordinates outside p take the nearest edge pixel.
std::vector<std::uint8_t> Crop(const RgbaView& p, int background, int x0, int y0, int w, int h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  std::uint8_t* d = out.data();
  for (int y = 0; y < h; ++y) {
    const int sy = std::clamp(y0 + y, 0, p.height - 1);
    const std::uint8_t* row = p.pixels.data() + static_cast<std::size_t>(sy) * p.width * 4;
    for (int x = 0; x < w; ++x, d += 3) {
      const int sx = std::clamp(x0 + x, 0, p.width - 1);
      const std::uint8_t* s = row + static_cast<std::size_t>(sx) * 4;
      for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(Over(s, c, background));
    }
  }
  return out;
}

}  // namespace

// A rectangle to measure: the crop of both pictures, and within it the part
// whose values count (the rest is context or padding).
struct Comparison::Region {
  float score = 0;
  int width = 0;
  int height = 0;
  int inner_x = 0;
  int inner_y = 0;
  int inner_width = 0;
  int inner_height = 0;
  std::vector<std::uint8_t> original;
  std::vector<std::uint8_t> result;

  std::uint64_t area() const {
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  }
};

Comparison::Comparison(std::uint64_t budget_pixels) : budget_(budget_pixels) {}
Comparison::~Comparison() = default;

std::uint64_t Comparison::measured_pixels() const {
  std::uint64_t n = 0;
  for (const Region& r : regions_) n += r.area();
  return n;
}

Error Comparison::Add(RgbaView original, RgbaView result) {
  if (original.width <= 0 || original.height <= 0 || original.width != result.width ||
      original.height != result.height) {
    return Error::New("pictures of different sizes cannot be compared");
  }
  const std::size_t bytes =
      static_cast<std::size_t>(original.width) * static_cast<std::size_t>(original.height) * 4;
  if (original.pixels.size() != bytes || result.pixels.size() != bytes)
    return Error::New("picture buffer does not match its size");
  if (std::equal(original.pixels.begin(), original.pixels.end(), result.pixels.begin()))
    return Error();

  const bool opaque = Opaque(original) && Opaque(result);
  std::vector<int> backgrounds = opaque ? std::vector<int>{0} : std::vector<int>{0, 255};
  const int w = original.width;
  const int h = original.height;
  const bool whole = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) <= budget_;
  for (const int background : backgrounds) {
    int cols = 0;
    int rows = 0;
    const std::vector<float> mse = BlockErrors(original, result, background, &cols, &rows);
    const int tile = whole ? std::max(w, h) + kBlock : kTile;
    const int margin = whole ? 0 : kMargin;
    for (int ty = 0; ty < h; ty += tile) {
      for (int tx = 0; tx < w; tx += tile) {
        const int iw = std::min(tile, w - tx);
        const int ih = std::min(tile, h - ty);
        float score = 0;
        for (int by = ty / kBlock; by < (ty + ih + kBlock - 1) / kBlock; ++by)
          for (int bx = tx / kBlock; bx < (tx + iw + kBlock - 1) / kBlock; ++bx)
            score = std::max(score, mse[static_cast<std::size_t>(by) * cols + bx]);
        if (score <= 0) continue;
        Region r;
        r.score = score;
        const int x0 = std::max(0, tx - margin);
        const int y0 = std::max(0, ty - margin);
        r.width = std::max(kMinSide, std::min(w, tx + iw + margin) - x0);
        r.height = std::max(kMinSide, std::min(h, ty + ih + margin) - y0);
        r.inner_x = tx - x0;
        r.inner_y = ty - y0;
        r.inner_width = iw;
        r.inner_height = ih;
        // Kept are the highest scores whose areas fit the budget together (at
        // least one): a region that would be dropped at once is never copied.
        const std::uint64_t kept = measured_pixels();
        if (!regions_.empty() && kept + r.area() > budget_ && score <= regions_.back().score)
          continue;
        r.original = Crop(original, background, x0, y0, r.width, r.height);
        r.result = Crop(result, background, x0, y0, r.width, r.height);
        auto at = std::upper_bound(regions_.begin(), regions_.end(), score,
                                   [](float s, const Region& other) { return s > other.score; });
        regions_.insert(at, std::move(r));
        while (regions_.size() > 1 && measured_pixels() > budget_) regions_.pop_back();
      }
    }
  }
  return Error();
}

Result<double> Comparison::Distance(double stop_above) {
  if (regions_.empty()) return {0.0, Error()};
  std::unique_ptr<JxlButteraugliApi, ApiDeleter> api(JxlButteraugliApiCreate(nullptr));
  if (!api) return {0.0, Error::New("butteraugli: cannot start")};
  const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  double worst = 0;
  for (const Region& r : regions_) {
    std::unique_ptr<JxlButteraugliResult, ResultDeleter> result(JxlButteraugliCompute(
        api.get(), static_cast<std::uint32_t>(r.width), static_cast<std::uint32_t>(r.height),
        &format, r.original.data(), r.original.size(), &format, r.result.data(), r.result.size()));
    if (!result) return {0.0, Error::New("butteraugli: the comparison failed")};
    const float* map = nullptr;
    std::uint32_t stride = 0;
    JxlButteraugliResultGetDistmap(result.get(), &map, &stride);
    if (map == nullptr) return {0.0, Error::New("butteraugli: no distance map")};
    for (int y = r.inner_y; y < r.inner_y + r.inner_height; ++y) {
      const float* row = map + static_cast<std::size_t>(y) * stride;
      for (int x = r.inner_x; x < r.inner_x + r.inner_width; ++x)
        worst = std::max(worst, static_cast<double>(row[x]));
    }
    if (worst > stop_above) break;
  }
  return {worst, Error()};
}

Result<double> Distance(RgbaView original, RgbaView result, std::uint64_t budget_pixels,
                        double stop_above) {
  Comparison comparison(budget_pixels);
  if (Error err = comparison.Add(original, result); err) return {0.0, err};
  return comparison.Distance(stop_above);
}

}  // namespace core::perceptual
