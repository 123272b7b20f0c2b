// The adapters for the external encoders, and the one runner that starts them.
//
// Seven command-line programs in the tool directory do most of the encoding:
// "cjpeg-mod" (JPEG), "pngquant-mod" then "advpng" or "advdef" (PNG), "gifsicle"
// (GIF), "cwebp" and "gif2webp" (WebP). Execute starts one of them and turns its
// outcome into bytes and an error; each adapter fixes the tool's argument vector,
// the warnings it tolerates and any post-processing of the output.
//
// Results: every operation returns the bytes the tool printed on standard output
// (only for a run that exited with status 0) and an error. Error texts:
//   exit 0, standard error empty       no error
//   exit 0, standard error "w"         "w" (a warning; adapters may tolerate it)
//   exit N != 0, standard error "x"    "exit status N|x" ("exit status N" when empty)
//   ended by a signal                  "signal: killed", ... ("|" and stderr as above)
//   could not start                    the start failure, e.g. "exec /t/x: no such file or
//   directory" ran past its time limit            "timed out after 1200s" (kind kTimedOut)
//   cancelled                          "cancelled" (kind kCancelled)
// Every failed run is logged once at ERROR as "[cmd] <tool path>: <error>" with the
// fields "std" (standard output) and "err" (standard error), also when an adapter
// then tolerates it.
//
// Tools run with the tool directory (ToolDir() of base/tool_dir.h) as working
// directory, the process's environment, empty standard input, the time limit
// global::ToolTimeLimit and the address-space limit global::ToolAddressSpaceLimit.
// A run that prints more than ProcessLimits' standard output cap fails.
//
// Thread safety: all functions may run concurrently on different files; they share
// only the read-only settings.
#ifndef CORE_IMG_COMPRESS_H_
#define CORE_IMG_COMPRESS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "base/subprocess.h"

namespace core::img {

// JPEG quality when no other is asked for.
inline constexpr int DefaultCjpegQuality = 67;

// Options of the GIF adapter.
struct GifOption {
  // File to write the result to; empty: the result comes back as the bytes.
  std::string OutputPath;
  // Target size in pixels; used only when both are greater than 0.
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  // Leaves out the lossy step; the result decodes to the input's frames.
  bool Lossless = false;
};

// While it lives, every tool run on this thread is killed (with its process
// group) when `token` is cancelled, and fails with "cancelled". The worker that
// compresses one image sets it around the compression. Scopes nest; null clears.
class ScopedToolCancel {
 public:
  explicit ScopedToolCancel(CancelToken* token);
  ~ScopedToolCancel();
  ScopedToolCancel(const ScopedToolCancel&) = delete;
  ScopedToolCancel& operator=(const ScopedToolCancel&) = delete;

 private:
  CancelToken* previous_;
};

// Where and how the tools run: what the application object was configured
// with. Without a scope the settings of base/global.h and the real runner apply.
struct ToolSettings {
  std::string dir;  // the tool directory, absolute (ResolveToolDir)
  std::chrono::milliseconds timeLimit{0};
  std::uint64_t addressSpace = 0;
  ProcessRunner* runner = nullptr;  // null: the real one
};

// While it lives, every tool run on this thread uses `settings` (which must
// outlive the scope). Scopes nest; null restores the defaults.
class ScopedToolSettings {
 public:
  explicit ScopedToolSettings(const ToolSettings* settings);
  ~ScopedToolSettings();
  ScopedToolSettings(const ScopedToolSettings&) = delete;
  ScopedToolSettings& operator=(const ScopedToolSettings&) = delete;

 private:
  const ToolSettings* previous_;
};

// Runs the tool `name` from the tool directory with `args` (the tool's own name
// is not among them). See the table above for the result.
Result<std::string> Execute(const std::string& name, const std::vector<std::string>& args);

// None when err is none or its text contains one of warningWhitelist (plain,
// case-sensitive substrings); otherwise err itself.
Error resumeInWarningList(const Error& err, const std::vector<std::string>& warningWhitelist);

// "pngquant-mod <fullPath> --output=<outputPath> --quality=10-98 -f": quantises
// into outputPath. Exit status 99 ("exit status 99" in the error) means the
// quality range cannot be met and nothing usable was written.
Result<std::string> Pngquant(const std::string& fullPath, const std::string& outputPath);
// "advdef -z -3 <fullPath>" / "advpng -z -3 <fullPath>": recompress in place.
Result<std::string> Advdef(const std::string& fullPath);
Result<std::string> Advpng(const std::string& fullPath);

// The PNG route: Pngquant into outputPath (on exit status 99 the input bytes are
// copied there instead, mode 0666), then Advdef on outputPath when the input holds
// a colour-profile chunk (sRGB, gAMA, iCCP), Advpng otherwise. Returns the last
// tool's standard output (a report, not image data) and error.
// The input is read, and the fallback copy written, through `fs`.
Result<std::string> CompressPng(const std::string& fullPath, const std::string& outputPath,
                                FileSystem& fs = RealFileSystem());

// Re-encodes the JPEG file fullPath with cjpeg-mod at `quality` and returns the
// JPEG with its XMP segments and its EXIF thumbnail removed. Writes no file.
// "Corrupt JPEG data" warnings of a successful run are tolerated. A failure to
// strip the thumbnail is printed as a warning line and the segments stay as they are.
Result<std::string> DoCjpeg(const std::string& fullPath, int quality);
// DoCjpeg at DefaultCjpegQuality, written to outputPath (mode 0666) and returned.
// On failure nothing is written and a "DoCjpeg <outputPath> err: <error>" line is printed.
Result<std::string> Cjpeg(const std::string& fullPath, const std::string& outputPath,
                          FileSystem& fs = RealFileSystem());

// "gifsicle -O5 --lossy=30 [-o <OutputPath>] [--resize=<W>x<H>] <fullPath>";
// option may be null. Without an output path the bytes are the GIF. Tolerates
// "too many colors", "huge GIF, conserving memory", "trailing garbage after
// GIF ignored" and "lossy result not kept" (the tool gave its lossless result,
// the lossy one differing visibly from the input) from a successful run.
Result<std::string> DoGifsicle(const std::string& fullPath, const GifOption* option);
// DoGifsicle writing to outputPath, size unchanged.
Result<std::string> Gifsicle(const std::string& fullPath, const std::string& outputPath);

// Quality and lossless modes, used only when the request asks for one; without
// them the functions above run. `quality` is 1 to 100.
//
// CjpegAt: DoCjpeg at `quality`, written to outputPath (mode 0666).
Result<std::string> CjpegAt(const std::string& fullPath, const std::string& outputPath, int quality,
                            FileSystem& fs = RealFileSystem());
// JpegLossless: the input's coefficients re-encoded (TranscodeJpegLossless of
// img/jpeg_transcode.h) with XMP segments and the EXIF thumbnail removed as
// DoCjpeg removes them, written to outputPath (mode 0666).
Result<std::string> JpegLossless(const std::string& fullPath, const std::string& outputPath,
                                 FileSystem& fs = RealFileSystem());
// The PNG route with "--quality=<min(10,quality)>-<quality>" for the quantiser
// (quality > 0), or without quantising at all (lossless: the input bytes are
// copied to outputPath, then recompressed as CompressPng does).
Result<std::string> CompressPngWith(const std::string& fullPath, const std::string& outputPath,
                                    int quality, bool lossless, FileSystem& fs = RealFileSystem());

// Converts the file at inputPath (detected by content) to WebP at outputPath:
// a GIF with "gif2webp [-lossy] -o <out> -- <in>" (-lossy unless lossless), a JPEG or
// PNG with "cwebp [-lossless] -o <out> -- <in>". Anything else fails with
// "unsupported format for webp compressions" and runs no tool. The tools' reports
// on standard error (which contain "bytes") are tolerated. CompressWebpAt: the
// same, and a lossy conversion with `quality` > 0 also passes "-q <quality>".
Result<std::string> CompressWebp(const std::string& inputPath, const std::string& outputPath,
                                 bool lossless, FileSystem& fs = RealFileSystem());
Result<std::string> CompressWebpAt(const std::string& inputPath, const std::string& outputPath,
                                   bool lossless, int quality, FileSystem& fs = RealFileSystem());

// Replaces the runner that starts the tools (nullptr: the real one). For tests;
// not to be called while tools run.
void SetProcessRunnerForTest(ProcessRunner* runner);

}  // namespace core::img

#endif  // CORE_IMG_COMPRESS_H_
