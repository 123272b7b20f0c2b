#include "task/task_manager.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include "base/filepath.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "journal/file_stamp.h"
#include "task/errors.h"
#include "task/image_walk.h"

namespace core::task {
namespace {

// The id counter of the process: the first id drawn is 1.
std::atomic<std::uint64_t> _uuid{0};

// An original converted to WebP beside itself is deleted, so no walk finds it
// after a restart; its journal row does. Returns, by the original's path, the
// replacements that can still be undone (their result is the recorded file and
// their backup is there) of such originals at or below one of roots, whose own
// path holds no file again.
std::map<std::string, journal::Replacement> ConvertedOriginalsUnder(
    const TaskEnv& env, const std::vector<std::string>& roots) {
  std::map<std::string, journal::Replacement> converted;
  auto [rows, err] = env.journal->ReplacementsIn(
      {journal::ReplacementState::kCompleted, journal::ReplacementState::kInterrupted}, true);
  if (err) {
    log::Warnf("journal: %v", err);
    return converted;
  }
  for (const journal::Replacement& row : rows) {
    if (row.image_path.empty() || row.result_path == row.image_path) continue;
    const bool below = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
      return row.image_path == root ||
             row.image_path.starts_with(root.ends_with('/') ? root : root + "/");
    });
    if (!below || !env.fs->Lstat(row.image_path).err.Is(ErrorKind::kNotFound)) continue;
    auto [undo, ferr] = env.journal->FindUndo(*env.fs, row.result_path);
    if (!ferr && undo && undo->id == row.id) converted.emplace(row.image_path, *undo);
  }
  return converted;
}

// The files of one Include that an earlier run wrote as results into an output
// folder (and that nobody changed since): compressing them again would put a
// picture through the encoder twice, so the user is told.
class EarlierResults {
 public:
  void Note(journal::Journal& journal, FileSystem& fs, const std::string& path) {
    auto [row, err] = journal.FindOutput(path);
    if (err || !row) return;
    auto [now, serr] = journal::StatStamp(fs, path);
    if (serr || !journal::SameSizeAndTime(now, row->result)) return;
    if (count_++ == 0) example_ = Sprintf("%s from %s", path, row->source_path);
  }
  void Log() const {
    if (count_ == 0) return;
    log::Infof("include: %v of the new images are results an earlier run wrote (such as %s)",
               count_, example_);
  }

 private:
  int count_ = 0;
  std::string example_;
};

}  // namespace

std::size_t DefaultParallelism() {
  std::size_t cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  return cpus > 1 ? cpus - 1 : 1;
}

taskManager::taskManager(const TaskEnv& env, Config config)
    : env_(env),
      parallel_(std::max<std::size_t>(config.parallel, 1)),
      callbacks_(std::move(config.callbacks)),
      states_(std::move(config.states)),
      dispatcher_([this] { ForeverDoCompress(); }) {}

taskManager::~taskManager() { Stop(); }

void taskManager::Stop() {
  {
    MutexLock lock(slotMu_);
    stopping_ = true;
  }
  slotChanged_.NotifyAll();
  if (!dispatcher_.joinable()) return;
  dispatcher_.join();
  // The dispatcher has ended: its list of workers is this thread's now.
  for (Worker& w : workers_) w.thread.join();
  workers_.clear();
}

// ---------------------------------------------------------------------------
// Registry

bool taskManager::has(std::string_view path) const { return path2image_.count(path) != 0; }

void taskManager::register_(const std::shared_ptr<TaskImage>& image) {
  if (has(image->Path)) return;
  id2image_.emplace(image->ID, image);
  // Include registers in ascending order: most new paths go at the end.
  auto hint = path2image_.end();
  if (!path2image_.empty() && std::prev(hint)->first > image->Path)
    hint = path2image_.lower_bound(image->Path);
  path2image_.emplace_hint(hint, std::string_view(image->Path), image);
}

void taskManager::unregister(const std::shared_ptr<TaskImage>& image) {
  auto it = path2image_.find(image->Path);
  if (it == path2image_.end()) return;
  id2image_.erase(it->second->ID);
  path2image_.erase(it);
  waitingQueue_.Remove(image);
}

std::vector<std::shared_ptr<TaskImage>> taskManager::Include(
    Chan<std::string>* progress, const std::vector<std::string>& roots) {
  if (!progress) return includeWith(nullptr, roots);
  return includeWith([progress](const std::string& name) { progress->Put(name); }, roots);
}

std::vector<std::shared_ptr<TaskImage>> taskManager::IncludeCounted(
    IncludeProgress* progress, const std::vector<std::string>& roots) {
  if (!progress) return includeWith(nullptr, roots);
  return includeWith([progress](const std::string& name) { progress->Found(name); }, roots,
                     &progress->Skips());
}

std::vector<std::shared_ptr<TaskImage>> taskManager::includeWith(
    const std::function<void(const std::string&)>& onFind, const std::vector<std::string>& roots,
    WalkSkips* skips) {
  std::vector<std::string> clean;
  clean.reserve(roots.size());
  for (const std::string& r : roots) {
    // An empty root names nothing; cleaned it would become the working directory.
    if (!r.empty()) clean.push_back(filepath::Clean(r));
  }

  // Every find, in walk order, without the manager's lock: the walk of a large
  // folder takes seconds, and every request would wait for it. The walk runs
  // on this thread: handing each find to another thread costs more than the
  // registration itself. Whether a path is registered is decided later, under
  // the lock, so a path that another Include registers meanwhile is skipped.
  std::vector<Find> found;
  GrepImages(
      *env_.fs, clean,
      [&](PathFileInfo find) {
        if (onFind) onFind(find.Info.name);
        found.push_back({std::move(find.Path), find.Info.size});
      },
      skips);
  std::map<std::string, journal::Replacement> converted;
  if (env_.journal != nullptr) converted = ConvertedOriginalsUnder(env_, clean);
  for (const auto& [path, row] : converted) {
    if (onFind) onFind(filepath::Base(path));
    found.push_back({path, row.original.size});
  }
  // Ascending path order; of repeated finds of one path the last one counts.
  std::stable_sort(found.begin(), found.end(),
                   [](const Find& a, const Find& b) { return a.path < b.path; });
  std::vector<Find> unique;
  unique.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i + 1 < found.size() && found[i + 1].path == found[i].path) continue;
    unique.push_back(std::move(found[i]));
  }
  found.clear();
  std::vector<std::shared_ptr<TaskImage>> added = registerFinds(unique, converted);

  // A header each, outside the registry's lock, so the page can fit pictures
  // into maximum dimensions as they are shown; published as changes before the
  // call returns (see docs/benchmarks.md for what it costs an Include).
  if (env_.probe) {
    for (const auto& image : added) {
      const PictureProbe p = env_.probe(image->OriginalImagePath());
      PictureProbe result;
      if (image->IsCompressed()) result = env_.probe(image->CompressedImagePath());
      states_.Measured(image->ID, p.width, p.height, p.orientation, result.width, result.height);
    }
  }
  return added;
}

std::vector<std::shared_ptr<TaskImage>> taskManager::registerFinds(
    const std::vector<Find>& finds, const std::map<std::string, journal::Replacement>& converted) {
  // Registrations under one lock: enough to make the lock's cost vanish, few
  // enough that a request waits for microseconds, not for the whole Include.
  constexpr std::size_t kBatch = 256;
  EarlierResults earlier;
  std::vector<std::shared_ptr<TaskImage>> added;
  std::vector<bool> known;
  std::vector<std::optional<journal::Replacement>> undo;
  for (std::size_t start = 0; start < finds.size(); start += kBatch) {
    const std::size_t end = std::min(finds.size(), start + kBatch);
    // Which of the batch are registered already (a second Include of a folder
    // finds mostly those): they cost the journal nothing.
    known.assign(end - start, false);
    {
      MutexLock lock(mu_);
      for (std::size_t i = start; i < end; ++i) known[i - start] = has(finds[i].path);
    }
    // The journal's answer for each new one, without the lock: a file that is
    // the result of a replacement journaled in an earlier run comes back
    // compressed, with the original's size and its backup.
    undo.assign(end - start, std::nullopt);
    for (std::size_t i = start; i < end; ++i) {
      if (known[i - start]) continue;
      const std::string& path = finds[i].path;
      if (auto it = converted.find(path); it != converted.end()) {
        undo[i - start] = it->second;
      } else if (env_.journal != nullptr) {
        auto [row, jerr] = env_.journal->FindUndo(*env_.fs, path);
        if (jerr) log::Warnf("journal: %v", jerr);
        if (!jerr) undo[i - start] = std::move(row);
        if (!undo[i - start]) earlier.Note(*env_.journal, *env_.fs, path);
      }
    }
    std::vector<ImageStatus> statuses;
    MutexLock lock(mu_);
    for (std::size_t i = start; i < end; ++i) {
      // Registered by another Include since the look above: its record stands.
      if (known[i - start] || has(finds[i].path)) continue;
      const std::optional<journal::Replacement>& row = undo[i - start];
      const std::int64_t size = row ? row->original.size : finds[i].size;
      auto image = std::make_shared<TaskImage>(env_, ++_uuid, finds[i].path, size);
      if (row) image->AdoptReplacement(*row);
      register_(image);
      statuses.push_back({.id = image->ID,
                          .path = image->Path,
                          .originalSize = image->OriginalSize,
                          .compressedSize = row ? image->CompressedSize() : 0,
                          .state = row ? ImageState::kCompressed : ImageState::kIdle,
                          .resultPath = row ? image->CompressedImagePath() : std::string()});
      added.push_back(std::move(image));
    }
    // Published with the registration, so that no operation on a new id comes
    // before its state exists.
    states_.Added(statuses);
  }
  earlier.Log();
  return added;
}

std::vector<std::shared_ptr<TaskImage>> taskManager::Images() {
  MutexLock lock(mu_);
  std::vector<std::shared_ptr<TaskImage>> all;
  all.reserve(path2image_.size());
  for (const auto& [path, image] : path2image_) all.push_back(image);
  return all;
}

std::shared_ptr<TaskImage> taskManager::GetImage(std::uint64_t id) {
  MutexLock lock(mu_);
  auto it = id2image_.find(id);
  return it == id2image_.end() ? nullptr : it->second;
}

void taskManager::enqueue(const std::shared_ptr<TaskImage>& image) {
  waitingQueue_.Append(image);
  {
    MutexLock lock(slotMu_);
    queued_ = true;
  }
  slotChanged_.NotifyAll();
}

void taskManager::Compress(const std::vector<std::uint64_t>& ids,
                           std::shared_ptr<const CompressOptions> options) {
  MutexLock lock(mu_);
  auto queue = [&](const std::shared_ptr<TaskImage>& image) {
    image->SetOption(options);
    // Marked before it is queued, so a worker's start is never reported first.
    states_.Waiting(image->ID);
    enqueue(image);
  };
  if (ids.empty()) {
    for (const auto& [id, image] : id2image_) queue(image);
    return;
  }
  for (std::uint64_t id : ids) {
    auto it = id2image_.find(id);
    if (it != id2image_.end()) queue(it->second);
  }
}

void taskManager::Remove(const std::vector<std::uint64_t>& ids) {
  std::vector<std::shared_ptr<TaskImage>> removed;
  {
    MutexLock lock(mu_);
    for (std::uint64_t id : ids) {
      auto it = id2image_.find(id);
      if (it == id2image_.end()) continue;
      std::shared_ptr<TaskImage> image = it->second;
      unregister(image);
      states_.Removed({id});
      removed.push_back(std::move(image));
    }
  }
  // Deleting the backup and thumbnail waits for the record's lock, which a
  // restore holds while it copies: never with the manager's lock held.
  for (const auto& image : removed) {
    log::Println("remove " + image->Dump());
    image->Discard();
  }
}

void taskManager::StopCompressing(const std::vector<std::uint64_t>& ids) {
  MutexLock lock(mu_);
  auto stop = [&](const std::shared_ptr<TaskImage>& image) {
    // Off the queue first, so the dispatcher cannot start it meanwhile; one it
    // has taken already, or that runs, ends "cancelled" through its worker.
    waitingQueue_.Remove(image);
    image->Cancel();
    // Also one the dispatcher has taken and holds until a slot is free: its
    // worker only reports the cancellation.
    states_.Stopped(image->ID);
  };
  if (ids.empty()) {
    for (const auto& [path, image] : path2image_) stop(image);
    return;
  }
  for (std::uint64_t id : ids) {
    auto it = id2image_.find(id);
    if (it != id2image_.end()) stop(it->second);
  }
}

void taskManager::Restore(const std::vector<std::uint64_t>& ids) { RestoreReporting(ids).Ignore(); }

Error taskManager::RestoreReporting(const std::vector<std::uint64_t>& ids, bool keepEdited) {
  std::string failures;
  bool allChanged = true;
  for (std::uint64_t id : ids) {
    std::shared_ptr<TaskImage> image;
    bool queued = false;
    {
      MutexLock lock(mu_);
      auto it = id2image_.find(id);
      if (it == id2image_.end()) continue;
      image = it->second;
      // Off the queue before the copy, so that the request to restore is not
      // followed by the compression it overtook.
      queued = waitingQueue_.IndexOf(image) >= 0;
      waitingQueue_.Remove(image);
    }
    // The copy back of a large original takes seconds: without the manager's
    // lock. The record's own lock keeps a compression, a Discard or a second
    // restore of this image out meanwhile.
    Error err = image->Restore(keepEdited);
    const bool failed = err && err != errorNotCompressed;
    {
      MutexLock lock(mu_);
      // Removed meanwhile: its state is gone and stays gone.
      auto it = id2image_.find(id);
      if (it != id2image_.end() && it->second == image) {
        states_.Restored(id, !err, failed ? err.text() : std::string(), queued);
        // Queued again by a Compress request during the copy: it waits again.
        if (waitingQueue_.IndexOf(image) >= 0) states_.Waiting(id);
      }
    }
    if (failed) {
      if (!failures.empty()) failures += "; ";
      failures += Sprintf("image %v (%s): %v", id, image->Path, err);
      allChanged = allChanged && err.Is(ErrorKind::kChanged);
    }
  }
  if (failures.empty()) return {};
  return Error::New(failures, allChanged ? ErrorKind::kChanged : ErrorKind::kOther);
}

// ---------------------------------------------------------------------------
// Dispatcher and workers

bool taskManager::DispatcherWaitsForSlot() {
  MutexLock lock(slotMu_);
  return waitsForSlot_;
}

bool taskManager::DispatcherIdle() {
  MutexLock lock(slotMu_);
  return idle_;
}

bool taskManager::WaitUntilIdle(std::chrono::milliseconds limit) {
  MutexLock lock(slotMu_);
  return slotChanged_.WaitFor(slotMu_, limit, [&]() REQUIRES(slotMu_) {
    return running_ == 0 && idle_ && waitingQueue_.Length() == 0;
  });
}

void taskManager::ForeverDoCompress() {
  for (;;) {
    // Join the workers that have ended.
    std::list<Worker> ended;
    {
      MutexLock slots(slotMu_);
      if (stopping_) return;
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (*it->done) ended.splice(ended.end(), workers_, it);
        it = next;
      }
      // Whatever is queued from here on is seen: by the Pop below, or as queued_.
      queued_ = false;
    }
    ended.clear();  // joins

    std::shared_ptr<TaskImage> image = waitingQueue_.Pop();
    MutexLock slots(slotMu_);
    if (!image) {
      // No timeout: enqueue, a worker's end (to join it) and the destructor wake it.
      idle_ = true;
      slotChanged_.NotifyAll();  // for WaitUntilIdle
      slotChanged_.Wait(slotMu_, [&]() REQUIRES(slotMu_) {
        return queued_ || stopping_ ||
               std::any_of(workers_.begin(), workers_.end(),
                           [](const Worker& w) { return *w.done; });
      });
      idle_ = false;
      continue;
    }
    // The image has left the queue; now wait for a slot.
    slotChanged_.Wait(slotMu_, [&]() REQUIRES(slotMu_) {
      waitsForSlot_ = running_ >= parallel_;
      return !waitsForSlot_ || stopping_;
    });
    if (stopping_) return;
    ++running_;
    auto done = std::make_shared<bool>(false);
    workers_.push_back(Worker{std::jthread([this, image, done] {
                                try {
                                  doCompress(image);
                                } catch (const std::exception& e) {
                                  log::Errorf("[task] compress %v: %v", image->Path, e.what());
                                }
                                {
                                  MutexLock lock(slotMu_);
                                  --running_;
                                  *done = true;
                                }
                                slotChanged_.NotifyAll();
                              }),
                              done});
  }
}

void taskManager::doCompress(const std::shared_ptr<TaskImage>& image) {
  log::Infof("[task] compress ... %v", image->Path);
  std::string format;
  if (env_.detect) {
    auto [detected, detectErr] = env_.detect(image->Path);
    if (!detectErr) format = std::move(detected);
  }
  // Stopped while the dispatcher held it: shown stopped already, never compressing.
  if (!image->CancelRequested()) states_.Compressing(image->ID, std::move(format));
  if (callbacks_.onStart) callbacks_.onStart(image);
  if (Error err = image->Compress()) {
    log::Infof("[task] compress !!! %v %v", image->Path, err);
    // Compressed already (perhaps by another process, as the journal told): the
    // page learns the sizes of the replacement in force.
    const bool holdsResult = image->IsCompressed();
    states_.Failed(image->ID, err, holdsResult, holdsResult ? image->CompressedSize() : 0,
                   holdsResult ? image->CompressedImagePath() : std::string());
    if (callbacks_.onFailed) callbacks_.onFailed(image, err);
    return;
  }
  auto [info, err] = env_.fs->Stat(image->CompressedImagePath());
  if (err) {
    log::Infof("[task] compress !!!! %v %v", image->Path, err);
    states_.Failed(image->ID, ErrorCompressFileFailed, false);
    if (callbacks_.onFailed) callbacks_.onFailed(image, ErrorCompressFileFailed);
    return;
  }
  log::Infof("[task] compress >>> %v %v", image->Path, info.size);
  PictureProbe result;
  if (env_.probe) result = env_.probe(image->CompressedImagePath());
  states_.Compressed(image->ID, image->CompressedSize(), image->IsCompressed(), result.width,
                     result.height, image->CompressedImagePath());
  if (callbacks_.onSuccess) callbacks_.onSuccess(image);
}

}  // namespace core::task
