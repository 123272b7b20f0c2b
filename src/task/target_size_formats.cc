/*
 * Implements the JPEG, PNG and GIF strategies that CompressTargetSize drives. Each strategy offers
 * a normal compression, a quality search and a size search. The size search builds a ChangeSize
 * probe, a closure that encodes the picture at a given width and height and reports the
 * candidate's bytes, size and error. targetSizePredictSearch reads the input's dimensions and
 * passes the probe to predictScaleSearch. JPEG and GIF candidates live in memory, while PNG probes
 * overwrite the output file, so searchKeepingFileCandidate sets aside a too-small candidate and
 * restores it when the search ends.
 */
#include "task/target_size_formats.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/file_system.h"
#include "epeg/epeg_bridge.h"
#include "img/compress.h"
#include "img/formats.h"
#include "img/jpg_meta.h"
#include "img/thumbnail.h"
#include "task/errors.h"
#include "tiff/io.h"

namespace core::task {

namespace {

// The quality of the normal JPEG compression without fixed dimensions.
constexpr int kNormalJpegQuality = 67;

// Dimensions reach the resamplers as int; a larger request means "as large as the
// picture", which both clamp to anyway.
int clampToInt(std::int64_t v) {
  // Values outside int are pinned to a bound: 5'000'000'000 becomes INT_MAX and -3 becomes 0.
  return static_cast<int>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<int>::max()));
}

}  // namespace

// ---- JPEG ----

Result<std::string> jpgResizePreserveExif(const std::string& input, const std::string& output,
                                          std::int64_t w, std::int64_t h, FileSystem& fs) {
  // The input is opened before the resize so that a missing input fails before any encoding; the
  // reader is used only later, for the header parse.
  auto [file, open_err] = io::FileReader::Open(input, fs);
  if (open_err) return {{}, open_err};

  auto [resized, resize_err] = epeg::Resize(input, "", clampToInt(w), clampToInt(h), fs);
  if (resize_err) return {{}, resize_err};
  // From here on each failure still returns these resized bytes alongside its error, so the caller
  // gets the picture without its EXIF.
  std::string bytes(resized.begin(), resized.end());

  // Only the input's header segments are read; the picture data stays on disk.
  auto [chunks, parse_err] = img::ParseJPGChunksFromReader(*file);
  // A parse error returns before the write, so nothing reaches output.
  if (parse_err) return {std::move(bytes), parse_err};

  // An input without EXIF keeps the resized bytes unchanged.
  if (img::JPGChunkPtr exif = chunks.GetExif(); exif != nullptr) {
    io::BytesReader reader(resized);
    auto [out_chunks, err] = img::ParseJPGChunksFromReader(reader);
    if (err) return {std::move(bytes), err};
    // GetExif found an APP1 view, so App1() has a value.
    if (Error set_err = out_chunks.SetFirstApp1(*exif->App1())) return {std::move(bytes), set_err};
    auto [out, bytes_err] = out_chunks.Bytes();
    if (bytes_err) return {std::move(bytes), bytes_err};
    // The resized picture's segments are reserialized with the input's EXIF as the first APP1
    // segment and replace bytes.
    bytes.assign(out.begin(), out.end());
  }

  Error err;
  // With an empty output nothing is written and err stays default-constructed.
  if (!output.empty()) err = writeFile(output, bytes, 0666, fs);
  return {std::move(bytes), err};
}

ChangeSize jpgChangeSize(const std::string& input, FileSystem& fs) {
  // input is copied into the closure but fs is held by reference, so fs must outlive the returned
  // probe.
  return [input, &fs](std::int64_t w, std::int64_t h) -> Candidate {
    // The probe path is the input path with a suffix, e.g. "/tmp/a.jpg" gives "/tmp/a.jpgtry.jpg".
    const std::string tryOutput = input + "try.jpg";
    auto [resized, err] = jpgResizePreserveExif(input, tryOutput, w, h, fs);
    // Also after a failed resize: a write that failed half-way leaves a file.
    auto cleanup = [&] { fs.Remove(tryOutput).Ignore(); };
    if (err) {
      cleanup();
      return {std::move(resized), 0, err};
    }
    // cjpeg reads the file just written, which is why the resize above had to write tryOutput
    // rather than stay in memory.
    auto [bytes, cjpeg_err] = img::DoCjpeg(tryOutput, img::DefaultCjpegQuality);
    cleanup();
    // rs is taken from the cjpeg bytes even when cjpeg failed; the error travels with it.
    const auto rs = static_cast<std::int64_t>(bytes.size());
    return {std::move(bytes), rs, cjpeg_err};
  };
}

StepResult CompressJPEGTargetSize::tryNormalCompress(const std::string& input,
                                                     const std::string& output,
                                                     const SizeSearchOptions* option) const {
  // The fixed-size path writes the resized picture to output first, then encodes that file at
  // option->initQuality.
  if (HasFixedDimensions(option)) {
    auto [resized, err] =
        jpgResizePreserveExif(input, output, option->targetWidth, option->targetHeight, fs());
    if (err) return {std::move(resized), false, err};
    auto [bytes, cjpeg_err] = img::DoCjpeg(output, static_cast<int>(option->initQuality));
    return {std::move(bytes), false, cjpeg_err};
  }
  // Without fixed dimensions the original input is encoded unscaled at the fixed quality.
  auto [bytes, err] = img::DoCjpeg(input, kNormalJpegQuality);
  return {std::move(bytes), false, err};
}

StepResult CompressJPEGTargetSize::findBestQuality(const std::string& input,
                                                   std::int64_t targetFileSize,
                                                   std::int64_t tolerantSize, float min,
                                                   float max) const {
  // Each bisection step encodes input at the tried quality, in memory; nothing is written here.
  auto [bytes, err] = qualityBisection(targetFileSize, tolerantSize, min, max,
                                       [&](int quality) { return img::DoCjpeg(input, quality); });
  return {std::move(bytes), false, err};
}

StepResult CompressJPEGTargetSize::findBestSize(const std::string& input, const std::string&,
                                                std::int64_t targetFileSize,
                                                std::int64_t tolerantSize) const {
  // The output path is unused: the candidate stays in memory, and no statistics are collected.
  auto [bytes, err] =
      targetSizePredictSearch(input, targetFileSize, tolerantSize, jpgChangeSize(input, fs()),
                              PredictWith(kJpegSizeModel), nullptr, fs());
  return {std::move(bytes), false, err};
}

// ---- PNG ----

ChangeSize pngChangeSize(const std::string& input, const std::string& output, FileSystem& fs) {
  // Every call overwrites output, so only the most recent candidate is on disk.
  return [input, output, &fs](std::int64_t w, std::int64_t h) -> Candidate {
    auto [image, resize_err] = img::ResizePNG(input, output, clampToInt(w), clampToInt(h), fs);
    if (resize_err) return {{}, 0, resize_err};
    // The returned bytes are what CompressPng reports, so the candidate's size is read from the
    // file instead.
    auto [report, err] = img::CompressPng(output, output, fs);
    auto [size, size_err] = FileSize(fs, output);
    // A size error only counts when compression succeeded; either failure deletes output so no
    // half-made candidate remains.
    if (!err) err = size_err;
    if (err) fs.Remove(output).Ignore();
    return {std::move(report), size, err};
  };
}

StepResult CompressPNGTargetSize::tryNormalCompress(const std::string& input,
                                                    const std::string& output,
                                                    const SizeSearchOptions* option) const {
  if (HasFixedDimensions(option)) {
    auto [image, err] = img::ResizePNG(input, output, clampToInt(option->targetWidth),
                                       clampToInt(option->targetHeight), fs());
    if (err) return {{}, true, err};
    auto [report, png_err] = img::CompressPng(output, output, fs());
    return {std::move(report), true, png_err};
  }
  auto [report, err] = img::CompressPng(input, output, fs());
  return {std::move(report), true, err};
}

StepResult CompressPNGTargetSize::findBestQuality(const std::string&, std::int64_t, std::int64_t,
                                                  float, float) const {
  // No quality parameter is searched for PNG, so this step always fails with errorNoQualityFound.
  return {{}, true, errorNoQualityFound};
}

Result<std::string> searchKeepingFileCandidate(
    const std::string& output, std::int64_t targetFileSize, std::int64_t tolerantSize,
    const ChangeSize& probe, const std::function<Result<std::string>(const ChangeSize&)>& search,
    FileSystem& fs) {
  // The side path for a too-small candidate, e.g. "out.png" gives "out.png.held".
  const std::string held = output + ".held";
  bool have_held = false;
  bool last_within = false;
  ChangeSize keeping = [&](std::int64_t w, std::int64_t h) {
    Candidate c = probe(w, h);
    // Reset on every probe, so only the last probe's verdict counts at the end.
    last_within = false;
    if (c.err) return c;
    // Too small when the shortfall exceeds the tolerance: target 950000, tolerance 50000, rs
    // 100000 gives 850000 > 50000.
    if (targetFileSize - c.rs > tolerantSize) {
      // Too small: the search now holds this one. A failed move only loses the
      // chance to put it back; the search goes on.
      have_held = !fs.Rename(output, held);
    } else {
      // Within when the excess is at most the tolerance: rs 960000 gives 10000 <= 50000; rs
      // 2000000 gives 1050000, so last_within stays false.
      last_within = c.rs - targetFileSize <= tolerantSize;
    }
    return c;
  };
  auto [bytes, err] = search(keeping);
  // The held file goes back only when the search succeeded and its last probe was not within the
  // window; in every other case it is discarded.
  if (!err && have_held && !last_within) {
    err = fs.Rename(held, output);
  } else if (have_held) {
    fs.Remove(held).Ignore();
  }
  return {std::move(bytes), err};
}

StepResult CompressPNGTargetSize::findBestSize(const std::string& input, const std::string& output,
                                               std::int64_t targetFileSize,
                                               std::int64_t tolerantSize) const {
  auto [bytes, err] = searchKeepingFileCandidate(
      output, targetFileSize, tolerantSize, pngChangeSize(input, output, fs()),
      [&](const ChangeSize& probe) {
        return targetSizePredictSearch(input, targetFileSize, tolerantSize, probe,
                                       PredictWith(kPngSizeModel), nullptr, fs());
      },
      fs());
  // The strategy's bytes are the search's result, while the chosen picture itself is the output
  // file.
  return {std::move(bytes), true, err};
}

// ---- GIF ----

ChangeSize gifChangeSize(const std::string& input) {
  // The GIF probe writes no file, and its size is 0 whenever gifsicle fails.
  return [input](std::int64_t w, std::int64_t h) -> Candidate {
    img::GifOption option;
    option.Width = w;
    option.Height = h;
    auto [bytes, err] = img::DoGifsicle(input, &option);
    const std::int64_t rs = err ? 0 : static_cast<std::int64_t>(bytes.size());
    return {std::move(bytes), rs, err};
  };
}

StepResult CompressGifTargetSize::tryNormalCompress(const std::string& input,
                                                    const std::string& output,
                                                    const SizeSearchOptions* option) const {
  // Only the fixed-size path gives gifsicle an output path; the second field of the result differs
  // between the two paths.
  if (HasFixedDimensions(option)) {
    img::GifOption gif;
    gif.OutputPath = output;
    gif.Width = option->targetWidth;
    gif.Height = option->targetHeight;
    auto [bytes, err] = img::DoGifsicle(input, &gif);
    return {std::move(bytes), true, err};
  }
  // Without options gifsicle runs with no resize and no output path.
  auto [bytes, err] = img::DoGifsicle(input, nullptr);
  return {std::move(bytes), false, err};
}

StepResult CompressGifTargetSize::findBestQuality(const std::string&, std::int64_t, std::int64_t,
                                                  float, float) const {
  return {{}, true, errorNoQualityFound};
}

StepResult CompressGifTargetSize::findBestSize(const std::string& input, const std::string&,
                                               std::int64_t targetFileSize,
                                               std::int64_t tolerantSize) const {
  auto [bytes, err] =
      targetSizePredictSearch(input, targetFileSize, tolerantSize, gifChangeSize(input),
                              PredictWith(kGifSizeModel), nullptr, fs());
  return {std::move(bytes), false, err};
}

// ---- shared ----

Result<std::string> targetSizePredictSearch(const std::string& input, std::int64_t targetFileSize,
                                            std::int64_t tolerantSize, const ChangeSize& changeSize,
                                            const PredictScale& predictScale, SearchStats* stats,
                                            FileSystem& fs) {
  const img::Dimensions dims = img::GetDimensions(input, fs);
  // A dimension error returns empty bytes and runs no probe.
  if (dims.err) return {{}, dims.err};
  // The search starts from the picture's full width and height.
  return predictScaleSearch(dims.width, dims.height, targetFileSize, tolerantSize, changeSize,
                            predictScale, stats);
}

Error JpegToTargetSize(const std::string& input, const std::string& output,
                       std::int64_t targetFileSize, double tolerance,
                       const SizeSearchOptions& option, FileSystem& fs) {
  // A strategy bound to fs is built per call; the result's bytes are dropped and only the error is
  // returned.
  return CompressTargetSize(input, output, targetFileSize, tolerance, &option,
                            CompressJPEGTargetSize(fs))
      .err;
}

Error PngToTargetSize(const std::string& input, const std::string& output,
                      std::int64_t targetFileSize, double tolerance,
                      const SizeSearchOptions& option, FileSystem& fs) {
  return CompressTargetSize(input, output, targetFileSize, tolerance, &option,
                            CompressPNGTargetSize(fs))
      .err;
}

Error GifToTargetSize(const std::string& input, const std::string& output,
                      std::int64_t targetFileSize, double tolerance,
                      const SizeSearchOptions& option, FileSystem& fs) {
  return CompressTargetSize(input, output, targetFileSize, tolerance, &option,
                            CompressGifTargetSize(fs))
      .err;
}

}  // namespace core::task
