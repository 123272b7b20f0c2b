// TaskImage: the registry's record of one image file, the rules that derive the
// image's file locations, its thumbnail, and the two operations that change the
// image on disk, Compress and Restore.
//
// Where the files are:
//   result     OutputPath(): the output directory joined with the file name, or
//              Path itself when the output directory is empty; ".webp" appended
//              for the conversions "webp_lossy" and "webp_lossless".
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
// With a journal (TaskEnv::journal), a compression in place follows the journal's
// contract (journal.h) and runs differently:
//   - a file without the owner's write bit is refused ("read-only");
//   - the backup gets a name no journal row still holds (FreeBackupPath), so an
//     older backup of the same path is never written over;
//   - the original never leaves its name: the encoder reads a copy of the backup
//     in <cache>/work and writes its result there; the result must be non-empty
//     and decode as the expected format (the detected one, or WebP) and be
//     smaller than the original before it is copied over the output path (an
//     atomic rename, announced to the journal as a step);
//   - a failed compression releases its backup once the original is verified in
//     place; Restore and Discard update the row and delete the backup after it.
//   - AdoptReplacement brings back a record compressed in an earlier run.
//
// Locks: each record has its lock (Lock/Unlock; held by Compress, Restore,
// Discard and the thumbnail builder for their whole run) and a leaf lock for its
// fields, so that readers (the image endpoint, the RPC layer) see consistent
// values without waiting for a running compression. `thumbnailLock` is
// process-wide; it is taken before a record's lock. The full lock order of the
// registry is written in task_manager.h.
#ifndef CORE_TASK_TASK_IMAGE_H_
#define CORE_TASK_TASK_IMAGE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/file_system.h"
#include "journal/journal.h"
#include "task/compress_options.h"

namespace core::task {

// The per-format compression pipeline: doCompress(format, toFormat, inputPath,
// outputPath, option). On no error the output path holds the result; on return
// the input is back at inputPath. `option` may be null.
using Compressor = std::function<Error(std::string_view format, std::string_view toFormat,
                                       const std::string& inputPath, const std::string& outputPath,
                                       const CompressOptions* option)>;
// Format detection from a file's first bytes: "jpg", "png", "gif", "bmp" or "".
using FormatDetector = std::function<Result<std::string>(const std::string& path)>;
// Builds a thumbnail of the image at path and returns it as PNG bytes.
using ThumbnailMaker = std::function<Result<std::string>(const std::string& path)>;

// Which record's compression result lives at which path, for results written
// anywhere else than over the image itself.
// Thread safety: all methods may be called from any thread; its lock is a leaf.
class OutputClaims {
 public:
  // Claims path for owner. False when another owner holds it.
  bool Claim(const std::string& path, std::uint64_t owner);
  // Releases path if owner holds it.
  void Release(const std::string& path, std::uint64_t owner);
  // The owner of path, 0 for none.
  std::uint64_t Owner(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint64_t> owners_;  // guarded by mu_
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
  mutable OutputClaims claims;  // shared state of its own, with its own lock
  // The journal of replacements; null: nothing is journaled and the in-place
  // pipeline runs as without one (see "With a journal" in the file comment).
  journal::Journal* journal = nullptr;

  std::string CacheDir() const;
};

// Deletes what a compression left in <cache>/work when its process ended in the
// middle (copies of originals and results the encoder wrote; never a user's
// file). Call at start, before any compression. Returns the number removed.
int RemoveWorkFiles(FileSystem& fs, const std::string& cache_dir);

// The process-wide lock that lets one thumbnail be built at a time; taken before
// a record's lock.
extern std::mutex thumbnailLock;

class TaskImage {
 public:
  // `path` is cleaned lexically; originalSize is the file's size at include time.
  TaskImage(const TaskEnv& env, std::uint64_t id, std::string_view path, std::int64_t originalSize);
  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  const std::uint64_t ID;
  const std::string Path;
  const std::int64_t OriginalSize;

  // The record's lock. Compress, Restore, Discard and ThumbnailImagePath take it
  // themselves: never call them while holding it.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // Current values; safe from any thread, never blocked by a running compression.
  bool IsCompressed() const;
  std::int64_t CompressedSize() const;
  std::string BackupPath() const;
  std::string ThumbnailPath() const;
  // The options the current (or last) compression ran with; null before the first.
  std::shared_ptr<const CompressOptions> Option() const;

  // Records the options of a compression request; the next Compress runs with
  // them. Does not wait for a running compression.
  void SetOption(std::shared_ptr<const CompressOptions> option);

  // Path rules, on the options in force (see the file comment). Each call reads
  // one consistent state; none touches the disk or fails.
  bool isReplacing() const;
  std::string OutputPath() const;
  bool isReplacingWithDifferentFormat() const;
  std::string OriginalImagePath() const;
  std::string CompressedImagePath() const;

  // The thumbnail file, built on first use under thumbnailLock and the record's
  // lock. On failure: an empty path and the error; the next call tries again.
  Result<std::string> ThumbnailImagePath();

  // Compresses the image with the options last set: "ALREADY_COMPRESSED" when
  // compressed already, detection errors, "FORMAT_NOT_SUPPORTED", backup errors,
  // the pipeline's errors, "COMPRESS_LARGER" for a result not smaller than
  // OriginalSize. Prints "ti.OutputPath()) <path>" once the pipeline succeeded.
  Error Compress();
  // Undoes a compression: "not compressed" when there is none; otherwise no
  // error, unless the original could not be put back (then the copy's error, and
  // the record is left compressed with its backup).
  Error Restore();
  // For removal from the registry: deletes the backup and the thumbnail files and
  // gives up the claim on an output path. A backup that is the only copy of an
  // original that could not be put back is kept, with a WARN line naming it.
  void Discard();

  // Marks a freshly made record as compressed by the journal's completed (or
  // interrupted) replacement `row`, whose result is the file now at Path: its
  // backup, sizes and result path come from the row. Call before the record is
  // shared.
  void AdoptReplacement(const journal::Replacement& row);

  // One line describing the record's fields, for diagnostics.
  std::string Dump() const;

 private:
  struct State {
    bool compressed = false;
    std::int64_t compressedSize = 0;
    std::string backupPath;
    std::string thumbnailPath;
    // Set when putting the original back failed: the backup is its only copy.
    bool originalOnlyInBackup = false;
    // The journal row of the replacement in force; 0: none.
    std::int64_t journalId = 0;
    std::shared_ptr<const CompressOptions> option;     // in force
    std::shared_ptr<const CompressOptions> requested;  // for the next compression
  };

  State Snapshot() const;
  template <typename F>
  void Update(F&& change) {
    std::lock_guard lock(stateMu_);
    change(state_);
  }

  // The path rules on a given state.
  bool isReplacing(const State& s) const;
  std::string OutputPath(const State& s) const;
  bool isReplacingWithDifferentFormat(const State& s) const;
  std::string OriginalImagePath(const State& s) const;

  // REQUIRES: mu_ held.
  Error initThumbnailPath();
  Error backup();
  Error unbackup();
  Error checkOutputIsNotOriginal(const std::string& out) const;
  void keepOriginalInBackup(const Error& why);
  // The journaled compression in place (see the file comment).
  Error compressJournaled(const std::string& format, const CompressOptions* option,
                          const std::string& out);
  // After a failed journaled compression: the original is verified in place,
  // then the row is failed and the backup deleted; otherwise the original is put
  // back from the backup, or kept there (row interrupted).
  void releaseFailedBackup(std::int64_t id, const journal::FileStamp& original);
  // True when the file at Path differs in size or modification time from
  // `original` (a missing file has not changed).
  bool changedSince(const journal::FileStamp& original) const;
  // The user changed the original while it was compressed: it stays as it is,
  // nothing is put back over it, and the backup (the version before the change)
  // is kept by an interrupted row. Returns the error that says so.
  Error leaveChangedOriginal(std::int64_t id);
  Error restoreJournaled(const std::string& out);

  const TaskEnv& env_;
  std::mutex mu_;               // the record's lock
  mutable std::mutex stateMu_;  // leaf; guards state_ for readers without mu_
  State state_;                 // written holding mu_ and stateMu_
};

}  // namespace core::task

#endif  // CORE_TASK_TASK_IMAGE_H_
