// The per-format strategies of the target-size search (task/target_size.h) and
// the probes they run through the encoder adapters, the scaled JPEG re-encoder and
// the PNG resampler.
//
//            normal compression          too large, fixed size   too large, free size
//   JPEG     resize + cjpeg at quality   quality bisection       scale search, bytes
//   PNG      resize + pngquant/adv*      "NO_QUALITY_FOUND"      scale search, in output
//   GIF      gifsicle (--resize)         "NO_QUALITY_FOUND"      scale search, bytes
//
// Temporary files: a JPEG probe goes through input + "try.jpg" (removed after each
// probe); PNG probes overwrite the output file, and the best candidate so far that
// was too small waits in output + ".held" (removed when the search ends). Callers
// give unique input and output paths (the pipeline's temporary names), so
// concurrent searches never meet.
//
// Thread safety: stateless; safe to call from several threads on different files.
#ifndef CORE_TASK_TARGET_SIZE_FORMATS_H_
#define CORE_TASK_TARGET_SIZE_FORMATS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "task/target_size.h"

namespace core::task {

class CompressJPEGTargetSize final : public ICompress {
 public:
  using ICompress::ICompress;
  StepResult findBestQuality(const std::string& input, std::int64_t targetFileSize,
                             std::int64_t tolerantSize, float min, float max) const override;
  StepResult findBestSize(const std::string& input, const std::string& output,
                          std::int64_t targetFileSize, std::int64_t tolerantSize) const override;
  StepResult tryNormalCompress(const std::string& input, const std::string& output,
                               const SizeSearchOptions* option) const override;
};

class CompressPNGTargetSize final : public ICompress {
 public:
  using ICompress::ICompress;
  StepResult findBestQuality(const std::string& input, std::int64_t targetFileSize,
                             std::int64_t tolerantSize, float min, float max) const override;
  StepResult findBestSize(const std::string& input, const std::string& output,
                          std::int64_t targetFileSize, std::int64_t tolerantSize) const override;
  StepResult tryNormalCompress(const std::string& input, const std::string& output,
                               const SizeSearchOptions* option) const override;
};

class CompressGifTargetSize final : public ICompress {
 public:
  using ICompress::ICompress;
  StepResult findBestQuality(const std::string& input, std::int64_t targetFileSize,
                             std::int64_t tolerantSize, float min, float max) const override;
  StepResult findBestSize(const std::string& input, const std::string& output,
                          std::int64_t targetFileSize, std::int64_t tolerantSize) const override;
  StepResult tryNormalCompress(const std::string& input, const std::string& output,
                               const SizeSearchOptions* option) const override;
};

// CompressTargetSize with the format's strategy; the error only.
Error JpegToTargetSize(const std::string& input, const std::string& output,
                       std::int64_t targetFileSize, double tolerance,
                       const SizeSearchOptions& option, FileSystem& fs = RealFileSystem());
Error PngToTargetSize(const std::string& input, const std::string& output,
                      std::int64_t targetFileSize, double tolerance,
                      const SizeSearchOptions& option, FileSystem& fs = RealFileSystem());
Error GifToTargetSize(const std::string& input, const std::string& output,
                      std::int64_t targetFileSize, double tolerance,
                      const SizeSearchOptions& option, FileSystem& fs = RealFileSystem());

// The scale search over the picture at `input`: reads its width and height through
// fs (a full decode; an error is returned as it is), then runs predictScaleSearch.
Result<std::string> targetSizePredictSearch(const std::string& input, std::int64_t targetFileSize,
                                            std::int64_t tolerantSize, const ChangeSize& changeSize,
                                            const PredictScale& predictScale,
                                            SearchStats* stats = nullptr,
                                            FileSystem& fs = RealFileSystem());

// The probes of the scale search, one per format.
//   JPEG: rescale through input + "try.jpg", then cjpeg at the default quality;
//         the candidate is the JPEG.
//   PNG:  resample into `output`, then pngquant and advpng/advdef in place; the
//         candidate's size is the output file's, its bytes the tool's report. A
//         failure after the resample deletes the output file. Every probe
//         overwrites the output; the PNG strategy's search puts the chosen
//         candidate back (searchKeepingFileCandidate).
//   GIF:  gifsicle with --resize; the candidate is the GIF.
ChangeSize jpgChangeSize(const std::string& input, FileSystem& fs = RealFileSystem());
ChangeSize pngChangeSize(const std::string& input, const std::string& output,
                         FileSystem& fs = RealFileSystem());
ChangeSize gifChangeSize(const std::string& input);

// For probes that write their candidate into `output` (the PNG probe): runs
// `search` with `probe` wrapped so that the latest candidate that was too small is
// kept aside under output + ".held" and put back when the search ends on a later
// probe. On success `output` then holds the candidate that the search chose: the
// probe within tolerance, else the largest one that was too small, else (every
// probe too large) the last probe. The ".held" file is gone on return.
Result<std::string> searchKeepingFileCandidate(
    const std::string& output, std::int64_t targetFileSize, std::int64_t tolerantSize,
    const ChangeSize& probe, const std::function<Result<std::string>(const ChangeSize&)>& search,
    FileSystem& fs = RealFileSystem());

// Rescales the JPEG at `input` to w by h (quality 100, each side clamped to the
// picture's own) and carries its EXIF segment over as the first APP1 segment.
// Returns the new JPEG and writes it to `output` (mode 0666 before the umask)
// unless `output` is empty.
// The input's header segments are read, and the output written, through `fs`.
Result<std::string> jpgResizePreserveExif(const std::string& input, const std::string& output,
                                          std::int64_t w, std::int64_t h,
                                          FileSystem& fs = RealFileSystem());

}  // namespace core::task

#endif  // CORE_TASK_TARGET_SIZE_FORMATS_H_
