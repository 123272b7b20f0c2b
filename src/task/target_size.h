// The target-size search: compress a file toward a wanted size in bytes.
//
// CompressTargetSize first compresses the file the normal way. A result no larger
// than the target plus the tolerance is taken as it is. Otherwise the search looks
// for a smaller one: with fixed dimensions by lowering the JPEG quality (a
// bisection), without them by shrinking the picture (a bisection over the scale
// whose next probe is predicted from the sizes seen so far by a per-format model).
// Every probe is a real encode.
//
// This header holds the format-independent part: the options, the strategy
// interface, the two searches and the driver. The three strategies and their
// probes live in task/target_size_formats.h.
//
// Size classes of a candidate of s bytes against the target T and the tolerance D:
// too large when s - T > D, too small when T - s > D, within tolerance otherwise.
//
// Thread safety: everything here is stateless; concurrent searches share nothing
// as long as they work on different files.
#ifndef CORE_TASK_TARGET_SIZE_H_
#define CORE_TASK_TARGET_SIZE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_system.h"

namespace core::task {

// The internal options of one search.
struct SizeSearchOptions {
  // Fixed result dimensions in pixels; used only when both are greater than 0.
  std::int64_t targetWidth = 0;
  std::int64_t targetHeight = 0;
  // JPEG quality of the first, normal compression at fixed dimensions.
  std::int64_t initQuality = 0;
  // Bounds of the JPEG quality search.
  std::int64_t minQuality = 0;
  std::int64_t maxQuality = 0;
};

// True when the option fixes the result's dimensions.
bool HasFixedDimensions(const SizeSearchOptions* option);

// What a strategy step hands back. fileWritten: the result already is in the
// output file and `bytes` are not the image; otherwise `bytes` are the result and
// the caller writes them.
struct StepResult {
  std::string bytes;
  bool fileWritten = false;
  Error err;
};

// The per-format strategy. Implementations hold no state besides the file
// system that their own file accesses go through.
class ICompress {
 public:
  explicit ICompress(FileSystem& fs = RealFileSystem()) : fs_(fs) {}
  virtual ~ICompress() = default;
  FileSystem& fs() const { return fs_; }
  // Searches the quality for the already resized file at `input`.
  virtual StepResult findBestQuality(const std::string& input, std::int64_t targetFileSize,
                                     std::int64_t tolerantSize, float min, float max) const = 0;
  // Searches the scale of the picture at `input`; may use `output` for probes.
  virtual StepResult findBestSize(const std::string& input, const std::string& output,
                                  std::int64_t targetFileSize, std::int64_t tolerantSize) const = 0;
  // The normal compression (at fixed dimensions when `option` names them).
  // `option` may be null.
  virtual StepResult tryNormalCompress(const std::string& input, const std::string& output,
                                       const SizeSearchOptions* option) const = 0;

 private:
  FileSystem& fs_;
};

// Compresses `input` into `output` toward `targetFileSize` (T) bytes with the
// tolerance D = T * tolerance. On success the output file holds the result and the
// bytes are those of the last step (the image, or a tool's report when the step
// wrote the file itself). On a failed search the output file is deleted.
// Errors: "TARGET_SIZE_REQUIRED" for T == 0, the strategy's errors otherwise.
Result<std::string> CompressTargetSize(const std::string& input, const std::string& output,
                                       std::int64_t targetFileSize, double tolerance,
                                       const SizeSearchOptions* option, const ICompress& iCompress);

// The tolerance factor the pipeline passes with T = 95 percent of the requested
// size, so that T + T * tolerance comes back to about the requested size.
inline constexpr double kTargetSizeTolerance = 0.05 / 0.95;

// One probe of the scale search: the candidate's bytes, its size in bytes and an error.
struct Candidate {
  std::string bytes;
  std::int64_t rs = 0;
  Error err;
};
// Produces a candidate of the given width and height.
using ChangeSize = std::function<Candidate(std::int64_t w, std::int64_t h)>;
// Maps a size fraction (0..1) to a scale fraction (0..1).
using PredictScale = std::function<double(double sizePercent)>;

// The model's formula: ((x - b) / a) raised to the power c, in double precision.
double dLinearPow(double x, double a, double b, double c);

// Constants of the size model per format.
struct SizeModel {
  double a;
  double b;
  double c;
};
inline constexpr SizeModel kJpegSizeModel{1.01190624, 0, 0.6900098946038866};
inline constexpr SizeModel kPngSizeModel{1.01152825, 0, 0.5963734376201227};
inline constexpr SizeModel kGifSizeModel{1.01232135, 0, 0.6466144457391677};
PredictScale PredictWith(SizeModel model);

// The scale search probes no more than this many times. A size that falls with the
// scale ends the search in well under twenty probes (each probe narrows the window
// by a fixed share, and the window closes below 10 pixels); the limit only stops a
// size function that does not behave like that from looping for ever.
inline constexpr int kMaxScaleProbes = 64;

// Counts of one scale search, for benchmarks and tests.
struct SearchStats {
  int probes = 0;  // calls of changeSize, the 99 percent probe included
};

// The scale search for a picture of W by H pixels. The first probe is at 99
// percent; the window [min, max] of the longer side then narrows around T, each
// next probe predicted by `predictScale` from the sizes that bound the window. It
// ends with a probe within tolerance; or, when the step falls under 10 pixels (or
// the prediction leaves the window, or the 99 percent probe is not too large),
// with the largest candidate that was too small (the 99 percent probe when there
// was none yet), or "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND" when nothing was held.
// Errors after the first probe carry ",<size>" of the last too-large probe.
Result<std::string> predictScaleSearch(std::int64_t W, std::int64_t H, std::int64_t targetFileSize,
                                       std::int64_t tolerantSize, const ChangeSize& changeSize,
                                       const PredictScale& predictScale,
                                       SearchStats* stats = nullptr);

// Encodes at one JPEG quality; returns the encoded bytes.
using EncodeAtQuality = std::function<Result<std::string>(int quality)>;

// The quality bisection in single precision between `min` and `max`, ending when
// the step falls under 2: returns a result within tolerance, or the last one that
// was too small, or "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND" (with ",<size>" of the
// last too-large result when there was one).
Result<std::string> qualityBisection(std::int64_t targetFileSize, std::int64_t tolerantSize,
                                     float min, float max, const EncodeAtQuality& encode);

// The "%v" text of a double in the diagnostic lines: the shortest digits that read
// back to the same value, in exponent form when the decimal exponent is below -4
// or at least 6: 0 -> "0", 4000 -> "4000", 2373.5 -> "2373.5", 1e6 -> "1e+06".
std::string FormatFloatV(double v);

// Writes bytes to path, creating it with `perm` (before the umask) or truncating
// it. Not atomic: meant for the search's own temporary and output files.
Error writeFile(const std::string& path, std::string_view bytes, std::uint32_t perm,
                FileSystem& fs = RealFileSystem());

}  // namespace core::task

#endif  // CORE_TASK_TARGET_SIZE_H_
