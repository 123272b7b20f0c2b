/*
 * Runs the external image tools (pngquant-mod, advdef, advpng, cjpeg-mod, gifsicle, cwebp,
 * gif2webp) as child processes and turns each run into output bytes and an Error. Every tool goes
 * through runTool. It takes the tool directory, address-space and time limits, and runner from the
 * thread's ScopedToolSettings, or from the globals when none is set, and it passes on the thread's
 * ScopedToolCancel token. Each scoped class saves the previous thread-local pointer and restores
 * it in its destructor, so scopes must nest and end in reverse order on the thread that made them.
 * The format functions build on runTool: PNG is quantised and then optimised, JPEG is encoded or
 * transcoded with its XMP and thumbnail removed, and GIF and WebP forgive the warnings they list.
 */
#include "img/compress.h"

#include <algorithm>
#include <atomic>
#include <span>

#include "base/file_system.h"
#include "base/filepath.h"
#include "base/global.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "base/tool_dir.h"
#include "img/formats.h"
#include "img/jpeg_transcode.h"
#include "img/jpg_meta.h"
#include "img/png_meta.h"
#include "tiff/io.h"

namespace core::img {

namespace {

// Set only by SetProcessRunnerForTest; atomic so that a store on one thread and a load in Runner
// on another do not race.
std::atomic<ProcessRunner*> g_runner{nullptr};

// The token of the innermost ScopedToolCancel on this thread.
thread_local CancelToken* t_cancel = nullptr;
// The application's tool settings for this thread's runs; null: the defaults.
thread_local const ToolSettings* t_settings = nullptr;

// pngquant's exit status when the quality range cannot be met.
constexpr int kPngquantQualityNotMet = 99;

// Precedence: the thread's settings runner, then the global set for tests, then
// DefaultProcessRunner.
ProcessRunner& Runner() {
  if (t_settings != nullptr && t_settings->runner != nullptr) return *t_settings->runner;
  ProcessRunner* r = g_runner.load();
  return r ? *r : DefaultProcessRunner();
}

// One finished tool run. `exitedZero` tells a warning of a successful run from
// the report of a failed one, whose text may contain the same words.
struct ToolRun {
  // Filled only when the tool exited 0 with its whole standard output; otherwise empty.
  std::string bytes;
  std::string report;  // what the tool wrote to standard error
  Error err;
  bool exitedZero = false;
};

// The status a failed run reports through Error::tool_status(): the exit status,
// or minus the signal that ended it.
int toolStatus(const ProcessResult& r) { return r.exited ? r.exit_status : -r.term_signal; }

// True when the report contains one of the tolerated words (plain, case-sensitive).
bool containsWarning(std::string_view report, const std::vector<std::string>& warningWhitelist) {
  for (const std::string& w : warningWhitelist) {
    if (report.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The cases are checked in this order, so a start failure or truncated stdout is reported even
// when the exit status would say success.
ToolRun runTool(const std::string& name, const std::vector<std::string>& args) {
  const ToolSettings* set = t_settings;
  const std::string dir = set != nullptr ? set->dir : ToolDir();
  const std::string cmdPath = filepath::Join(dir, name);
  // The tool directory is also the working directory; a null settings pointer falls back to the
  // global limits.
  ProcessResult r = Runner().Run(
      cmdPath, args, dir,
      {.address_space = set != nullptr ? set->addressSpace : global::ToolAddressSpaceLimit,
       .time_limit = set != nullptr ? set->timeLimit : global::ToolTimeLimit,
       .cancel = t_cancel});

  ToolRun run;
  run.report = r.stderr_bytes;
  if (r.start_error) {
    run.err = r.start_error;
  } else if (r.stdout_dropped > 0) {
    // Not the tool's whole output: never taken for a result.
    run.err = Error::New(
        Sprintf("%s: standard output larger than %d bytes", cmdPath, r.stdout_bytes.size()));
  } else if (r.exited && r.exit_status == 0) {
    run.exitedZero = true;
    run.bytes = r.stdout_bytes;
    // Any stderr text turns a successful run into an error carrying that text; callers decide
    // through warning lists whether to forgive it.
    if (!r.stderr_bytes.empty()) run.err = Error::New(r.stderr_bytes);
  } else if (r.stderr_bytes.empty()) {
    // No report: the error text is only the exit description, and tool_status() is the exit status
    // or minus the signal.
    run.err = Error::ToolFailed(ExitText(r), toolStatus(r));
  } else {
    run.err = Error::ToolFailed(Sprintf("%s|%s", ExitText(r), r.stderr_bytes), toolStatus(r));
  }
  // Every error is logged here, including warnings that a caller later forgives.
  if (run.err) {
    log::Write(log::Level::ERROR, Sprintf("[cmd] %s: %s", cmdPath, run.err),
               {{"std", r.stdout_bytes}, {"err", r.stderr_bytes}});
  }
  return run;
}

// Warning lists forgive what a tool reported while succeeding. A run that failed
// stays failed even when its report contains a tolerated word: gifsicle, for one,
// prints "huge GIF, conserving memory" right before it gives up for lack of memory.
Error tolerateWarnings(const ToolRun& run, const std::vector<std::string>& warningWhitelist) {
  // A failed run, or a clean run with no error, is returned as is; only an exit-0 run with a
  // report can be forgiven.
  if (!run.exitedZero || !run.err) return run.err;
  return containsWarning(run.report, warningWhitelist) ? Error() : run.err;
}

std::span<const std::uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

void SetProcessRunnerForTest(ProcessRunner* runner) { g_runner.store(runner); }

// Nulling t_cancel is allowed; runs in this scope then get no cancel token.
ScopedToolCancel::ScopedToolCancel(CancelToken* token) : previous_(t_cancel) { t_cancel = token; }
ScopedToolCancel::~ScopedToolCancel() { t_cancel = previous_; }

ScopedToolSettings::ScopedToolSettings(const ToolSettings* settings) : previous_(t_settings) {
  t_settings = settings;
}
ScopedToolSettings::~ScopedToolSettings() { t_settings = previous_; }

Result<std::string> Execute(const std::string& name, const std::vector<std::string>& args) {
  ToolRun run = runTool(name, args);
  return {std::move(run.bytes), run.err};
}

// Matches against the error's text, because this function has no exit status to check, unlike
// tolerateWarnings.
Error resumeInWarningList(const Error& err, const std::vector<std::string>& warningWhitelist) {
  if (!err) return {};
  // The error of a run that exited 0 is the tool's report itself.
  return containsWarning(err.text(), warningWhitelist) ? Error() : err;
}

Result<std::string> Pngquant(const std::string& fullPath, const std::string& outputPath) {
  // Fixed quality range 10-98; -f lets pngquant overwrite an existing output file.
  return Execute("pngquant-mod", {fullPath, "--output=" + outputPath, "--quality=10-98", "-f"});
}

Result<std::string> Advdef(const std::string& fullPath) {
  return Execute("advdef", {"-z", "-3", fullPath});
}

Result<std::string> Advpng(const std::string& fullPath) {
  return Execute("advpng", {"-z", "-3", fullPath});
}

Result<std::string> CompressPng(const std::string& fullPath, const std::string& outputPath,
                                FileSystem& fs) {
  return CompressPngWith(fullPath, outputPath, 0, false, fs);
}

// lossless copies the input unchanged. quality 80 gives "--quality=10-80" and quality 5 gives
// "--quality=5-5". 0 or less uses Pngquant's 10-98 range.
Result<std::string> CompressPngWith(const std::string& fullPath, const std::string& outputPath,
                                    int quality, bool lossless, FileSystem& fs) {
  auto [input, readErr] = ReadFile(fs, fullPath);
  if (readErr) return {{}, readErr};

  Result<std::string> quantised;
  if (lossless) {
    quantised.err = WriteFile(fs, outputPath, input, 0666);
  } else if (quality > 0) {
    quantised =
        Execute("pngquant-mod", {fullPath, "--output=" + outputPath,
                                 Sprintf("--quality=%d-%d", std::min(10, quality), quality), "-f"});
  } else {
    quantised = Pngquant(fullPath, outputPath);
  }
  auto& [bytes, err] = quantised;
  // Exit status 99 means the range cannot be met. The input is then written unquantised so the
  // optimiser still runs; any other error is returned.
  if (err.Is(ErrorKind::kToolFailed) && err.tool_status() == kPngquantQualityNotMet) {
    // The quality range cannot be met: the unquantised input goes on to the optimiser.
    err = WriteFile(fs, outputPath, input, 0666);
  }
  if (err) return {std::move(bytes), err};

  // The input, not the quantised file, decides whether advdef or advpng is used. Both work on
  // outputPath, and the Result holds their standard output.
  if (PNGExistColorProfile(asBytes(input))) return Advdef(outputPath);
  return Advpng(outputPath);
}

Result<std::string> DoCjpeg(const std::string& fullPath, int quality) {
  ToolRun run =
      runTool("cjpeg-mod", {"-optimize", "-quant-baseline", "-quality", Sprintf("%d", quality),
                            "-sample", "1x1", "-quant-table", "3", fullPath});
  // "Corrupt JPEG data" is forgiven only when cjpeg exited 0; on error the tool's bytes come back
  // with it.
  if (Error err = tolerateWarnings(run, {"Corrupt JPEG data"}); err) {
    return {std::move(run.bytes), err};
  }
  io::BytesReader reader(asBytes(run.bytes));
  auto [chunks, parseErr] = ParseJPGChunksFromReader(reader);
  if (parseErr) return {std::move(run.bytes), parseErr};
  // A thumbnail that cannot be removed is only logged, and the JPEG keeps it.
  chunks.StripXMP();
  if (Error err = chunks.StripThumbnail(); err) {
    log::Println("warning: DoCjpeg StripThumbnail err: " + err.text());
  }
  auto [jpeg, err] = chunks.Bytes();
  return {std::string(jpeg.begin(), jpeg.end()), err};
}

Result<std::string> Cjpeg(const std::string& fullPath, const std::string& outputPath,
                          FileSystem& fs) {
  // Writes the file only when encoding succeeded; a write failure comes back together with the
  // encoded bytes.
  auto [bytes, err] = DoCjpeg(fullPath, DefaultCjpegQuality);
  if (err) {
    log::Println(Sprintf("DoCjpeg %s err: %s\n", outputPath, err));
    return {std::move(bytes), err};
  }
  Error writeErr = WriteFile(fs, outputPath, bytes, 0666);
  if (writeErr) log::Println(Sprintf("ioutil.WriteFile %s err: %s\n", outputPath, writeErr));
  return {std::move(bytes), writeErr};
}

Result<std::string> CjpegAt(const std::string& fullPath, const std::string& outputPath, int quality,
                            FileSystem& fs) {
  // Same as Cjpeg at a caller-chosen quality, without logging.
  auto [bytes, err] = DoCjpeg(fullPath, quality);
  if (err) return {std::move(bytes), err};
  Error writeErr = WriteFile(fs, outputPath, bytes, 0666);
  return {std::move(bytes), writeErr};
}

Result<std::string> JpegLossless(const std::string& fullPath, const std::string& outputPath,
                                 FileSystem& fs) {
  auto [input, readErr] = ReadFile(fs, fullPath);
  if (readErr) return {{}, readErr};
  // Every failure here returns empty bytes, unlike DoCjpeg, which returns the tool's bytes with
  // its error.
  auto [transcoded, err] = TranscodeJpegLossless(input);
  if (err) return {{}, err};
  io::BytesReader reader(asBytes(transcoded));
  auto [chunks, parseErr] = ParseJPGChunksFromReader(reader);
  if (parseErr) return {{}, parseErr};
  chunks.StripXMP();
  if (Error stripErr = chunks.StripThumbnail(); stripErr) {
    log::Println("warning: JpegLossless StripThumbnail err: " + stripErr.text());
  }
  auto [jpeg, bytesErr] = chunks.Bytes();
  if (bytesErr) return {{}, bytesErr};
  std::string out(jpeg.begin(), jpeg.end());
  Error writeErr = WriteFile(fs, outputPath, out, 0666);
  return {std::move(out), writeErr};
}

// A null option means lossy at 30 with the result on standard output. --resize is added only when
// both sides are positive, and the input path always comes last.
Result<std::string> DoGifsicle(const std::string& fullPath, const GifOption* option) {
  std::vector<std::string> args = {"-O5"};
  if (option == nullptr || !option->Lossless) args.push_back("--lossy=30");
  if (option != nullptr && !option->OutputPath.empty()) {
    args.push_back("-o");
    args.push_back(option->OutputPath);
  }
  if (option != nullptr && option->Width > 0 && option->Height > 0) {
    args.push_back(Sprintf("--resize=%vx%v", option->Width, option->Height));
  }
  args.push_back(fullPath);
  // With -o the picture goes to the file, so run.bytes holds only what gifsicle wrote to standard
  // output.
  ToolRun run = runTool("gifsicle", args);
  // "lossy result not kept": our gifsicle gave the lossless result instead.
  Error err =
      tolerateWarnings(run, {"too many colors", "huge GIF, conserving memory",
                             "trailing garbage after GIF ignored", "lossy result not kept"});
  return {std::move(run.bytes), err};
}

Result<std::string> Gifsicle(const std::string& fullPath, const std::string& outputPath) {
  GifOption option{.OutputPath = outputPath};
  return DoGifsicle(fullPath, &option);
}

Result<std::string> CompressWebp(const std::string& inputPath, const std::string& outputPath,
                                 bool lossless, FileSystem& fs) {
  return CompressWebpAt(inputPath, outputPath, lossless, 0, fs);
}

Result<std::string> CompressWebpAt(const std::string& inputPath, const std::string& outputPath,
                                   bool lossless, int quality, FileSystem& fs) {
  auto [format, detectErr] = DetectFileFormat(inputPath, fs);
  if (detectErr) return {{}, detectErr};

  std::string tool;
  std::vector<std::string> args;
  // For GIF, lossy is the flag to add; for JPEG and PNG, lossless is. Any other format is refused
  // before a tool runs.
  if (format == "gif") {
    tool = "gif2webp";
    if (!lossless) args.push_back("-lossy");
  } else if (format == "jpg" || format == "png") {
    tool = "cwebp";
    if (lossless) args.push_back("-lossless");
  } else {
    return {{}, Error::New("unsupported format for webp compressions")};
  }
  // quality 0 leaves the tool's default, and lossless runs ignore quality. The "--" makes an input
  // path that starts with '-' count as a path, not an option.
  if (!lossless && quality > 0) args.insert(args.end(), {"-q", Sprintf("%d", quality)});
  args.insert(args.end(), {"-o", outputPath, "--", inputPath});
  ToolRun run = runTool(tool, args);
  // An exit-0 report containing "bytes" is forgiven; a failed run stays failed.
  Error err = tolerateWarnings(run, {"bytes"});
  return {std::move(run.bytes), err};
}

}  // namespace core::img
