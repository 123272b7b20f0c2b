// How visibly a lossy result differs from its input: the butteraugli distance
// (libjxl's in-process implementation), over one picture or every frame of an
// animation. 0 means pixel-identical; about 1 is the threshold of a difference
// a careful viewer notices; 2 and more is visible side by side.
//
// Transparency: a picture with any pixel that is not fully opaque in either
// input is compared twice, composited over black and over white, and the worse
// of the two counts. Over both backgrounds every change of a colour under
// partial transparency and every change of the alpha itself shows in at least
// one of them, which a single background (mid grey, say) would hide for pixels
// of that grey.
//
// Cost: butteraugli takes about 1-2 s of CPU per megapixel. A Comparison spends
// at most its budget of pixels on it: every frame is scored first with a cheap
// local error (the largest mean squared error of any 8x8 block), and only the
// worst-scoring regions, up to the budget, are measured with butteraugli. A
// frame within the budget is one region and measured whole (exact); a larger
// frame is cut into tiles measured with a margin of context around each, so
// that the butteraugli of a large picture is that of its worst tiles.
// Unchanged regions are never measured: identical pictures cost one pass of
// comparison and give 0.
#ifndef CORE_TOOLS_PERCEPTUAL_DISTANCE_H_
#define CORE_TOOLS_PERCEPTUAL_DISTANCE_H_

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/error.h"

namespace core::perceptual {

// A picture as shown: 8-bit RGBA, straight alpha, rows top to bottom.
struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

// A picture held elsewhere, in the same layout as Rgba: what a comparison reads.
// The pixels must outlive the call that takes the view.
struct RgbaView {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> pixels;  // width * height * 4 bytes

  RgbaView() = default;
  RgbaView(int w, int h, std::span<const std::uint8_t> p) : width(w), height(h), pixels(p) {}
  RgbaView(const Rgba& p)  // NOLINT(google-explicit-constructor): an Rgba is a view of itself
      : width(p.width), height(p.height), pixels(p.pixels) {}
};

// No early stop: every region kept is measured.
constexpr double kMeasureAll = std::numeric_limits<double>::infinity();

// The default budget: one megapixel of butteraugli per comparison, about 1-2 s
// of CPU, whatever the size of the picture or the number of frames.
constexpr std::uint64_t kDefaultBudgetPixels = std::uint64_t{1} << 20;

// A budget that measures every region of every frame: exact, and as slow as
// butteraugli is on the whole picture.
constexpr std::uint64_t kExactBudget = UINT64_MAX;

// Accumulates frame pairs, then measures. Not thread-safe; one per comparison.
class Comparison {
 public:
  explicit Comparison(std::uint64_t budget_pixels = kDefaultBudgetPixels);
  ~Comparison();
  Comparison(const Comparison&) = delete;
  Comparison& operator=(const Comparison&) = delete;

  // Adds one frame of the input and the same frame of the result. Both must
  // have the same, non-zero size and width * height * 4 bytes.
  Error Add(RgbaView original, RgbaView result);

  // The butteraugli distance of the worst region kept: 0 when every frame
  // added was pixel-identical. An error only when butteraugli itself fails.
  //
  // Regions are measured from the highest cheap score down. When stop_above is
  // given, the first region that measures above it ends the measurement: the
  // answer is then that region's distance, which is above stop_above and at
  // most the full answer. A caller that only asks "above the bound or not"
  // gets the same answer as from the full measurement, at a fraction of the
  // cost when the damage is plain.
  Result<double> Distance(double stop_above = kMeasureAll);

  // Pixels that butteraugli has measured or will measure (the regions kept).
  std::uint64_t measured_pixels() const;

 private:
  struct Region;
  std::uint64_t budget_;
  std::vector<Region> regions_;  // by score, highest first, within the budget
};

// One picture against another, within the default budget; stop_above as for
// Comparison::Distance.
Result<double> Distance(RgbaView original, RgbaView result,
                        std::uint64_t budget_pixels = kDefaultBudgetPixels,
                        double stop_above = kMeasureAll);

}  // namespace core::perceptual

#endif  // CORE_TOOLS_PERCEPTUAL_DISTANCE_H_
