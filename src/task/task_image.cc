#include "task/task_image.h"

#include <cinttypes>
#include <cstdio>
#include <semaphore>
#include <string>
#include <utility>

#include "base/filepath.h"
#include "base/global.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "base/uuid.h"
#include "img/compress.h"
#include "img/formats.h"
#include "journal/file_stamp.h"
#include "task/cache_name.h"
#include "task/compress_options.h"
#include "task/errors.h"
#include "task/image_paths.h"
#include "task/output_guard.h"

namespace core::task {

namespace {

// Backups, and originals put back where no file was, get the original's own
// permission bits; an existing file keeps its bits.
CopyOptions OriginalCopy() { return {.keep_source_mode = true, .verify = true}; }
constexpr std::uint32_t kThumbnailFileMode = 0666;
constexpr std::uint32_t kCacheDirMode = 0777;
// A missing output folder is made like the folders of the cache: the process's
// file-creation mask decides the final bits.
constexpr std::uint32_t kOutputDirMode = 0777;

// Thumbnails built at once in the whole process. Building one of a large
// progressive JPEG holds about 3 bytes per pixel (docs/benchmarks.md), so this
// bounds the memory that thumbnails take; more than one, so that a slow build
// does not hold up every other image's first thumbnail.
constexpr std::ptrdiff_t kThumbnailBuilds = 2;
std::counting_semaphore<kThumbnailBuilds> thumbnailBuilds(kThumbnailBuilds);

// Why a file step failed, in words. The system's own text ("open <file>: permission
// denied") names the file it opened, which is often one of our temporary or work
// files that the user never saw: for the kinds the system reports, only its
// reason after the last ": " is kept.
std::string Cause(const Error& err) {
  switch (err.kind()) {
    case ErrorKind::kNotFound:
    case ErrorKind::kPermission:
    case ErrorKind::kNoSpace:
    case ErrorKind::kExists: {
      const std::string& text = err.text();
      const std::size_t colon = text.rfind(": ");
      return colon == std::string::npos ? text : text.substr(colon + 2);
    }
    default:
      return err.text();
  }
}

// A file or journal step of a compression that failed: the image and the step
// named in front of the cause, the kind kept.
Error StepFailed(const std::string& path, std::string_view step, const Error& err) {
  return Error::New(Sprintf("compress %s: %s: %s", path, step, Cause(err)), err.kind());
}

// An encoder's error with our work copies' names replaced by the names the user
// knows: the input by the image's path, the result by where it was to go. Kind
// and exit status are kept; an error that names neither stays the same error.
Error InUserTerms(const Error& err, const std::string& in, const std::string& path,
                  const std::string& result, const std::string& out) {
  if (!err) return err;
  std::string text = err.text();
  bool changed = false;
  for (const auto& [from, to] : {std::pair{&in, &path}, std::pair{&result, &out}}) {
    if (from->empty()) continue;
    for (std::size_t at = text.find(*from); at != std::string::npos;
         at = text.find(*from, at + to->size())) {
      text.replace(at, from->size(), *to);
      changed = true;
    }
  }
  if (!changed) return err;
  if (err.Is(ErrorKind::kToolFailed)) return Error::ToolFailed(text, err.tool_status());
  return Error::New(text, err.kind());
}

// A journal write whose failure leaves every file of the user's as it is: the
// work goes on, and the line says what the journal missed and why that is safe.
void IgnoreJournalError(const Error& err, std::string_view what, std::string_view whySafe) {
  if (err) log::Warnf("journal: %s failed (%v); ignored: %s", what, err, whySafe);
}

}  // namespace

// ---------------------------------------------------------------------------
// OutputClaims, TaskEnv

bool OutputClaims::Claim(const std::string& path, std::uint64_t owner) {
  MutexLock lock(mu_);
  auto [it, inserted] = owners_.try_emplace(path, owner);
  return inserted || it->second == owner;
}

void OutputClaims::Release(const std::string& path, std::uint64_t owner) {
  MutexLock lock(mu_);
  auto it = owners_.find(path);
  if (it != owners_.end() && it->second == owner) owners_.erase(it);
}

std::uint64_t OutputClaims::Owner(const std::string& path) const {
  MutexLock lock(mu_);
  auto it = owners_.find(path);
  return it == owners_.end() ? 0 : it->second;
}

std::string TaskEnv::CacheDir() const { return cache_dir ? *cache_dir : global::CacheDir; }

journal::Journal& TaskEnv::Journal() const {
  if (journal != nullptr) return *journal;
  std::call_once(memoryJournalOnce,
                 [this] { memoryJournal = journal::Journal::OpenInMemory(CacheDir()); });
  return *memoryJournal;
}

std::string WorkFileName(std::string_view suffix) {
  const journal::Owner self = journal::SelfOwner();
  return Sprintf("%v-%v-%s%s", self.pid, self.start, NewUUIDv4(), suffix);
}

int RemoveWorkFiles(FileSystem& fs, const std::string& cache_dir) {
  const std::string dir = filepath::Join(cache_dir, "work");
  auto [entries, err] = fs.ReadDir(dir);
  if (err) return 0;
  int removed = 0;
  for (const DirEntry& e : entries) {
    // "<pid>-<start>-...": the files of a process that still runs are its own.
    journal::Owner owner;
    if (std::sscanf(e.name.c_str(), "%" SCNd64 "-%" SCNd64 "-", &owner.pid, &owner.start) == 2 &&
        journal::OtherLiveOwner(owner)) {
      continue;
    }
    if (!fs.Remove(filepath::Join(dir, e.name))) ++removed;
  }
  return removed;
}

// ---------------------------------------------------------------------------
// Fields and path rules

TaskImage::TaskImage(const TaskEnv& env, std::uint64_t id, std::string_view path,
                     std::int64_t originalSize)
    : ID(id), Path(filepath::Clean(path)), OriginalSize(originalSize), env_(env) {}

TaskImage::State TaskImage::Snapshot() const {
  MutexLock lock(viewMu_);
  return view_;
}

void TaskImage::publish() {
  MutexLock lock(viewMu_);
  view_ = record_;
}

bool TaskImage::IsCompressed() const {
  MutexLock lock(viewMu_);
  return view_.compressed;
}

std::int64_t TaskImage::CompressedSize() const {
  MutexLock lock(viewMu_);
  return view_.compressedSize;
}

std::string TaskImage::BackupPath() const {
  MutexLock lock(viewMu_);
  return view_.backupPath;
}

std::string TaskImage::ThumbnailPath() const {
  MutexLock lock(viewMu_);
  return thumbnailPath_;
}

std::shared_ptr<const CompressOptions> TaskImage::Option() const {
  MutexLock lock(viewMu_);
  return view_.option;
}

void TaskImage::SetOption(std::shared_ptr<const CompressOptions> option) {
  MutexLock lock(viewMu_);
  requested_ = std::move(option);
  // One token for the compression this request asks for; a cancelled one (the
  // image was restored since) is never handed to a new request.
  if (requestCancel_ == nullptr || requestCancel_->cancelled())
    requestCancel_ = std::make_shared<CancelToken>();
}

bool TaskImage::CancelRequested() const {
  MutexLock lock(viewMu_);
  return requestCancel_ != nullptr && requestCancel_->cancelled();
}

void TaskImage::cancelWork() {
  std::shared_ptr<CancelToken> request, run;
  {
    MutexLock lock(viewMu_);
    request = requestCancel_;
    run = runCancel_;
  }
  // Outside the field lock: cancelling kills the tools, which takes a moment.
  if (request) request->Cancel();
  if (run) run->Cancel();
}

bool TaskImage::isReplacing() const { return IsReplacing(Path, Snapshot().option.get()); }
std::string TaskImage::OutputPath() const { return OutputPathFor(Path, Snapshot().option.get()); }
bool TaskImage::isReplacingWithDifferentFormat() const {
  return IsReplacingWithDifferentFormat(Path, Snapshot().option.get());
}
std::string TaskImage::OriginalImagePath() const {
  const State s = Snapshot();
  return OriginalPathFor(Path, s.option.get(), s.compressed, s.backupPath);
}

std::string TaskImage::CompressedImagePath() const {
  const State s = Snapshot();
  return s.compressed ? OutputPathFor(Path, s.option.get()) : std::string();
}

std::string TaskImage::Dump() const {
  const State s = Snapshot();
  return Sprintf(
      "{ID:%v Path:%s OriginalSize:%v CompressedSize:%v IsCompressed:%v backupPath:%s "
      "thumbnailPath:%s}",
      ID, Path, OriginalSize, s.compressedSize, s.compressed, s.backupPath, ThumbnailPath());
}

// ---------------------------------------------------------------------------
// Thumbnail

Result<std::string> TaskImage::ThumbnailImagePath() {
  if (std::string p = ThumbnailPath(); !p.empty()) return {p, {}};
  MutexLock lock(thumbMu_);
  // Built by the call this one waited for.
  if (std::string p = ThumbnailPath(); !p.empty()) return {p, {}};
  Error err = buildThumbnail();
  return {ThumbnailPath(), err};
}

Error TaskImage::buildThumbnail() {
  if (!env_.thumbnail) return Error::New("no thumbnail maker");
  thumbnailBuilds.acquire();
  auto [png, err] = env_.thumbnail(OriginalImagePath());
  thumbnailBuilds.release();
  if (err) return err;
  std::string dir = filepath::Join(env_.CacheDir(), "thumbnail");
  if (Error e = MkdirAll(*env_.fs, dir, kCacheDirMode)) return e;
  std::string file = filepath::Join(dir, CacheFileName(Path));
  if (Error e = WriteFileAtomic(*env_.fs, file, png, kThumbnailFileMode)) return e;
  bool removed;
  {
    MutexLock lock(viewMu_);
    removed = discarded_;
    if (!removed) thumbnailPath_ = file;
  }
  if (removed) {
    // Removed while it was being built: the file belongs to nobody.
    if (Error e = env_.fs->Remove(file)) log::Warnf("thumbnail %s stays behind: %v", file, e);
    return Error::New(Sprintf("image %v was removed", ID));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Backup

void TaskImage::keepOriginalInBackup(const Error& why) {
  log::Warnf("the original of %s could not be put back and is kept as %s: %v", Path,
             record_.backupPath, why);
  record_.compressed = true;
  record_.originalOnlyInBackup = true;
}

Error TaskImage::checkOutputIsNotOriginal(const std::string& out) const {
  auto [orig, oerr] = env_.fs->Stat(Path);
  if (oerr) return oerr;
  auto [dest, derr] = env_.fs->Stat(out);
  if (!derr && SameFile(orig, dest)) {
    return Error::New(
        Sprintf("output path %s is the image %s itself under another name", out, Path));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Compress and Restore

Error TaskImage::Compress() {
  std::shared_ptr<CancelToken> cancel;
  Run run;
  {
    MutexLock lock(mu_);
    // The image was asked for again while it was compressed: the second
    // compression starts when the first has ended (and then usually finds it
    // compressed).
    idle_.Wait(mu_, [this]() REQUIRES(mu_) { return !running_; });
    std::shared_ptr<const CompressOptions> requested;
    {
      MutexLock slock(viewMu_);
      cancel = requestCancel_ ? std::move(requestCancel_) : std::make_shared<CancelToken>();
      requestCancel_ = nullptr;
      requested = requested_;
    }
    if (cancel->cancelled()) return ErrorCancelled;
    if (record_.compressed) return errorAlreadyCompressed;
    record_.option = requested;
    publish();
    {
      MutexLock slock(viewMu_);
      runCancel_ = cancel;
    }
    running_ = true;
    // From here on the run is this thread's: it starts from the record as it is now.
    run.option = record_.option;
    run.replacing = IsReplacing(Path, run.option.get());
    run.out = OutputPathFor(Path, run.option.get());
    run.source = OriginalPathFor(Path, run.option.get(), record_.compressed, record_.backupPath);
    run.keepDates = !run.option || run.option->keep_dates;
  }

  Error err;
  {
    // Every tool of this compression dies with its process group when it is cancelled.
    img::ScopedToolCancel tools(cancel.get());
    err = prepare(run, *cancel);
  }

  run.written = run.encoded && !err;
  MutexLock lock(mu_);
  // Cancelled: whatever the encoder made of it, nothing is put in place. The
  // check is made under the lock, so a Restore or Discard that comes after this
  // point finds the compression ended.
  if (cancel->cancelled()) err = ErrorCancelled;
  err = settle(run, err);
  {
    MutexLock slock(viewMu_);
    runCancel_ = nullptr;
  }
  running_ = false;
  if (discardWhenDone_) {
    discardWhenDone_ = false;
    discardLocked();
  }
  publish();
  idle_.NotifyAll();
  return err;
}

Error TaskImage::prepare(Run& run, const CancelToken& cancel) {
  // One process at a time replaces a file (in place) or writes a result (in an
  // output folder): the server and any batch command share the journal.
  journal::Journal& j = run.replacing ? env_.Journal() : *env_.OutputJournal();
  const std::string claimPath = run.replacing ? Path : run.out;
  auto [holder, cerr] = j.Claim(claimPath);
  if (cerr) return StepFailed(Path, "the journal cannot record the claim", cerr);
  if (holder != journal::SelfOwner()) {
    return Error::New(
        Sprintf("%s is being compressed by another process (pid %v)", claimPath, holder.pid),
        ErrorKind::kBusy);
  }
  run.journalClaim = claimPath;
  if (run.replacing) {
    // The journal is the one truth: a file that is the result of a replacement
    // in force (made by any process) is compressed already; so is an image whose
    // WebP conversion stands beside its deleted original.
    auto [undo, uerr] = j.FindUndo(*env_.fs, Path);
    if (!uerr && !undo && run.out != Path) {
      auto [converted, verr] = j.FindUndo(*env_.fs, run.out);
      uerr = verr;
      if (converted && converted->image_path == Path && converted->result_path == run.out) {
        undo = std::move(converted);
      }
    }
    if (uerr) return StepFailed(Path, "the journal cannot be read", uerr);
    if (undo) {
      run.adopted = std::move(undo);
      return errorAlreadyCompressed;
    }
  }

  auto [format, derr] = env_.detect(run.source);
  if (derr) return derr;
  if (format != "jpg" && format != "png" && format != "gif") return errorFormatNotSupported;
  run.format = format;
  if (!run.replacing) {
    if (Error e = checkOutputIsNotOriginal(run.out)) return e;
  }
  if (run.out != Path) {
    if (!env_.claims.Claim(run.out, ID)) {
      return Error::New(Sprintf("output file %s already holds the result of image %v", run.out,
                                env_.claims.Owner(run.out)));
    }
    run.claimed = true;
    // Nothing of the user's is written over: only our own earlier result of this image.
    if (Error e = CheckOutputFree(*env_.fs, env_.OutputJournal(), Path, run.out)) return e;
  }
  if (cancel.cancelled()) return ErrorCancelled;
  if (!run.replacing) return prepareOutput(run, cancel);
  return prepareJournaled(run, cancel);
}

Error TaskImage::checkResult(Run& run, std::string_view toFormat) {
  auto [bytes, rerr] = ReadFile(*env_.fs, run.result);
  if (rerr) return rerr;
  if (bytes.empty())
    return Error::New(Sprintf("compress %s: the encoder wrote an empty result", Path));
  const bool webp = IsWebpFormat(toFormat);
  std::string got;
  if (webp) {
    got = img::LooksLikeWebp(bytes) ? "webp" : "";
  } else {
    auto [detected, derr] = env_.detect(run.result);
    got = derr ? std::string() : detected;
  }
  const std::string want = webp ? "webp" : run.format;
  if (got != want)
    return Error::New(Sprintf("compress %s: the result is not a %s file", Path, want));
  run.resultSize = static_cast<std::int64_t>(bytes.size());
  if (run.resultSize >= OriginalSize) return ErrorCompressLarger;
  return {};
}

Error TaskImage::prepareOutput(Run& run, const CancelToken& cancel) {
  FileSystem& fs = *env_.fs;
  auto [stamp, serr] = journal::StatStamp(fs, Path);
  if (serr) return serr;
  run.original = stamp;
  const std::string outDir = filepath::Dir(run.out);
  if (Error e = MkdirAll(fs, outDir, kOutputDirMode)) {
    return StepFailed(Path, "the output folder cannot be made", e);
  }
  // The encoder reads a copy, in the cache's work folder or, without a cache
  // folder, hidden beside the result: the original keeps its name throughout.
  const std::string cache = env_.CacheDir();
  std::string in;
  // In the work folder the copy's bytes go under a name of this process's until
  // they are whole, so that another process's clean-up leaves them alone.
  CopyOptions copy;
  if (!cache.empty()) {
    copy.temporary_name = WorkFileName(".part");
    const std::string workDir = filepath::Join(cache, "work");
    if (Error e = MkdirAll(fs, workDir, kCacheDirMode)) {
      return StepFailed(Path, "the work folder cannot be made", e);
    }
    in = filepath::Join(workDir, WorkFileName(filepath::Ext(Path)));
    run.result = filepath::Join(workDir, WorkFileName(".result"));
  } else {
    in = filepath::Join(outDir, "." + NewUUIDv4() + filepath::Ext(Path));
    run.result = filepath::Join(outDir, "." + NewUUIDv4() + ".result");
  }
  if (cancel.cancelled()) return ErrorCancelled;
  Error err = CopyFile(fs, Path, in, copy);
  if (err) err = StepFailed(Path, "the encoder's copy cannot be written", err);
  const std::string toFormat = run.option ? run.option->format : std::string();
  run.encoded = true;
  if (!err) {
    err = InUserTerms(env_.compress(run.format, toFormat, in, run.result, run.option.get()), in,
                      Path, run.result, run.out);
  }
  fs.Remove(in).Ignore();
  if (err) return err;
  return checkResult(run, toFormat);
}

Error TaskImage::settle(Run& run, Error err) {
  // What the run learned enters the record now.
  if (run.resultSize >= 0) record_.compressedSize = run.resultSize;
  if (run.backedUp) {
    record_.backupPath = run.backupPath;
    record_.journalId = run.journalId;
  }
  auto release = [&] {
    if (run.claimed) env_.claims.Release(run.out, ID);
  };
  journal::Journal& j = run.replacing ? env_.Journal() : *env_.OutputJournal();
  if (run.adopted) {
    // Compressed already, by this process in an earlier run or by another one.
    adoptLocked(*run.adopted);
    log::Infof("%s is already compressed: the journal holds its original as %s", Path,
               run.adopted->backup_path);
    err = errorAlreadyCompressed;
  } else if (run.replacing) {
    err = settleJournaled(run, err);
  } else {
    err = settleOutput(run, err);
  }
  if (!run.journalClaim.empty()) {
    IgnoreJournalError(j.ReleaseClaim(run.journalClaim),
                       "releasing the claim on " + run.journalClaim,
                       "a claim of this process is taken over by the next compression of it, and "
                       "one of a process that ended by any other");
  }
  if (err && !run.adopted) release();
  return err;
}

Error TaskImage::settleOutput(Run& run, Error err) {
  FileSystem& fs = *env_.fs;
  journal::Journal& j = *env_.OutputJournal();
  const std::string& out = run.out;
  if (err) {
    if (!run.result.empty()) fs.Remove(run.result).Ignore();
    return err;
  }
  // A change the user made to the source meanwhile: the result is not of it.
  if (changedSince(run.original)) {
    fs.Remove(run.result).Ignore();
    return Error::New(Sprintf("%s changed while it was compressed: it was left as it is", Path),
                      ErrorKind::kChanged);
  }
  auto [step, sterr] = j.BeginStep(journal::StepKind::kWriteResult, 0, out, run.result);
  if (sterr) {
    fs.Remove(run.result).Ignore();
    return StepFailed(Path, "the journal cannot record the step", sterr);
  }
  Error put = CopyFile(fs, run.result, out);
  fs.Remove(run.result).Ignore();
  IgnoreJournalError(j.EndStep(step), "closing the step that writes " + out,
                     "the copy into place is atomic and over; recovery finds nothing to undo");
  if (put) return StepFailed(Path, "the result cannot be written into " + filepath::Dir(out), put);
  log::Println("ti.OutputPath()) " + out);
  // A result in an output folder is journaled, so a later run can tell it.
  RecordOutputResult(fs, &j, Path, out, run.option ? ShortText(*run.option) : "<nil>");
  auto [stamp, serr] = journal::StampFile(fs, out);
  if (serr) log::Warnf("no stamp of %s: %v", out, serr);
  record_.compressed = true;
  if (stamp.size >= 0) record_.compressedSize = stamp.size;
  record_.resultStamp = stamp;
  return {};
}

void TaskImage::keepOriginalDate(const Run& run, const std::string& out) const {
  if (!run.keepDates || run.original.size < 0) return;
  if (Error e = journal::SetModTime(out, run.original.mtime_ns)) {
    log::Warnf("%s keeps the time it was written: %v", out, e);
  }
}

Error TaskImage::prepareJournaled(Run& run, const CancelToken& cancel) {
  journal::Journal& j = env_.Journal();
  FileSystem& fs = *env_.fs;
  auto [info, ierr] = fs.Stat(Path);
  if (ierr) return ierr;
  if ((info.mode & 0200) == 0) {
    return Error::New(Sprintf("%s is read-only: it is not replaced in place", Path),
                      ErrorKind::kPermission);
  }

  const std::string cache = env_.CacheDir();
  const std::string backupDir = filepath::Join(cache, std::string(journal::kBackupDirName));
  const std::string workDir = filepath::Join(cache, "work");
  if (Error e = MkdirAll(fs, backupDir, kCacheDirMode)) {
    return StepFailed(Path, "the backup folder cannot be made", e);
  }
  if (Error e = MkdirAll(fs, workDir, kCacheDirMode)) {
    return StepFailed(Path, "the work folder cannot be made", e);
  }
  auto [backup, ferr] = j.FreeBackupPath(filepath::Join(backupDir, CacheFileName(Path)));
  if (ferr) return StepFailed(Path, "the journal cannot be read", ferr);
  auto [stamp, serr] = journal::StampFile(fs, Path);
  if (serr) return serr;
  auto [id, berr] = j.BeginReplacement({.image_path = Path,
                                        .backup_path = backup,
                                        .result_path = run.out,
                                        .original = stamp,
                                        .options = run.option ? ShortText(*run.option) : "<nil>"});
  if (berr) return StepFailed(Path, "the journal cannot record the replacement", berr);
  if (Error e = CopyFile(fs, Path, backup, OriginalCopy())) {
    // The original was never touched; no backup was made.
    IgnoreJournalError(j.FailReplacement(id), Sprintf("failing replacement %v", id),
                       "the original was never touched; recovery finds its row unfinished and "
                       "the original in place");
    IgnoreJournalError(j.MarkBackupReleased(id), Sprintf("releasing the backup of row %v", id),
                       "no backup was written, so the row holds no file");
    return StepFailed(Path, "the backup cannot be written into " + backupDir, e);
  }
  run.backupPath = backup;
  run.journalId = id;
  run.backedUp = true;
  run.original = stamp;
  if (cancel.cancelled()) return ErrorCancelled;

  // The encoder reads a copy in the cache: the original keeps its name throughout.
  const std::string in = filepath::Join(workDir, WorkFileName(filepath::Ext(Path)));
  run.result = filepath::Join(workDir, WorkFileName(".result"));
  Error err = CopyFile(fs, run.backupPath, in, {.temporary_name = WorkFileName(".part")});
  if (err) err = StepFailed(Path, "the encoder's copy cannot be written into " + workDir, err);
  const std::string toFormat = run.option ? run.option->format : std::string();
  run.encoded = true;
  if (!err) {
    err = InUserTerms(env_.compress(run.format, toFormat, in, run.result, run.option.get()), in,
                      Path, run.result, run.out);
  }
  fs.Remove(in).Ignore();
  if (err) return err;

  // The result is checked before it replaces anything.
  return checkResult(run, toFormat);
}

Error TaskImage::settleJournaled(Run& run, Error err) {
  journal::Journal& j = env_.Journal();
  FileSystem& fs = *env_.fs;
  const std::string& out = run.out;
  const std::int64_t id = run.journalId;
  if (err) {
    if (!run.result.empty()) fs.Remove(run.result).Ignore();
    if (run.backedUp) releaseFailedBackup(id, run.original);
    return err;
  }

  // A change the user made to the original meanwhile wins over the result.
  if (changedSince(run.original)) {
    fs.Remove(run.result).Ignore();
    return leaveChangedOriginal(id);
  }
  auto [step, sterr] = j.BeginStep(journal::StepKind::kWriteResult, id, out, run.result);
  if (sterr) {
    fs.Remove(run.result).Ignore();
    releaseFailedBackup(id, run.original);
    return StepFailed(Path, "the journal cannot record the step", sterr);
  }
  Error put = CopyFile(fs, run.result, out);
  fs.Remove(run.result).Ignore();
  IgnoreJournalError(j.EndStep(step), "closing the step that writes " + out,
                     "the copy into place is atomic and over; the replacement's row still "
                     "holds the backup");
  if (put) {
    // The copy into place is atomic: the output path holds its old self.
    releaseFailedBackup(id, run.original);
    return StepFailed(Path, "the result cannot be written into " + filepath::Dir(out), put);
  }
  log::Println("ti.OutputPath()) " + out);
  // The journal records the result with the time it now has, so that finding it
  // again (and telling an edit) still works.
  keepOriginalDate(run, out);

  auto [result, rserr] = journal::StampFile(fs, out);
  if (rserr) log::Warnf("journal: no stamp of %s: %v", out, rserr);
  if (Error e = j.CompleteReplacement(id, result)) log::Warnf("journal: %v", e);
  record_.compressed = true;
  if (result.size >= 0) record_.compressedSize = result.size;
  record_.resultStamp = result;
  if (out != Path) {
    auto [del, derr] = j.BeginStep(journal::StepKind::kDeleteOriginal, id, Path, "");
    if (derr) {
      log::Warnf("journal: %v; the original %s stays beside its result", derr, Path);
    } else {
      fs.Remove(Path).Ignore();
      IgnoreJournalError(j.EndStep(del), "closing the step that deletes " + Path,
                         "the original is kept in the backup the row holds");
    }
  }
  return {};
}

bool TaskImage::changedSince(const journal::FileStamp& original) const {
  auto [now, err] = journal::StatStamp(*env_.fs, Path);
  return !err && !journal::SameSizeAndTime(now, original);
}

Error TaskImage::leaveChangedOriginal(std::int64_t id) {
  const std::string kept = record_.backupPath;
  IgnoreJournalError(
      env_.Journal().MarkInterrupted(id,
                                     "the image changed while it was compressed; "
                                     "the backup holds the version before the change"),
      Sprintf("marking row %v interrupted", id),
      "the changed original is left as it is and the backup file stays; the row "
      "still holds it");
  record_.backupPath.clear();
  record_.journalId = 0;
  log::Warnf("%s changed while it was compressed: left as it is; the version before is kept as %s",
             Path, kept);
  return Error::New(Sprintf("%s changed while it was compressed: it was left as it is", Path),
                    ErrorKind::kChanged);
}

void TaskImage::releaseFailedBackup(std::int64_t id, const journal::FileStamp& original) {
  journal::Journal& j = env_.Journal();
  FileSystem& fs = *env_.fs;
  auto [same, cerr] = FilesEqual(fs, record_.backupPath, Path);
  if (cerr || !same) {
    if (changedSince(original)) {
      // The caller's own error says why the compression failed; this one is logged.
      leaveChangedOriginal(id).Ignore();
      return;
    }
    if (Error e = CopyFile(fs, record_.backupPath, Path, OriginalCopy())) {
      IgnoreJournalError(
          j.MarkInterrupted(id, Sprintf("the original could not be put back: %v", e)),
          Sprintf("marking row %v interrupted", id),
          "the record stays compressed and keeps the backup, the only copy of the "
          "original; Restore can try again");
      keepOriginalInBackup(e);
      return;
    }
  }
  IgnoreJournalError(j.FailReplacement(id), Sprintf("failing replacement %v", id),
                     "the original is verified in place; recovery at the next start finds it so");
  if (Error e = fs.Remove(record_.backupPath); !e || e.Is(ErrorKind::kNotFound)) {
    IgnoreJournalError(j.MarkBackupReleased(id), Sprintf("releasing the backup of row %v", id),
                       "the backup file is gone; a row naming a missing backup is skipped");
  }
  record_.backupPath.clear();
  record_.journalId = 0;
}

Error TaskImage::restoreJournaled(const std::string& out) {
  journal::Journal& j = env_.Journal();
  FileSystem& fs = *env_.fs;
  const std::int64_t id = record_.journalId;
  if (Error e = j.BeginRestore(id)) {
    return Error::New(Sprintf("restore %s: %v", Path, e));
  }
  // The copy goes through a temporary name beside Path: announced, so that
  // recovery removes it after a crash.
  auto [step, serr] = j.BeginStep(journal::StepKind::kWriteResult, id, Path, "");
  if (serr) {
    IgnoreJournalError(j.CancelRestore(id), Sprintf("cancelling the restore of row %v", id),
                       "nothing was copied; the row still holds the backup");
    return Error::New(Sprintf("restore %s: %v", Path, serr));
  }
  Error copied = CopyFile(fs, record_.backupPath, Path, OriginalCopy());
  IgnoreJournalError(j.EndStep(step), "closing the step that writes " + Path,
                     "the copy is atomic and over; the row still holds the backup");
  if (Error e = copied) {
    IgnoreJournalError(j.CancelRestore(id), Sprintf("cancelling the restore of row %v", id),
                       "the result stays in place and the row still holds the backup");
    Error why = Error::New(Sprintf("restore %s: the original could not be put back: %v", Path, e));
    log::Warnf("%v", why);
    return why;
  }
  if (out != Path) fs.Remove(out).Ignore();
  IgnoreJournalError(j.FinishRestore(id), Sprintf("finishing the restore of row %v", id),
                     "the original is verified in place; recovery finishes the row");
  if (Error e = fs.Remove(record_.backupPath); !e || e.Is(ErrorKind::kNotFound)) {
    IgnoreJournalError(j.MarkBackupReleased(id), Sprintf("releasing the backup of row %v", id),
                       "the backup file is gone; a row naming a missing backup is skipped");
  }
  record_.backupPath.clear();
  record_.originalOnlyInBackup = false;
  record_.journalId = 0;
  return {};
}

void TaskImage::AdoptReplacement(const journal::Replacement& row) {
  MutexLock lock(mu_);
  adoptLocked(row);
  publish();
}

void TaskImage::adoptLocked(const journal::Replacement& row) {
  auto option = std::make_shared<CompressOptions>();
  // The paths follow from the options: only the conversion's ".webp" matters.
  if (row.result_path != row.image_path) option->format = "webp_lossy";
  record_.compressed = true;
  record_.compressedSize = row.result.size;
  record_.backupPath = row.backup_path;
  record_.journalId = row.id;
  record_.resultStamp = row.result;
  record_.option = option;
  MutexLock lock(viewMu_);
  requested_ = option;
}

Error TaskImage::Restore(bool keepEdited) {
  MutexLock lock(mu_);
  cancelWork();
  Error err = restoreLocked(keepEdited);
  publish();
  return err;
}

Error TaskImage::restoreLocked(bool keepEdited) {
  // A running compression has put nothing in place (it settles under this lock);
  // cancelled, it puts the original back itself.
  if (running_ || !record_.compressed) return errorNotCompressed;
  const std::string out = OutputPathFor(Path, record_.option.get());
  if (Error e = keepEditedResult(out, keepEdited)) return e;
  if (IsReplacing(Path, record_.option.get())) {
    if (record_.journalId == 0) return errorNoBackup;
    if (Error e = restoreJournaled(out)) return e;
  } else {
    env_.fs->Remove(out).Ignore();
  }
  if (out != Path) env_.claims.Release(out, ID);
  record_.compressed = false;
  record_.compressedSize = 0;
  return {};
}

Error TaskImage::keepEditedResult(const std::string& out, bool keepEdited) {
  FileSystem& fs = *env_.fs;
  const journal::FileStamp& written = record_.resultStamp;
  if (written.size < 0) return {};
  auto [changed, cerr] = journal::ChangedSince(fs, out, written);
  if (cerr.Is(ErrorKind::kNotFound)) return {};
  if (cerr) return Error::New(Sprintf("restore %s: %v", Path, cerr));
  if (!changed) return {};
  if (!keepEdited) {
    return Error::New(Sprintf("%s was changed since it was compressed: restoring would replace "
                              "the changed file with the original; restore anyway to keep the "
                              "changed file beside it",
                              out),
                      ErrorKind::kChanged);
  }
  for (int n = 1; n < 1000; ++n) {
    const std::string kept = EditedCopyPath(out, n);
    if (auto [info, lerr] = fs.Lstat(kept); !lerr.Is(ErrorKind::kNotFound)) continue;
    auto [edited, serr] = journal::StatStamp(fs, out);
    Error e = serr ? serr : CopyFile(fs, out, kept, OriginalCopy());
    if (e) {
      return Error::New(
          Sprintf("restore %s: the changed file could not be kept as %s: %v", Path, kept, e));
    }
    // The kept file shows when it was edited, not when it was copied.
    journal::SetModTime(kept, edited.mtime_ns).Ignore();
    log::Infof("restore %s: the changed %s is kept as %s", Path, out, kept);
    return {};
  }
  return Error::New(Sprintf("restore %s: no free name beside %s for the changed file", Path, out));
}

void TaskImage::Discard() {
  MutexLock lock(mu_);
  cancelWork();
  std::string thumbnail;
  {
    MutexLock slock(viewMu_);
    discarded_ = true;
    thumbnail = std::move(thumbnailPath_);
    thumbnailPath_.clear();
  }
  if (!thumbnail.empty()) env_.fs->Remove(thumbnail).Ignore();
  // A running compression still owns its backup: it deals with it when it has
  // ended, with the original verified in place.
  if (running_) {
    discardWhenDone_ = true;
    return;
  }
  discardLocked();
  publish();
}

void TaskImage::discardLocked() {
  if (!record_.backupPath.empty()) {
    if (record_.originalOnlyInBackup) {
      log::Warnf("keeping %s, the only copy of the original of %s", record_.backupPath, Path);
    } else if (record_.journalId != 0) {
      const std::int64_t id = record_.journalId;
      if (Error e = env_.Journal().MarkRemoved(id)) {
        log::Warnf("journal: %v; keeping %s", e, record_.backupPath);
      } else if (Error r = env_.fs->Remove(record_.backupPath); !r || r.Is(ErrorKind::kNotFound)) {
        IgnoreJournalError(env_.Journal().MarkBackupReleased(id),
                           Sprintf("releasing the backup of row %v", id),
                           "the backup file is gone; a row naming a missing backup is skipped");
      }
    }
  }
  if (record_.compressed) {
    std::string out = OutputPathFor(Path, record_.option.get());
    if (out != Path) env_.claims.Release(out, ID);
  }
  record_.backupPath.clear();
}

}  // namespace core::task
