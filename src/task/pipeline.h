// The compression pipeline for one file: doCompress picks the route for the
// detected format and the options (target-size search, WebP conversion or the
// format's own encoder) and runs it:
//
//   1. the route reads the input where it is (never moved, never written) and
//      writes a hidden temporary file (".core-tmp-" and 16 hex digits) in the
//      output path's folder
//   2. on success, the temporary file is copied into the output path (cp: a
//      temporary name and a rename, so the output path is whole at every moment)
//   3. the temporary file is deleted, on every way out
//
// The registry gives it a copy of the original in the cache's work folder;
// CompressSync makes its own copy beside the result. A crash leaves only
// temporary names, which recovery removes in the folder of an announced write.
//
// Compression options, as the pipeline reads them (an absent object counts as all
// empty):
//   targetSize > 0     target-size search for "jpg", "png" and "gif"; the result
//                      keeps the input's format and `format` is not consulted;
//                      targetWidth and targetHeight both > 0 fix the dimensions.
//   format             without a target size: "" keeps the format, "webp_lossy" and
//                      "webp_lossless" convert; anything else is "FORMAT_NOT_SUPPORTED".
//   output_dir         read by CompressSync only.
//   quality, lossless  for the routes without a target size: when either is set,
//                      the route runs through Routes::Tuned. quality above 100,
//                      lossless with a target size and lossless with "webp_lossy"
//                      are refused before anything is touched. The target-size
//                      search does not read them.
//
// Before anything is touched, the input's structure is checked (img/intact.h,
// img/jpeg_structure.h): a damaged JPEG, PNG or GIF is refused with kind
// kInvalidData; data after a PNG's or GIF's end, a JPEG's trailer or MPF index on
// the way to WebP, and an animated PNG on the way to WebP are refused with kind
// kUnsupported and a text saying what would be lost. An animated PNG on the PNG
// routes is kept as it is: its result is the input's own bytes (not smaller). After
// a JPEG route, the original's trailer, MPF index (offsets rewritten) and the XMP
// that describes a container are carried into the result, or the result is refused.
//
// The directory of the output path is created (with its parents) when missing.
//
// Thread safety: no shared state; any number of calls may run at once, also in
// the same directories (the temporary names are random).
#ifndef CORE_TASK_PIPELINE_H_
#define CORE_TASK_PIPELINE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_system.h"
#include "task/compress_options.h"
#include "task/target_size.h"

namespace core::task {

enum class Route;

// The route functions doCompress chooses from. Each writes its result to the
// output path it is given (a temporary name) and returns an error or none.
struct Routes {
  using TargetSizeRoute = std::function<Error(const std::string& input, const std::string& output,
                                              std::int64_t targetFileSize, double tolerance,
                                              const SizeSearchOptions& option)>;
  using PlainRoute = std::function<Error(const std::string& input, const std::string& output)>;

  TargetSizeRoute JpegToTargetSize;
  TargetSizeRoute PngToTargetSize;
  TargetSizeRoute GifToTargetSize;
  std::function<Error(const std::string& input, const std::string& output, bool lossless)>
      CompressWebp;
  PlainRoute Gifsicle;
  PlainRoute Cjpeg;
  PlainRoute Pngquant;
  // The routes kWebpLossless to kPngquant with a quality (0: the route's
  // default) or in lossless mode; only used when the options ask for one.
  std::function<Error(Route route, const std::string& input, const std::string& output, int quality,
                      bool lossless)>
      Tuned;
};

// The real encoders and searches, on the real file system.
const Routes& DefaultRoutes();
// The real encoders and searches with every file access of our own going through
// `fs` (the external tools still open their files themselves). fs must outlive
// the routes.
Routes RoutesOn(FileSystem& fs);

// The route that the detected format, the conversion target and the target size select.
// The ...ToTargetSize routes search for a result of the requested size; kGifsicle,
// kCjpeg and kPngquant run their format's encoder once.
enum class Route {
  kJpegToTargetSize,
  kPngToTargetSize,
  kGifToTargetSize,
  kWebpLossless,
  kWebpLossy,
  kGifsicle,
  kCjpeg,
  kPngquant,
  kFormatNotSupported,
};
Route ChooseRoute(std::string_view format, std::string_view toFormat, std::uint64_t targetSize);

// What the target-size routes receive for a requested size in bytes: T is 95
// percent of it (truncated; saturated at the largest 64-bit value) and the
// tolerance makes T + T * tolerance come back to about the requested size.
std::int64_t ScaledTargetSize(std::uint64_t targetSize);

// Compresses the file at inputPath (of the detected `format`) into outputPath.
// `toFormat` is the conversion target; `option` may be null. On no error the file
// at outputPath holds the result; the input is only read (unchanged unless
// outputPath is the same path). The second form takes the routes and the file
// system (the copy into place, deletes) from the caller; tests fake both.
Error doCompress(std::string_view format, std::string_view toFormat, const std::string& inputPath,
                 const std::string& outputPath, const CompressOptions* option);
Error doCompress(std::string_view format, std::string_view toFormat, const std::string& inputPath,
                 const std::string& outputPath, const CompressOptions* option, const Routes& routes,
                 FileSystem& fs);

// The result of CompressSync.
struct CompressSyncResult {
  std::int64_t compressedSize = 0;
  std::string outputPath;
  std::string format;
  Error err;
};

// Compresses one file outside the registry, keeping its format; no backup. The
// encoder reads a hidden copy beside the result, so the file keeps its name
// throughout; a file that changes meanwhile keeps the change and the result is
// dropped. A result that is not smaller than the input is refused with
// ErrorCompressLarger and written nowhere (the input stays as it is). The result goes to output_dir
// joined with the file's name; an empty output_dir means the file's own directory, so the file is
// replaced in place, as for registered images. `option` may be null.
CompressSyncResult CompressSync(const std::string& path, const CompressOptions* option);
CompressSyncResult CompressSync(const std::string& path, const CompressOptions* option,
                                const Routes& routes, FileSystem& fs);

}  // namespace core::task

#endif  // CORE_TASK_PIPELINE_H_
