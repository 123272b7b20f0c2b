// TaskImage: the registry's record of one image file, the rules that derive the
// image's file locations, its thumbnail, and the two operations that change the
// image on disk, Compress and Restore.
//
// Where the files are:
//   result     OutputPath(): the output directory joined with the file name, or
//              Path itself when the output directory is empty; ".webp" appended
//              for the conversions "webp_lossy" and "webp_lossless" (the rules
//              are in image_paths.h).
//   backup     <cache>/backup/<CacheFileName(Path)>, held while a result replaces
//              the original ("in place": the output directory is empty or is the
//              image's own directory).
//   thumbnail  <cache>/thumbnail/<CacheFileName(Path)>, a PNG built once.
//
// Keeping originals safe:
//   - Before anything writes over or deletes the file at Path, a backup is
//     written under a temporary name, flushed, compared byte for byte with the
//     original and renamed into place. If that fails, the compression fails with
//     that error and nothing else happens.
//   - Originals are put back (refused result, Restore) by a verified copy to a
//     temporary name beside Path, renamed over it with Path's permission bits.
//     The backup is deleted only after that; if the copy fails, the backup stays
//     and the record stays compressed, so that Restore can try again and no later
//     backup overwrites it.
//   - Whenever the file at Path may not hold the original (a result replaced it,
//     or putting the original back failed), IsCompressed() is true. A compression
//     request is then refused with "ALREADY_COMPRESSED", and Restore is the way
//     back.
//   - A result written elsewhere is owned by the record through OutputClaims: a
//     second image whose result would land on the same path is refused with an
//     error naming the path until the first is restored or removed. An output path
//     that is the image's own file under another name (a hard link, a linked
//     directory) is refused too.
//   - The options a compression runs with are fixed when it starts. A request
//     that arrives while the image is compressing or compressed changes only the
//     options of the next compression (after a restore), never where the current
//     result and backup are found.
//
// Every compression follows the journal's contract (journal.h), in place and
// into an output folder, with the journal in the cache folder or, without one,
// in memory (TaskEnv::Journal):
//   - the original never leaves its name: the encoder reads a copy (in
//     <cache>/work; without a cache folder, of an output folder's result, a
//     hidden file beside the result) and writes its result there; the result
//     must be non-empty and decode as the expected format (the detected one, or
//     WebP) and be smaller than the original before it is copied over the output
//     path (an atomic rename, announced to the journal as a step);
//   - one process at a time: the path to replace (in place) or to write (an
//     output folder) is claimed in the journal first; while another live process
//     holds it, the image fails with "... is being compressed by another
//     process";
//   - in place, the journal is asked first: a file that is the recorded result
//     of a replacement in force (made by this process or another) is not
//     compressed again: the record becomes compressed with that row's sizes and
//     backup, and the compression answers "ALREADY_COMPRESSED";
//   - in place, a file without the owner's write bit is refused ("read-only");
//   - the backup gets a name no journal row still holds (FreeBackupPath), so an
//     older backup of the same path is never written over;
//   - a failed compression releases its backup once the original is verified in
//     place; Restore and Discard update the row and delete the backup after it.
//   - an original whose size or modification time changed while it was
//     compressed is left as it is: the result is dropped, nothing is put back
//     over it, and the compression fails saying so (in place, the backup of the
//     version before the change stays, held by an interrupted row).
//   - AdoptReplacement brings back a record compressed in an earlier run.
//
// Cancelling: every compression has its own CancelToken, armed when the request
// is recorded (SetOption) and installed for the tools the compression runs
// (img::ScopedToolCancel), so that Restore and Discard of an image that is waiting
// or being compressed cancel it: its tools are killed with their process groups,
// and the compression ends with ErrorCancelled ("cancelled") and leaves things as
// a failed one does: the original in place, verified against the backup, the
// backup and the work copies deleted, the journal row failed.
//
// Locks and owners: each record has its lock (Lock/Unlock) and a leaf lock for
// what readers see.
//   - The record's state (record_) is read and written only with the record's
//     lock held. Whoever changes it publishes a copy (view_, under the leaf
//     lock) before letting the record's lock go: the view has that one writer,
//     and readers (the image endpoint, the RPC layer) read it without waiting
//     for a compression.
//   - A compression holds the record's lock only while it starts and while it
//     settles (puts its result in place, or puts the original back); never
//     across the encoder. In between (the record is "running") it works on its
//     own Run, a local of the compressing thread that nobody else sees, and its
//     files: Restore and Discard then only cancel it (Discard leaves the
//     clean-up to the compression's end), and a second compression of the same
//     record waits for the first to end. What the run learned (its backup, the
//     result's size) enters the record when it settles.
//   - Requests that must not wait for a running compression (SetOption, the
//     cancel tokens, the thumbnail's path, Discard's mark) live under the leaf
//     lock.
// Thumbnails are built under a lock of their own per record (thumbMu_), never
// the record's lock. LOCK ORDER: mu_ and thumbMu_ are never held together;
// viewMu_ is a leaf, taken under either. The full lock order of the registry is
// written in task_manager.h.
#ifndef CORE_TASK_TASK_IMAGE_H_
#define CORE_TASK_TASK_IMAGE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>  // std::once_flag
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/file_system.h"
#include "base/mutex.h"
#include "base/subprocess.h"
#include "base/thread_annotations.h"
#include "journal/journal.h"
#include "task/compress_options.h"

namespace core::task {

// The per-format compression pipeline: doCompress(format, toFormat, inputPath,
// outputPath, option), given a copy of the original and a result path in the
// work folder. On no error the output path holds the result. `option` may be null.
using Compressor = std::function<Error(std::string_view format, std::string_view toFormat,
                                       const std::string& inputPath, const std::string& outputPath,
                                       const CompressOptions* option)>;
// Format detection from a file's first bytes: "jpg", "png", "gif", "bmp" or "".
using FormatDetector = std::function<Result<std::string>(const std::string& path)>;
// A header-only probe of the picture at path: its stored width and height and
// its EXIF orientation (1 to 8). A picture that cannot be probed gives zeros.
struct PictureProbe {
  std::int64_t width = 0;
  std::int64_t height = 0;
  int orientation = 0;
};
using PictureProber = std::function<PictureProbe(const std::string& path)>;
// Builds a thumbnail of the image at path and returns it as PNG bytes.
using ThumbnailMaker = std::function<Result<std::string>(const std::string& path)>;

// Which record's compression result lives at which path, for results written
// anywhere else than over the image itself.
// Thread safety: all methods may be called from any thread; its lock is a leaf.
class OutputClaims {
 public:
  // Claims path for owner. False when another owner holds it.
  bool Claim(const std::string& path, std::uint64_t owner) EXCLUDES(mu_);
  // Releases path if owner holds it.
  void Release(const std::string& path, std::uint64_t owner) EXCLUDES(mu_);
  // The owner of path, 0 for none.
  std::uint64_t Owner(const std::string& path) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, std::uint64_t> owners_ GUARDED_BY(mu_);
};

// Everything a record reaches outside itself. Must outlive every record made
// with it. Not changed after the first record is made.
struct TaskEnv {
  FileSystem* fs = &RealFileSystem();
  // The cache directory; when absent, the CacheDir setting at the time of use.
  std::optional<std::string> cache_dir;
  Compressor compress;
  FormatDetector detect;
  ThumbnailMaker thumbnail;
  // Dimensions for the page; null: none are probed (they stay 0).
  PictureProber probe;
  mutable OutputClaims claims;  // shared state of its own, with its own lock
  // The journal of replacements; null: one in memory for this process (made on
  // first use, see Journal()), so that every compression follows the journal's
  // contract, with or without a cache folder.
  journal::Journal* journal = nullptr;
  // Where results written into output folders are recorded and looked up (so an
  // existing file there is written over only when it is our own earlier result
  // of the same image); null: `journal`.
  journal::Journal* output_journal = nullptr;

  std::string CacheDir() const;
  // `journal`, or the journal in memory.
  journal::Journal& Journal() const;
  journal::Journal* OutputJournal() const { return output_journal ? output_journal : &Journal(); }

 private:
  mutable std::once_flag memoryJournalOnce;
  // unguarded: set once, inside memoryJournalOnce; read after it.
  mutable std::unique_ptr<journal::Journal> memoryJournal;
};

// A name for a file in <cache>/work: "<pid>-<start time>-<uuid><suffix>", so that
// RemoveWorkFiles leaves alone what a process that still runs is using.
std::string WorkFileName(std::string_view suffix);

// Deletes what a compression left in <cache>/work when its process ended in the
// middle (copies of originals and results the encoder wrote; never a user's
// file). The files of another process that still runs (the server and batch
// commands share the cache) are left alone. Call at start, before any
// compression. Returns the number removed.
int RemoveWorkFiles(FileSystem& fs, const std::string& cache_dir);

class TaskImage {
 public:
  // `path` is cleaned lexically; originalSize is the file's size at include time.
  TaskImage(const TaskEnv& env, std::uint64_t id, std::string_view path, std::int64_t originalSize);
  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  const std::uint64_t ID;
  const std::string Path;
  const std::int64_t OriginalSize;

  // The record's lock. Compress, Restore, Discard and AdoptReplacement take it
  // themselves: never call them while holding it.
  void Lock() ACQUIRE(mu_) { mu_.Lock(); }
  void Unlock() RELEASE(mu_) { mu_.Unlock(); }

  // Current values (the published view); safe from any thread, never blocked by
  // a running compression.
  bool IsCompressed() const EXCLUDES(viewMu_);
  std::int64_t CompressedSize() const EXCLUDES(viewMu_);
  std::string BackupPath() const EXCLUDES(viewMu_);
  std::string ThumbnailPath() const EXCLUDES(viewMu_);
  // The options the current (or last) compression ran with; null before the first.
  std::shared_ptr<const CompressOptions> Option() const EXCLUDES(viewMu_);

  // Records the options of a compression request; the next Compress runs with
  // them, and Restore or Discard before it has ended cancels it. Does not wait
  // for a running compression.
  void SetOption(std::shared_ptr<const CompressOptions> option) EXCLUDES(viewMu_);

  // Path rules, on the options in force (see the file comment). Each call reads
  // one consistent state; none touches the disk or fails.
  bool isReplacing() const EXCLUDES(viewMu_);
  std::string OutputPath() const EXCLUDES(viewMu_);
  bool isReplacingWithDifferentFormat() const EXCLUDES(viewMu_);
  std::string OriginalImagePath() const EXCLUDES(viewMu_);
  std::string CompressedImagePath() const EXCLUDES(viewMu_);

  // The thumbnail file, built on first use under the record's thumbnail lock
  // (one build at a time per record, and at most a few in the process; a
  // running compression is never waited for). On failure: an empty path and the
  // error; the next call tries again.
  Result<std::string> ThumbnailImagePath() EXCLUDES(thumbMu_, viewMu_);

  // Cancels the compression asked for and the one running, if any, as Restore
  // and Discard do, and nothing else: the cancelled compression ends with
  // "cancelled" and leaves the original as it was. Never waits for an encoder.
  void Cancel() EXCLUDES(viewMu_) { cancelWork(); }
  // True when the compression asked for was cancelled before it started.
  bool CancelRequested() const EXCLUDES(viewMu_);

  // Compresses the image with the options last set: "ALREADY_COMPRESSED" when
  // compressed already, "cancelled" (ErrorCancelled) when Restore or Discard
  // cancelled it, detection errors, "FORMAT_NOT_SUPPORTED", backup errors, the
  // pipeline's errors, "COMPRESS_LARGER" for a result not smaller than
  // OriginalSize. Prints "ti.OutputPath()) <path>" once the pipeline succeeded.
  // Waits while another compression of this record runs.
  Error Compress() EXCLUDES(mu_, viewMu_);
  // Undoes a compression: "not compressed" when there is none; otherwise no
  // error, unless the original could not be put back (then the copy's error, and
  // the record is left compressed with its backup). Cancels a compression that
  // was asked for and has not ended; one that is running has put nothing in
  // place yet, so the answer is then "not compressed", at once.
  //
  // A result that was changed since it was written (an edit: size, modification
  // time or bytes differ from what was written) is not destroyed: without
  // `keepEdited` Restore refuses with an error of kind kChanged that says so;
  // with it, the changed file is first copied beside itself under a free name
  // ("b (edited).jpg", "b (edited 2).jpg", ...), then the restore goes on.
  Error Restore(bool keepEdited = false) EXCLUDES(mu_, viewMu_);
  // For removal from the registry: cancels a compression that was asked for and
  // has not ended, deletes the backup and the thumbnail files and gives up the
  // claim on an output path. A backup that is the only copy of an original that
  // could not be put back is kept, with a WARN line naming it. Of a running
  // compression, the backup is dealt with when it has ended (its original is
  // then verified in place); Discard does not wait for it.
  void Discard() EXCLUDES(mu_, viewMu_);

  // Marks a freshly made record as compressed by the journal's completed (or
  // interrupted) replacement `row`, whose result is the file now at Path: its
  // backup, sizes and result path come from the row. Call before the record is
  // shared.
  void AdoptReplacement(const journal::Replacement& row) EXCLUDES(mu_, viewMu_);

  // One line describing the record's fields, for diagnostics.
  std::string Dump() const EXCLUDES(viewMu_);

 private:
  // The record's state. record_ is its truth; view_ the copy readers see.
  struct State {
    bool compressed = false;
    std::int64_t compressedSize = 0;
    std::string backupPath;
    // Set when putting the original back failed: the backup is its only copy.
    bool originalOnlyInBackup = false;
    // The journal row of the replacement in force; 0: none.
    std::int64_t journalId = 0;
    // The result as it was written (size -1: not known); Restore compares the
    // file with it to tell an edit.
    journal::FileStamp resultStamp;
    std::shared_ptr<const CompressOptions> option;  // in force
  };

  // One compression's working data: made when it starts, owned by the
  // compressing thread alone until it settles.
  struct Run {
    std::string format;  // detected
    std::shared_ptr<const CompressOptions> option;
    bool replacing = false;
    std::string out;           // OutputPath()
    std::string source;        // where the original is read (OriginalImagePath())
    bool claimed = false;      // holds the claim on out (this process's records)
    std::string journalClaim;  // the path claimed in the journal (all processes)
    // The file already is the result of a replacement in force: this row's.
    std::optional<journal::Replacement> adopted;
    std::int64_t journalId = 0;    // the journal row, once begun
    std::string backupPath;        // this run's backup, once written
    bool backedUp = false;         // the backup of this run exists and is recorded
    bool encoded = false;          // the pipeline was started
    bool written = false;          // the pipeline succeeded: its output path holds the result
    std::string result;            // the checked result, in <cache>/work (or hidden by out)
    std::int64_t resultSize = -1;  // the checked result's size; -1: none was checked
    journal::FileStamp original;   // the original when its backup was taken (in place)
    bool keepDates = true;         // in place: the result gets the original's modification time
  };

  State Snapshot() const EXCLUDES(viewMu_);
  // Copies record_ into view_: the view's one writer.
  void publish() REQUIRES(mu_) EXCLUDES(viewMu_);

  // Cancels the compression asked for and the running one, if any.
  void cancelWork() EXCLUDES(viewMu_);
  Error buildThumbnail() REQUIRES(thumbMu_) EXCLUDES(viewMu_);

  // The steps of Compress. The record is running (see Locks above) between
  // begin and settle: `run` and the files are this compression's own.
  // Everything up to the checked result, without the record's lock: these read
  // and write `run`, never the record.
  Error prepare(Run& run, const CancelToken& cancel) EXCLUDES(mu_);
  Error prepareJournaled(Run& run, const CancelToken& cancel) EXCLUDES(mu_);
  Error prepareOutput(Run& run, const CancelToken& cancel) EXCLUDES(mu_);
  // The result at run.result: not empty, of the expected format, smaller than
  // the original (its size recorded in run either way).
  Error checkResult(Run& run, std::string_view toFormat) EXCLUDES(mu_);
  Error checkOutputIsNotOriginal(const std::string& out) const;
  // Puts the result in place, or the original back; under the record's lock, so
  // that a Restore or Discard either comes first (and cancels) or sees the end.
  Error settle(Run& run, Error err) REQUIRES(mu_);
  Error settleJournaled(Run& run, Error err) REQUIRES(mu_);
  Error settleOutput(Run& run, Error err) REQUIRES(mu_);
  void discardLocked() REQUIRES(mu_);
  void adoptLocked(const journal::Replacement& row) REQUIRES(mu_);
  Error restoreLocked(bool keepEdited) REQUIRES(mu_);

  void keepOriginalInBackup(const Error& why) REQUIRES(mu_);
  // After a failed journaled compression: the original is verified in place,
  // then the row is failed and the backup deleted; otherwise the original is put
  // back from the backup, or kept there (row interrupted).
  void releaseFailedBackup(std::int64_t id, const journal::FileStamp& original) REQUIRES(mu_);
  // True when the file at Path differs in size or modification time from
  // `original` (a missing file has not changed).
  bool changedSince(const journal::FileStamp& original) const;
  // The user changed the original while it was compressed: it stays as it is,
  // nothing is put back over it, and the backup (the version before the change)
  // is kept by an interrupted row. Returns the error that says so.
  Error leaveChangedOriginal(std::int64_t id) REQUIRES(mu_);
  Error restoreJournaled(const std::string& out) REQUIRES(mu_);
  // Restore's guard for an edited result at `out`: no error when it is
  // unchanged (or gone), or when keepEdited and the copy beside it was made.
  Error keepEditedResult(const std::string& out, bool keepEdited) REQUIRES(mu_);
  // In place, keeping dates: gives the result at `out` the original's time.
  void keepOriginalDate(const Run& run, const std::string& out) const;

  const TaskEnv& env_;
  Mutex mu_;      // the record's lock
  CondVar idle_;  // signalled (with mu_) when a compression ends
  State record_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  // Discard came while running: the compression's end does the rest.
  bool discardWhenDone_ GUARDED_BY(mu_) = false;
  Mutex thumbMu_;                   // one thumbnail build at a time for this record
  mutable Mutex viewMu_;            // leaf
  State view_ GUARDED_BY(viewMu_);  // record_ as last published
  std::string thumbnailPath_ GUARDED_BY(viewMu_);
  std::shared_ptr<const CompressOptions> requested_
      GUARDED_BY(viewMu_);                                          // for the next compression
  std::shared_ptr<CancelToken> requestCancel_ GUARDED_BY(viewMu_);  // the next compression's
  std::shared_ptr<CancelToken> runCancel_ GUARDED_BY(viewMu_);      // the running one's
  bool discarded_ GUARDED_BY(viewMu_) = false;  // removed: no thumbnail is kept any more
};

}  // namespace core::task

#endif  // CORE_TASK_TASK_IMAGE_H_
