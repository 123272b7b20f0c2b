#include "task/pipeline.h"

#include <limits>
#include <span>

#include "base/file_system.h"
#include "base/filepath.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "base/uuid.h"
#include "img/carry_metadata.h"
#include "img/compress.h"
#include "img/formats.h"
#include "img/intact.h"
#include "img/jpeg_structure.h"
#include "journal/file_stamp.h"
#include "task/compress_options.h"
#include "task/errors.h"
#include "task/file_copy.h"
#include "task/target_size_formats.h"

namespace core::task {

namespace {

std::string optionText(const CompressOptions* option) {
  return option == nullptr ? "<nil>" : ShortText(*option);
}

Error runRoute(std::string_view format, std::string_view toFormat, const std::string& in,
               const std::string& out, const CompressOptions* option, const Routes& routes) {
  const std::uint64_t targetSize = option != nullptr ? option->targetSize : 0;
  SizeSearchOptions search;
  if (option != nullptr) {
    search.targetWidth = static_cast<std::int64_t>(option->targetWidth);
    search.targetHeight = static_cast<std::int64_t>(option->targetHeight);
  }
  const std::int64_t T = ScaledTargetSize(targetSize);
  const Route route = ChooseRoute(format, toFormat, targetSize);
  if (option != nullptr) {
    if (Error err = img::ParseMetadataMode(option->metadata).err) return err;
  }
  if (option != nullptr && (option->quality != 0 || option->lossless)) {
    if (option->quality > 100) {
      return Error::New(
          Sprintf("quality %v is out of range: 1 to 100, or 0 for the default", option->quality));
    }
    if (option->lossless && targetSize != 0) {
      return Error::New("lossless cannot be combined with a target size");
    }
    if (option->lossless && route == Route::kWebpLossy) {
      return Error::New("lossless cannot be combined with the format webp_lossy");
    }
    switch (route) {
      case Route::kWebpLossless:
      case Route::kWebpLossy:
      case Route::kGifsicle:
      case Route::kCjpeg:
      case Route::kPngquant:
        if (!routes.Tuned) return Error::New("quality and lossless modes are not available");
        return routes.Tuned(route, in, out, static_cast<int>(option->quality), option->lossless);
      default:
        break;  // the target-size search keeps its own qualities
    }
  }
  switch (route) {
    case Route::kJpegToTargetSize:
      search.initQuality = 67;
      search.minQuality = 20;
      search.maxQuality = 100;
      return routes.JpegToTargetSize(in, out, T, kTargetSizeTolerance, search);
    case Route::kPngToTargetSize:
      return routes.PngToTargetSize(in, out, T, kTargetSizeTolerance, search);
    case Route::kGifToTargetSize:
      return routes.GifToTargetSize(in, out, T, kTargetSizeTolerance, search);
    case Route::kWebpLossless:
      return routes.CompressWebp(in, out, true);
    case Route::kWebpLossy:
      return routes.CompressWebp(in, out, false);
    case Route::kGifsicle:
      return routes.Gifsicle(in, out);
    case Route::kCjpeg:
      return routes.Cjpeg(in, out);
    case Route::kPngquant:
      return routes.Pngquant(in, out);
    case Route::kFormatNotSupported:
      break;
  }
  return errorFormatNotSupported;
}

// A hidden name in `dir` for a file of this pipeline: the temporary name of a
// copy into place (".core-tmp-" and 16 hex digits), so that recovery after a
// crash removes it with the others of an announced write.
std::string TemporaryIn(const std::string& dir) {
  std::string hex;
  for (char c : NewUUIDv4()) {
    if (c != '-' && hex.size() < 16) hex += c;
  }
  return filepath::Join(dir, ".core-tmp-" + hex);
}

// Gives the route's result at `out` what the options keep of the original's
// metadata (img/carry_metadata.h). A result that would lose the original's
// orientation or colour profile fails here, before it goes anywhere.
Error carryMetadata(const std::string& in, const std::string& out, const CompressOptions* option,
                    FileSystem& fs) {
  auto [mode, modeErr] = img::ParseMetadataMode(option != nullptr ? option->metadata : "");
  if (modeErr) return modeErr;
  auto [original, inErr] = ReadFile(fs, in);
  if (inErr) return inErr;
  auto [result, outErr] = ReadFile(fs, out);
  if (outErr) return outErr;
  auto [carried, err] = img::CarryMetadata(original, result, mode);
  if (err) return err;
  if (carried == result) return {};
  return WriteFile(fs, out, carried, 0666);
}

// A missing output folder is made like the folders of the cache: the process's
// file-creation mask decides the final bits.
constexpr std::uint32_t kOutputDirMode = 0777;

// ErrorCompressLarger when the result at `result` is not smaller than the input.
Error refuseIfNotSmaller(const std::string& input, const std::string& result, FileSystem& fs) {
  auto [in, inErr] = fs.Stat(input);
  if (inErr) return inErr;
  auto [out, outErr] = fs.Stat(result);
  if (outErr) return outErr;
  return out.size >= in.size ? Error(ErrorCompressLarger) : Error();
}

Error compressInto(std::string_view format, std::string_view toFormat, const std::string& inputPath,
                   const std::string& outputPath, const CompressOptions* option,
                   const Routes& routes, FileSystem& fs, bool refuseLarger);

// What the input's structure asks of the route, decided before anything is
// touched: a damaged file, or one holding more than the route's result can carry,
// is refused; an animated PNG is kept as it is (its result is the input itself,
// so it is reported not smaller); a JPEG with data after its picture or an MPF
// index has them carried into the result.
struct Keeping {
  Error refusal;
  bool asItIs = false;
  std::string jpegOriginal;  // set when the JPEG's extras must follow the picture
};

Error cannotKeep(std::string text) { return Error::New(std::move(text), ErrorKind::kUnsupported); }

Keeping checkStructure(std::string_view format, Route route, const std::string& inputPath,
                       FileSystem& fs) {
  if (format != "jpg" && format != "png" && format != "gif") return {};
  auto [bytes, readErr] = ReadFile(fs, inputPath);
  if (readErr) return {readErr};
  const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  const bool webp = route == Route::kWebpLossless || route == Route::kWebpLossy;
  if (format == "jpg") {
    auto [s, err] = img::ReadJpegStructure(file);
    if (err) return {err};
    std::string what;
    if (!img::HasJpegExtras(s, &what)) return {};
    if (webp) {
      return {
          cannotKeep(Sprintf("this JPEG has data after the picture that a WebP file cannot "
                             "carry (%s); keep its format to compress it",
                             what))};
    }
    return {.jpegOriginal = std::move(bytes)};
  }
  auto [shape, err] = img::CheckIntact(format, file);
  if (err) return {err};
  if (shape.trailing > 0) {
    return {cannotKeep(Sprintf("this %s has data after the picture that cannot be kept (%v bytes)",
                               format == "png" ? "PNG" : "GIF", shape.trailing))};
  }
  if (shape.animated_png) {
    if (webp) {
      return {
          cannotKeep("this PNG is animated and its WebP conversion would keep only the first "
                     "frame; keep its format")};
    }
    return {.asItIs = true};
  }
  return {};
}

// Rewrites the JPEG result at `out` so that it carries what the original had after
// its picture (and its MPF index).
Error carryJpegExtras(const std::string& original, const std::string& out, FileSystem& fs) {
  auto [encoded, readErr] = ReadFile(fs, out);
  if (readErr) return readErr;
  auto asBytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  auto [kept, err] = img::KeepJpegExtras(asBytes(original), asBytes(encoded));
  if (err) return err;
  return WriteFile(fs, out, {reinterpret_cast<const char*>(kept.data()), kept.size()});
}

}  // namespace

Route ChooseRoute(std::string_view format, std::string_view toFormat, std::uint64_t targetSize) {
  if (targetSize != 0) {
    if (format == "jpg") return Route::kJpegToTargetSize;
    if (format == "png") return Route::kPngToTargetSize;
    if (format == "gif") return Route::kGifToTargetSize;
    return Route::kFormatNotSupported;
  }
  if (!toFormat.empty()) {
    if (toFormat == "webp_lossless") return Route::kWebpLossless;
    if (toFormat == "webp_lossy") return Route::kWebpLossy;
    return Route::kFormatNotSupported;
  }
  if (format == "gif") return Route::kGifsicle;
  if (format == "jpg") return Route::kCjpeg;
  if (format == "png") return Route::kPngquant;
  return Route::kFormatNotSupported;
}

std::int64_t ScaledTargetSize(std::uint64_t targetSize) {
  const double scaled = static_cast<double>(targetSize) * 0.95;
  // 2^63 is the first double past the int64 range; a larger target means "anything".
  if (scaled >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(scaled);
}

Routes RoutesOn(FileSystem& fs) {
  Routes r;
  r.JpegToTargetSize = [&fs](const std::string& in, const std::string& out, std::int64_t size,
                             double tolerance, const SizeSearchOptions& option) {
    return task::JpegToTargetSize(in, out, size, tolerance, option, fs);
  };
  r.PngToTargetSize = [&fs](const std::string& in, const std::string& out, std::int64_t size,
                            double tolerance, const SizeSearchOptions& option) {
    return task::PngToTargetSize(in, out, size, tolerance, option, fs);
  };
  r.GifToTargetSize = [&fs](const std::string& in, const std::string& out, std::int64_t size,
                            double tolerance, const SizeSearchOptions& option) {
    return task::GifToTargetSize(in, out, size, tolerance, option, fs);
  };
  r.CompressWebp = [&fs](const std::string& in, const std::string& out, bool lossless) {
    return img::CompressWebp(in, out, lossless, fs).err;
  };
  r.Gifsicle = [](const std::string& in, const std::string& out) {
    return img::Gifsicle(in, out).err;
  };
  r.Cjpeg = [&fs](const std::string& in, const std::string& out) {
    return img::Cjpeg(in, out, fs).err;
  };
  r.Pngquant = [&fs](const std::string& in, const std::string& out) {
    return img::CompressPng(in, out, fs).err;
  };
  r.Tuned = [&fs](Route route, const std::string& in, const std::string& out, int quality,
                  bool lossless) -> Error {
    switch (route) {
      case Route::kWebpLossless:
        return img::CompressWebpAt(in, out, true, quality, fs).err;
      case Route::kWebpLossy:
        return img::CompressWebpAt(in, out, false, quality, fs).err;
      case Route::kGifsicle: {
        img::GifOption gif{.OutputPath = out, .Lossless = lossless};
        return img::DoGifsicle(in, &gif).err;
      }
      case Route::kCjpeg:
        if (lossless) return img::JpegLossless(in, out, fs).err;
        return img::CjpegAt(in, out, quality, fs).err;
      case Route::kPngquant:
        return img::CompressPngWith(in, out, quality, lossless, fs).err;
      default:
        return errorFormatNotSupported;
    }
  };
  return r;
}

const Routes& DefaultRoutes() {
  static const Routes routes = RoutesOn(RealFileSystem());
  return routes;
}

Error doCompress(std::string_view format, std::string_view toFormat, const std::string& inputPath,
                 const std::string& outputPath, const CompressOptions* option) {
  return doCompress(format, toFormat, inputPath, outputPath, option, DefaultRoutes(),
                    RealFileSystem());
}

Error doCompress(std::string_view format, std::string_view toFormat, const std::string& inputPath,
                 const std::string& outputPath, const CompressOptions* option, const Routes& routes,
                 FileSystem& fs) {
  return compressInto(format, toFormat, inputPath, outputPath, option, routes, fs, false);
}

namespace {

Error compressInto(std::string_view format, std::string_view toFormat, const std::string& inputPath,
                   const std::string& outputPath, const CompressOptions* option,
                   const Routes& routes, FileSystem& fs, bool refuseLarger) {
  const Route route = ChooseRoute(format, toFormat, option != nullptr ? option->targetSize : 0);
  Keeping keeping = checkStructure(format, route, inputPath, fs);
  if (keeping.refusal) {
    log::Infof("doCompress %s: %v", inputPath, keeping.refusal);
    return keeping.refusal;
  }
  if (Error err = MkdirAll(fs, filepath::Dir(outputPath), kOutputDirMode)) {
    log::Errorf("doCompress output folder: %v", err);
    return err;
  }
  const std::string tmpOut = TemporaryIn(filepath::Dir(outputPath));

  // Nothing throws across our code, but an allocation can fail anywhere inside a
  // route; its half-written result must not stay even then.
  struct Unwinding {
    FileSystem& fs;
    const std::string& tmpOut;
    bool armed = true;
    ~Unwinding() {
      if (armed) fs.Remove(tmpOut).Ignore();
    }
  } unwinding{fs, tmpOut};

  log::Infof("doCompress Option: %v", optionText(option));
  // The route reads the input where it is and never writes it. An animated PNG
  // stays as it is (its copy is the result); every other result first gets the
  // metadata the options keep, then what travels after a JPEG's picture, which
  // must come last (its index counts from the final picture).
  Error result = keeping.asItIs ? cp(inputPath, tmpOut, fs)
                                : runRoute(format, toFormat, inputPath, tmpOut, option, routes);
  if (!result && !keeping.asItIs) result = carryMetadata(inputPath, tmpOut, option, fs);
  if (!result && !keeping.jpegOriginal.empty()) {
    result = carryJpegExtras(keeping.jpegOriginal, tmpOut, fs);
  }
  unwinding.armed = false;
  if (!result && refuseLarger) result = refuseIfNotSmaller(inputPath, tmpOut, fs);
  if (!result) result = cp(tmpOut, outputPath, fs);
  fs.Remove(tmpOut).Ignore();
  return result;
}

}  // namespace

CompressSyncResult CompressSync(const std::string& path, const CompressOptions* option) {
  return CompressSync(path, option, DefaultRoutes(), RealFileSystem());
}

CompressSyncResult CompressSync(const std::string& path, const CompressOptions* option,
                                const Routes& routes, FileSystem& fs) {
  auto [format, detect_err] = img::DetectFileFormat(path, fs);
  if (detect_err) return {0, "", format, detect_err};
  if (format != "jpg" && format != "png" && format != "gif") {
    return {0, "", format, errorFormatNotSupported};
  }

  const std::string dir =
      option != nullptr && !option->output_dir.empty() ? option->output_dir : filepath::Dir(path);
  const std::string outputPath = filepath::Join(dir, filepath::Base(path));

  // The encoder reads a copy beside the result: the file keeps its name and its
  // bytes throughout, and a change to it meanwhile drops the result.
  auto [before, serr] = journal::StatStamp(fs, path);
  if (serr) return {0, outputPath, format, serr};
  if (Error err = MkdirAll(fs, dir, kOutputDirMode)) return {0, outputPath, format, err};
  const std::string copy = TemporaryIn(dir);
  const std::string result = TemporaryIn(dir);
  Error err = CopyFile(fs, path, copy);
  if (!err) err = compressInto(format, "", copy, result, option, routes, fs, true);
  fs.Remove(copy).Ignore();
  if (!err) {
    auto [after, aerr] = journal::StatStamp(fs, path);
    if (aerr || !journal::SameSizeAndTime(before, after)) {
      err = Error::New(Sprintf("%s changed while it was compressed: it was left as it is", path));
    }
  }
  if (!err) err = cp(result, outputPath, fs);
  fs.Remove(result).Ignore();
  if (err) return {0, outputPath, format, err};
  auto [size, zerr] = FileSize(fs, outputPath);
  if (zerr) return {0, outputPath, format, zerr};
  return {size, outputPath, format, {}};
}

}  // namespace core::task
