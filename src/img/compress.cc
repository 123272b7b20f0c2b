#include "img/compress.h"

#include <atomic>
#include <span>

#include "base/file_system.h"
#include "base/filepath.h"
#include "base/global.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "base/tool_dir.h"
#include "img/formats.h"
#include "img/jpg_meta.h"
#include "img/png_meta.h"
#include "tiff/io.h"

namespace core::img {

namespace {

std::atomic<ProcessRunner*> g_runner{nullptr};

ProcessRunner& Runner() {
  ProcessRunner* r = g_runner.load();
  return r ? *r : DefaultProcessRunner();
}

// One finished tool run. `exitedZero` tells a warning of a successful run from
// the report of a failed one, whose text may contain the same words.
struct ToolRun {
  std::string bytes;
  Error err;
  bool exitedZero = false;
};

ToolRun runTool(const std::string& name, const std::vector<std::string>& args) {
  const std::string dir = ToolDir();
  const std::string cmdPath = filepath::Join(dir, name);
  ProcessResult r = Runner().Run(cmdPath, args, dir, {.address_space = global::ToolAddressSpaceLimit});

  ToolRun run;
  if (r.start_error) {
    run.err = r.start_error;
  } else if (r.exited && r.exit_status == 0) {
    run.exitedZero = true;
    run.bytes = r.stdout_bytes;
    if (!r.stderr_bytes.empty()) run.err = Error::New(r.stderr_bytes);
  } else if (r.stderr_bytes.empty()) {
    run.err = Error::New(ExitText(r));
  } else {
    run.err = Error::New(Sprintf("%s|%s", ExitText(r), r.stderr_bytes));
  }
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
  if (!run.exitedZero) return run.err;
  return resumeInWarningList(run.err, warningWhitelist);
}

// Creates or truncates path (mode 0666 before the file-creation mask) and writes bytes.
Error writeFile(const std::string& path, std::string_view bytes) {
  auto [file, err] = RealFileSystem().OpenWrite(path, OpenMode::kCreateOrTruncate, 0666);
  if (err) return err;
  if (Error e = file->Write(bytes); e) return e;
  return file->Close();
}

std::span<const std::uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

void SetProcessRunnerForTest(ProcessRunner* runner) { g_runner.store(runner); }

Result<std::string> Execute(const std::string& name, const std::vector<std::string>& args) {
  ToolRun run = runTool(name, args);
  return {std::move(run.bytes), run.err};
}

Error resumeInWarningList(const Error& err, const std::vector<std::string>& warningWhitelist) {
  if (!err) return {};
  for (const std::string& w : warningWhitelist) {
    if (err.text().find(w) != std::string::npos) return {};
  }
  return err;
}

Result<std::string> Pngquant(const std::string& fullPath, const std::string& outputPath) {
  return Execute("pngquant-mod", {fullPath, "--output=" + outputPath, "--quality=10-98", "-f"});
}

Result<std::string> Advdef(const std::string& fullPath) {
  return Execute("advdef", {"-z", "-3", fullPath});
}

Result<std::string> Advpng(const std::string& fullPath) {
  return Execute("advpng", {"-z", "-3", fullPath});
}

Result<std::string> CompressPng(const std::string& fullPath, const std::string& outputPath) {
  auto [input, readErr] = ReadFile(RealFileSystem(), fullPath);
  if (readErr) return {{}, readErr};

  auto [bytes, err] = Pngquant(fullPath, outputPath);
  if (err && err.text().find("status 99") != std::string::npos) {
    // The quality range cannot be met: the unquantised input goes on to the optimiser.
    err = writeFile(outputPath, input);
  }
  if (err) return {std::move(bytes), err};

  if (PNGExistColorProfile(asBytes(input))) return Advdef(outputPath);
  return Advpng(outputPath);
}

Result<std::string> DoCjpeg(const std::string& fullPath, int quality) {
  ToolRun run = runTool("cjpeg-mod", {"-optimize", "-quant-baseline", "-quality",
                                      Sprintf("%d", quality), "-sample", "1x1", "-quant-table",
                                      "3", fullPath});
  if (Error err = tolerateWarnings(run, {"Corrupt JPEG data"}); err) {
    return {std::move(run.bytes), err};
  }
  io::BytesReader reader(asBytes(run.bytes));
  auto [chunks, parseErr] = ParseJPGChunksFromReader(reader);
  if (parseErr) return {std::move(run.bytes), parseErr};
  chunks.StripXMP();
  if (Error err = chunks.StripThumbnail(); err) {
    log::Println("warning: DoCjpeg StripThumbnail err: " + err.text());
  }
  auto [jpeg, err] = chunks.Bytes();
  return {std::string(jpeg.begin(), jpeg.end()), err};
}

Result<std::string> Cjpeg(const std::string& fullPath, const std::string& outputPath) {
  auto [bytes, err] = DoCjpeg(fullPath, DefaultCjpegQuality);
  if (err) {
    log::Println(Sprintf("DoCjpeg %s err: %s\n", outputPath, err));
    return {std::move(bytes), err};
  }
  Error writeErr = writeFile(outputPath, bytes);
  if (writeErr) log::Println(Sprintf("ioutil.WriteFile %s err: %s\n", outputPath, writeErr));
  return {std::move(bytes), writeErr};
}

Result<std::string> DoGifsicle(const std::string& fullPath, const GifOption* option) {
  std::vector<std::string> args = {"-O5", "--lossy=30"};
  if (option != nullptr && !option->OutputPath.empty()) {
    args.push_back("-o");
    args.push_back(option->OutputPath);
  }
  if (option != nullptr && option->Width > 0 && option->Height > 0) {
    args.push_back(Sprintf("--resize=%vx%v", option->Width, option->Height));
  }
  args.push_back(fullPath);
  ToolRun run = runTool("gifsicle", args);
  Error err = tolerateWarnings(
      run, {"too many colors", "huge GIF, conserving memory", "trailing garbage after GIF ignored"});
  return {std::move(run.bytes), err};
}

Result<std::string> Gifsicle(const std::string& fullPath, const std::string& outputPath) {
  GifOption option{.OutputPath = outputPath};
  return DoGifsicle(fullPath, &option);
}

Result<std::string> CompressWebp(const std::string& inputPath, const std::string& outputPath,
                                 bool lossless) {
  auto [format, detectErr] = DetectFileFormat(inputPath);
  if (detectErr) return {{}, detectErr};

  std::string tool;
  std::vector<std::string> args;
  if (format == "gif") {
    tool = "gif2webp";
    if (!lossless) args.push_back("-lossy");
  } else if (format == "jpg" || format == "png") {
    tool = "cwebp";
    if (lossless) args.push_back("-lossless");
  } else {
    return {{}, Error::New("unsupported format for webp compressions")};
  }
  args.insert(args.end(), {"-o", outputPath, "--", inputPath});
  ToolRun run = runTool(tool, args);
  Error err = tolerateWarnings(run, {"bytes"});
  return {std::move(run.bytes), err};
}

}  // namespace core::img
