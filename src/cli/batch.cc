#include "cli/batch.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/filepath.h"
#include "base/strfmt.h"
#include "img/compress.h"
#include "img/dimensions.h"
#include "img/formats.h"
#include "journal/file_stamp.h"
#include "task/engine.h"
#include "task/errors.h"
#include "task/image_walk.h"
#include "task/task_manager.h"

namespace core::cli {
namespace {

const char kInterrupted[] = "interrupted: not compressed";
// Folders nested deeper than this are not entered by the walk for WebP results
// (a guard against a loop of bind mounts; links are never followed anyway).
constexpr int kMaxDepth = 256;

// Calls found for every file below roots whose name ends in ".webp" after an
// image name ("a.jpg.webp"), without following links, in name order.
void WalkWebpResults(FileSystem& fs, const std::vector<std::string>& roots,
                     const std::function<void(const std::string&)>& found) {
  std::function<void(const std::string&, int)> walk = [&](const std::string& path, int depth) {
    auto [info, err] = fs.Lstat(path);
    if (err) return;
    if (info.IsDir()) {
      auto [entries, rerr] = fs.ReadDir(path);
      if (rerr || depth > kMaxDepth) return;
      std::vector<std::string> names;
      for (const DirEntry& e : entries) names.push_back(e.name);
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) walk(filepath::Join(path, name), depth + 1);
      return;
    }
    const std::string name = filepath::Base(path);
    if (info.type == FileType::kRegular && name.size() > 5 &&
        name.compare(name.size() - 5, 5, ".webp") == 0 &&
        task::IsImageName(name.substr(0, name.size() - 5))) {
      found(path);
    }
  };
  for (const std::string& root : roots) walk(root, 0);
}

FileResult FromPlan(const PlannedFile& f, Status status, std::string why) {
  return {.path = f.path,
          .output = f.output,
          .status = status,
          .bytes_before = f.size,
          .error = std::move(why)};
}

// Reports the planned files the plan already found a problem with; returns the
// others, for the engine, in plan order.
std::vector<const PlannedFile*> ReportPlanProblems(const Plan& plan,
                                                   const Batch::ResultSink& sink) {
  std::vector<const PlannedFile*> todo;
  for (const PlannedFile& f : plan.files) {
    if (!f.problem.empty()) {
      sink(FromPlan(f, f.failed ? Status::kFailed : Status::kSkipped, f.problem));
    } else {
      todo.push_back(&f);
    }
  }
  return todo;
}

// Says for each file what a run would do with it, from its detected format.
void ReportDryRun(const std::vector<const PlannedFile*>& todo, FileSystem& fs,
                  const Batch::ResultSink& sink) {
  for (const PlannedFile* f : todo) {
    auto [format, err] = img::DetectFileFormat(f->path, fs);
    if (err) {
      sink(FromPlan(*f, Status::kFailed, err.text()));
    } else if (format != "jpg" && format != "png" && format != "gif") {
      sink(FromPlan(*f, Status::kFailed, task::errorFormatNotSupported.text()));
    } else {
      sink(FromPlan(*f, Status::kSkipped, "dry run: " + format + " would be compressed"));
    }
  }
}

}  // namespace

// What the engine's callbacks need of the plan: each file by its source path,
// and its picture as probed before it is queued (written before the first
// compression starts, then only read, with find, by the workers' callbacks).
struct PlanIndex {
  std::unordered_map<std::string, const PlannedFile*> byPath;
  std::unordered_map<std::string, img::PictureSize> sizes;

  FileResult ResultOf(const task::TaskImage& image) const {
    const PlannedFile* f = byPath.at(image.Path);
    FileResult r = FromPlan(*f, Status::kCompressed, "");
    if (auto it = sizes.find(image.Path); it != sizes.end() && !it->second.err) {
      r.width_before = it->second.shown.width;
      r.height_before = it->second.shown.height;
    }
    return r;
  }
};

namespace {

// The result of a compressed image, with its sizes and shown dimensions.
FileResult SuccessResult(const PlanIndex& index, task::TaskImage& image, FileSystem& fs) {
  FileResult r = index.ResultOf(image);
  r.bytes_before = image.OriginalSize;
  r.bytes_after = image.CompressedSize();
  // The result keeps the original's orientation (its EXIF data goes along).
  const img::PictureSize after = img::ProbePictureSize(image.CompressedImagePath(), fs);
  if (auto it = index.sizes.find(image.Path); !after.err && it != index.sizes.end()) {
    const img::Size shown = img::ShownSize(after.stored, it->second.orientation);
    r.width_after = shown.width;
    r.height_after = shown.height;
  }
  return r;
}

// The result of an image whose compression failed: not smaller, already
// compressed, interrupted (when the batch was cancelled) or failed.
FileResult FailureResult(const PlanIndex& index, task::TaskImage& image, const Error& err,
                         bool cancelled) {
  FileResult r = index.ResultOf(image);
  r.bytes_before = image.OriginalSize;
  r.error = err.text();
  if (err == task::ErrorCompressLarger) {
    r.status = Status::kNotSmaller;
    r.bytes_after = image.CompressedSize();
  } else if (err == task::errorAlreadyCompressed) {
    r.status = Status::kSkipped;
    r.error = "already compressed in place (--restore puts the original back)";
  } else if (cancelled) {
    // Ended by the interruption (its encoder was killed), or never began.
    r.status = Status::kSkipped;
    r.error = err.Is(ErrorKind::kCancelled) ? kInterrupted : "interrupted: " + err.text();
  } else {
    r.status = Status::kFailed;
  }
  return r;
}

// One options object per output folder, target size (for a share of each
// file's size) and fitted dimensions.
using OptionsKey = std::tuple<std::string, std::uint64_t, std::int64_t, std::int64_t>;
using SharedOptions = std::map<OptionsKey, std::shared_ptr<const task::CompressOptions>>;

// The engine's options for one file: its target size and, with maximum
// dimensions, the stored dimensions that fit them.
std::shared_ptr<const task::CompressOptions> OptionsFor(const CliOptions& cli, const PlannedFile& f,
                                                        const img::PictureSize& size,
                                                        SharedOptions& shared) {
  std::uint64_t target = cli.target_bytes;
  if (cli.target_percent != 0) {
    target = static_cast<std::uint64_t>(f.size) * cli.target_percent / 100;
    if (target == 0) target = 1;  // the engine refuses it with its own error
  }
  // The maximum dimensions bound the picture as it is shown; the engine is
  // given the stored dimensions that fit it (its own when it fits already).
  // A picture that cannot be probed gets none, and the engine's own error.
  const bool box = cli.max_width != 0 || cli.max_height != 0;
  img::Size fit;
  if (box && !size.err) {
    fit = img::FitStoredInBox(size.stored, size.orientation, cli.max_width, cli.max_height);
  }
  auto& options = shared[{f.output_dir, target, fit.width, fit.height}];
  if (!options) {
    options = std::make_shared<const task::CompressOptions>(
        task::CompressOptions{.output_dir = f.output_dir,
                              .format = cli.format,
                              .targetSize = target,
                              .targetWidth = static_cast<std::uint64_t>(fit.width),
                              .targetHeight = static_cast<std::uint64_t>(fit.height),
                              .quality = cli.quality,
                              .lossless = cli.lossless,
                              .metadata = cli.metadata,
                              .keep_dates = cli.keep_dates});
  }
  return options;
}

// Queues every registered file in plan order; a file gone between the plan and
// the registration is reported failed. Returns how many were queued.
std::size_t QueueAll(task::taskManager& manager, const CliOptions& cli,
                     const std::vector<const PlannedFile*>& todo,
                     const std::vector<std::shared_ptr<task::TaskImage>>& images,
                     const PlanIndex& index, const Batch::ResultSink& sink) {
  SharedOptions shared;
  std::unordered_map<std::string, std::uint64_t> idOf;
  for (const auto& image : images) idOf.emplace(image->Path, image->ID);
  std::size_t queued = 0;
  for (const PlannedFile* f : todo) {
    auto it = idOf.find(f->source);
    if (it == idOf.end()) {
      sink(FromPlan(*f, Status::kFailed, "the file could not be found any more"));
      continue;
    }
    manager.Compress({it->second}, OptionsFor(cli, *f, index.sizes.at(f->source), shared));
    ++queued;
    idOf.erase(it);
  }
  return queued;
}

}  // namespace

Batch::Batch(const CliOptions& options, std::string cache_dir, journal::Journal* journal,
             FileSystem& fs)
    : options_(options),
      cacheDir_(std::move(cache_dir)),
      journal_(journal),
      fs_(fs),
      index_(std::make_unique<PlanIndex>()) {}

Batch::~Batch() = default;

void Batch::Cancel() {
  if (cancelled_.exchange(true)) return;
  cancel_.Cancel();  // kills the running encoders
  MutexLock lock(mu_);
  changed_.NotifyAll();
}

void Batch::Deliver(FileResult result) {
  MutexLock lock(mu_);
  results_.push_back(std::move(result));
  changed_.NotifyAll();
}

void Batch::Wait(std::size_t expected, const ResultSink& sink, const Tick& tick,
                 std::chrono::milliseconds every) {
  std::size_t got = 0;
  while (got < expected) {
    std::deque<FileResult> batch;
    {
      MutexLock lock(mu_);
      changed_.WaitFor(mu_, every,
                       [&]() REQUIRES(mu_) { return !results_.empty() || cancelled_.load(); });
      batch.swap(results_);
    }
    for (const FileResult& r : batch) sink(r);
    got += batch.size();
    if (cancelled_.load()) return;
    if (tick) tick();
  }
}

task::CompressCallbacks Batch::Callbacks() {
  return {.onSuccess =
              [this](const std::shared_ptr<task::TaskImage>& image) {
                Deliver(SuccessResult(*index_, *image, fs_));
              },
          .onFailed =
              [this](const std::shared_ptr<task::TaskImage>& image, const Error& err) {
                Deliver(FailureResult(*index_, *image, err, cancelled_.load()));
              }};
}

void Batch::Run(task::Engine& engine, const Plan& plan, const ResultSink& sink, const Tick& tick,
                std::chrono::milliseconds every) {
  // Problems found while planning come first; the rest goes to the engine.
  const std::vector<const PlannedFile*> todo = ReportPlanProblems(plan, sink);
  if (options_.dry_run) {
    ReportDryRun(todo, fs_, sink);
    return;
  }

  task::taskManager* manager = &engine.Manager();
  PlanIndex& index = *index_;
  std::vector<std::string> roots;
  for (const PlannedFile* f : todo) {
    index.byPath.emplace(f->source, f);
    roots.push_back(f->source);
  }

  // The registry's own walk registers each planned file (a root of its own), and
  // brings back compressed the images the journal knows as replaced.
  std::vector<std::shared_ptr<task::TaskImage>> images = manager->IncludeCounted(nullptr, roots);
  std::set<std::string> registered;
  for (const auto& image : images) registered.insert(image->Path);
  for (const PlannedFile* f : todo) index.sizes[f->source] = img::ProbePictureSize(f->source, fs_);
  const std::size_t queued = QueueAll(*manager, options_, todo, images, index, sink);

  std::set<std::string> reported;
  auto deliver = [&](const FileResult& r) {
    reported.insert(r.path);
    sink(r);
  };
  Wait(queued, deliver, tick, every);
  // Stops the dispatcher (waiting images are not started) and waits for the
  // running compressions, which end at once when cancelled.
  manager->Stop();
  std::deque<FileResult> late;
  {
    MutexLock lock(mu_);
    late.swap(results_);
  }
  for (const FileResult& r : late) deliver(r);
  for (const PlannedFile* f : todo) {
    if (registered.count(f->source) != 0 && reported.count(f->path) == 0) {
      deliver(FromPlan(*f, Status::kSkipped, kInterrupted));
    }
  }
}

void Batch::RunRestore(task::Engine& engine, const ResultSink& sink, const Tick& tick,
                       std::chrono::milliseconds every) {
  (void)every;
  const task::TaskEnv& env = engine.Env();
  task::taskManager& manager = engine.Manager();
  // The encoders run in their own folder: the engine is given absolute paths.
  std::vector<std::string> roots;
  for (const std::string& path : options_.paths) {
    if (auto [info, err] = fs_.Lstat(path); err) {
      sink({.path = path, .status = Status::kFailed, .error = err.text()});
    } else {
      roots.push_back(AbsolutePath(path));
    }
  }
  auto restore = [&](const std::shared_ptr<task::TaskImage>& image, const std::string& result,
                     const std::function<Error()>& run) {
    if (cancelled_.load()) {
      sink({.path = result, .status = Status::kSkipped, .error = "interrupted: not restored"});
      return;
    }
    FileResult r{.path = result, .output = image->Path};
    if (!image->IsCompressed()) {
      r.status = Status::kSkipped;
      r.bytes_before = image->OriginalSize;
      r.error = "nothing to restore: the journal holds no replacement whose result is this file";
    } else {
      r.bytes_before = image->CompressedSize();
      if (Error err = run()) {
        r.status = Status::kFailed;
        r.error = err.text();
      } else {
        r.status = Status::kRestored;
        r.bytes_after = image->OriginalSize;
      }
    }
    sink(r);
    if (tick) tick();
  };

  // Results that kept their name come back through the registry's own walk.
  for (const auto& image : manager.IncludeCounted(nullptr, roots)) {
    restore(image, image->Path, [&] { return manager.RestoreReporting({image->ID}); });
  }
  // Results converted to WebP sit beside their deleted originals as <name>.webp,
  // which the registry's walk does not report: the journal names their originals.
  std::uint64_t nextId = 0;
  WalkWebpResults(fs_, roots, [&](const std::string& webp) {
    auto [row, err] = journal_->FindUndo(fs_, webp);
    if (err || !row || row->result_path != webp) return;
    auto image =
        std::make_shared<task::TaskImage>(env, ++nextId, row->image_path, row->original.size);
    image->AdoptReplacement(*row);
    restore(image, webp, [&] { return image->Restore(); });
  });
}

}  // namespace core::cli
