// The journal of replacements: what the process did, and is doing, to a user's
// files, kept in <cache>/journal.db (SQLite, WAL) so that a restarted process
// knows which originals sit in the backup folder, which step was in flight when
// it died, and which compressed files it can still undo.
//
// Three tables (see schema.cc for their columns and the migrations):
//   replacements  one row per compression in place: the image, its backup, the
//                 original's stamp, the options, the result's stamp, a state
//   outputs       one row per result written into an output folder
//   steps         one row per risky file step, written before the step and
//                 marked done after it
//
// States of a replacement:
//   started      the row exists; the backup may or may not be complete yet
//   completed    the result is in place; the backup holds the original
//   failed       the compression failed or was refused; the original is verified
//                in place; the backup is no longer needed
//   restoring    a restore is under way
//   restored     the original is back; the backup is no longer needed
//   removed      the user removed the image; the backup is no longer needed
//   interrupted  recovery found the replacement unfinished; the backup is kept
//                (note says why); when a result was found at the result path its
//                stamp is recorded, so the image can still be restored
//   adopted      recovery found a backup file that no row knew (image unknown)
// A row "holds" its backup file until backup_released is set. Rows in the
// states failed, restored and removed give their backup up: it is deleted (by
// the pipeline at once, by Recover after a crash) and the row released.
//
// ---------------------------------------------------------------------------
// The contract the compression pipeline follows (each call before or after the
// file step it names; F = the call flushes the row to the disk before it returns):
//
// Compress in place (same name, or WebP next to the original):
//   1. backup = FreeBackupPath(<cache>/backup/<name>)      never a backup another
//                                                          row still holds
//   2. stamp  = StampFile(fs, Path)
//   3. id     = BeginReplacement({Path, backup, OutputPath, stamp, options})
//   4. CopyFile(Path -> backup, verify)
//   5. the encoder reads a copy of the backup in <cache>/work and writes tmpOut
//      there: the original never leaves its name. (kMoveInput steps, an input
//      moved to a temporary name, are only found in journals written by older
//      builds; recovery still puts such an input back.)
//   6. s = BeginStep(kWriteResult, id, OutputPath, tmpOut)                     F
//      CopyFile(tmpOut -> OutputPath);  Remove(tmpOut);  EndStep(s)
//   7. success: CompleteReplacement(id, StampFile(fs, OutputPath))
//      WebP next to the original, then:
//        s = BeginStep(kDeleteOriginal, id, Path, "")                          F
//        Remove(Path);  EndStep(s)
//   8. failure or refused result, once the original is verified at Path:
//        FailReplacement(id);  Remove(backup);  MarkBackupReleased(id)
//      the original could not be put back: MarkInterrupted(id, why) (backup kept)
// Restore of an image replaced in place:
//   BeginRestore(id)
//   CopyFile(backup -> Path, verify); Remove(OutputPath) when it is not Path
//   FinishRestore(id);  Remove(backup);  MarkBackupReleased(id)
//   the copy failed: CancelRestore(id) (the row is completed again)
// Remove of an image from the registry, when it holds a backup:
//   MarkRemoved(id);  Remove(backup);  MarkBackupReleased(id)
// Compress into an output folder (the encoder reads a copy of the source in
// <cache>/work, or a hidden file beside the result when there is no cache folder):
//   s = BeginStep(kWriteResult, 0, OutputPath, tmpOut)                        F
//   CopyFile(tmpOut -> OutputPath);  Remove(tmpOut);  EndStep(s)
//   RecordOutput({source, OutputPath, source stamp, result stamp, options})
//   Restore (the result is deleted): MarkOutputGone(id, kRestored); Remove after
// Claims: before a compression begins, Claim(path) of the file it replaces (in
//   place) or writes (an output folder); the loser of a race between processes
//   fails that image. In place, FindUndo(path) then tells a file that already is
//   the result of a replacement in force. ReleaseClaim(path) when it has ended.
//   Every row and step records its owner (pid, start time): recovery leaves
//   alone what a live process owns.
// Include of a path: FindUndo(fs, path) gives the replacement whose result is the
//   file now at that path (the record comes back compressed with the row's sizes
//   and backup); FindOutput(path) tells whether a file is an earlier result.
// At start, before serving: Journal::Open, then Recover (recovery.h).
// ---------------------------------------------------------------------------
//
// Durability: rows marked F above are written with synchronous=FULL (the WAL is
// flushed before the call returns): they come right before a user's file is
// moved, written over or deleted. The log is written in order, so each flush
// also carries every row written before it (BeginReplacement goes to the disk
// with the first step). The other rows are written without a flush: after a
// power cut such a row may be missing, which leaves recovery looking at the disk
// again, the safe direction (a completion found missing becomes interrupted with
// the result found in place, still undoable). A process killed without a power
// cut loses no row at all. MarkInterrupted is flushed too: its backup is then
// the only copy of an original.
//
// A journal that cannot be opened, is damaged (truncated, not a database) or was
// written by a newer schema is moved aside to journal.db.damaged-<UTC time>
// (never deleted), one ERROR line says so, and a new journal starts. If no
// journal can be made on disk at all, the journal lives in memory for this run
// (ERROR line), so the process always starts.
//
// Errors: a call that fails (the disk is full, the database is locked) returns
// the error and changes nothing; the pipeline then does not take the step that
// the row was to announce, and fails the compression with the original untouched.
//
// Thread safety: every method may be called from any thread; calls are
// serialised on the journal's own lock, a leaf (no other lock is taken while it
// is held, and no callback runs under it).
#ifndef CORE_JOURNAL_JOURNAL_H_
#define CORE_JOURNAL_JOURNAL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "base/mutex.h"
#include "journal/file_stamp.h"
#include "journal/owner.h"

struct sqlite3;
struct sqlite3_stmt;

namespace core::journal {

// File names inside the cache directory.
inline constexpr std::string_view kJournalFileName = "journal.db";
inline constexpr std::string_view kBackupDirName = "backup";

enum class ReplacementState {
  kStarted,
  kCompleted,
  kFailed,
  kRestoring,
  kRestored,
  kRemoved,
  kInterrupted,
  kAdopted,
};
const char* StateName(ReplacementState state);

enum class StepKind { kMoveInput, kWriteResult, kDeleteOriginal };
const char* StepKindName(StepKind kind);

enum class OutputState { kWritten, kRestored, kRemoved };

struct Replacement {
  std::int64_t id = 0;
  std::string image_path;   // the image's own path (empty for an adopted backup)
  std::string backup_path;  // the backup file
  std::string result_path;  // where the result lies: image_path, or image_path + ".webp"
  FileStamp original;
  std::string options;  // the compression options as text
  ReplacementState state = ReplacementState::kStarted;
  FileStamp result;  // size -1 until a result is recorded
  bool backup_released = false;
  std::string note;             // why recovery left the row as it did
  std::int64_t started_at = 0;  // seconds since the epoch
  std::int64_t updated_at = 0;
  Owner owner;  // the process that began it
};

struct ReplacementStart {
  std::string image_path;
  std::string backup_path;
  std::string result_path;
  FileStamp original;
  std::string options;
};

struct OutputRecord {
  std::int64_t id = 0;
  std::string source_path;
  std::string result_path;
  FileStamp source;
  FileStamp result;
  std::string options;
  OutputState state = OutputState::kWritten;
  std::int64_t created_at = 0;
};

struct Step {
  std::int64_t id = 0;
  StepKind kind = StepKind::kMoveInput;
  std::int64_t replacement_id = 0;  // 0: none (a result in an output folder)
  std::string path;                 // the name at risk: the original's name, or the result's
  std::string temp_path;            // the input's temporary name, or the result's temporary file
  Owner owner;                      // the process that took the step
};

struct JournalOptions {
  // false: no row is flushed before its call returns (benchmarks; throw-away runs).
  bool flush = true;
  // Seconds since the epoch; the system clock when empty.
  std::function<std::int64_t()> now;
  // Called before every write with what is about to be written ("begin_step",
  // ...), outside the journal's lock; the kill tests end the process here.
  std::function<void(std::string_view what)> before_write;
};

class Journal {
 public:
  // Opens (or creates) <cache_dir>/journal.db; see the file comment for damaged
  // files. Never fails. `fs` moves damaged files aside; it must outlive the call.
  static std::unique_ptr<Journal> Open(FileSystem& fs, const std::string& cache_dir,
                                       JournalOptions options = {});
  // An empty journal in memory (tests, and the fallback of Open).
  static std::unique_ptr<Journal> OpenInMemory(const std::string& cache_dir,
                                               JournalOptions options = {});
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::string& CacheDir() const { return cache_dir_; }
  std::string BackupDir() const;
  // The database file, or ":memory:".
  const std::string& FilePath() const { return file_path_; }
  bool OnDisk() const { return file_path_ != ":memory:"; }
  // Where a damaged journal was moved by Open; empty when none was.
  const std::string& MovedAside() const { return moved_aside_; }
  std::int64_t Now() const;

  // --- replacements in place ---
  // Fails when a row still holds start.backup_path (see FreeBackupPath).
  Result<std::int64_t> BeginReplacement(const ReplacementStart& start) EXCLUDES(mu_);
  Error CompleteReplacement(std::int64_t id, const FileStamp& result) EXCLUDES(mu_);
  Error FailReplacement(std::int64_t id);
  Error MarkInterrupted(std::int64_t id, std::string_view note) EXCLUDES(mu_);
  Error BeginRestore(std::int64_t id);
  Error FinishRestore(std::int64_t id);
  Error CancelRestore(std::int64_t id);
  Error MarkRemoved(std::int64_t id);
  // The row no longer holds its backup file (deleted, or found missing).
  Error MarkBackupReleased(std::int64_t id) EXCLUDES(mu_);

  // `preferred` when no row holds it, else preferred + "." + n for the smallest
  // n >= 2 that no row holds: a backup that still protects an original is never
  // written over by another.
  Result<std::string> FreeBackupPath(const std::string& preferred) EXCLUDES(mu_);
  Result<bool> BackupHeld(const std::string& backup_path) EXCLUDES(mu_);

  Result<std::optional<Replacement>> GetReplacement(std::int64_t id) EXCLUDES(mu_);
  // The newest completed (or interrupted, with a result) replacement whose
  // result is the file now at `path`: same size and modification time, and then
  // the same SHA-256. A row whose backup file is missing is skipped.
  Result<std::optional<Replacement>> FindUndo(FileSystem& fs, const std::string& path);

  // --- results in output folders ---
  Result<std::int64_t> RecordOutput(const OutputRecord& record) EXCLUDES(mu_);
  Error MarkOutputGone(std::int64_t id, OutputState state) EXCLUDES(mu_);
  // The newest written row whose result path is `path`.
  Result<std::optional<OutputRecord>> FindOutput(const std::string& path) EXCLUDES(mu_);

  // --- claims: one process at a time replaces a path ---
  // Claims `path` for this process in one IMMEDIATE transaction. Returns the
  // holder: this process when the claim is ours (the path was free, ours
  // already, or held by a process that is gone), else the other live process
  // that holds it, and nothing is changed.
  Result<Owner> Claim(const std::string& path) EXCLUDES(mu_);
  // Gives up this process's claim on `path` (none: nothing happens).
  Error ReleaseClaim(const std::string& path) EXCLUDES(mu_);

  // --- steps ---
  Result<std::int64_t> BeginStep(StepKind kind, std::int64_t replacement_id,
                                 const std::string& path, const std::string& temp_path)
      EXCLUDES(mu_);
  Error EndStep(std::int64_t step_id);

  // --- for Recover and Prune (recovery.h) ---
  Result<std::vector<Step>> PendingSteps() EXCLUDES(mu_);
  Error CloseStep(std::int64_t step_id, std::string_view outcome) EXCLUDES(mu_);
  Result<std::vector<Replacement>> ReplacementsIn(std::vector<ReplacementState> states,
                                                  bool only_holding_backup) EXCLUDES(mu_);
  // Rows that still name a backup file (backup not released, any state):
  // backup path -> row id.
  Result<std::map<std::string, std::int64_t>> HeldBackups() EXCLUDES(mu_);
  Error SetRecovered(std::int64_t id, ReplacementState state, const FileStamp& result,
                     std::string_view note) EXCLUDES(mu_);
  Result<std::int64_t> Adopt(const std::string& backup_path, const FileStamp& stamp) EXCLUDES(mu_);
  // Backups held and the sum of their original sizes.
  struct Use {
    std::int64_t backups = 0;
    std::int64_t bytes = 0;
  };
  Result<Use> BackupUse() EXCLUDES(mu_);

 private:
  enum class Sync { kFull, kNormal };

  Journal(sqlite3* db, std::string cache_dir, std::string file_path, JournalOptions options);

  void BeforeWrite(std::string_view what) const {
    if (options_.before_write) options_.before_write(what);
  }
  Error Exec(const char* sql) REQUIRES(mu_);
  Result<sqlite3_stmt*> Prepare(const char* sql) REQUIRES(mu_);
  Error SetSync(Sync sync) REQUIRES(mu_);
  Error SetState(std::int64_t id, ReplacementState state, Sync sync,
                 std::vector<ReplacementState> from) EXCLUDES(mu_);
  Result<bool> BackupHeldLocked(const std::string& backup_path) REQUIRES(mu_);
  // The connection's last error.
  Error Failed(const char* what) const REQUIRES(mu_);

  Mutex mu_;  // leaf: nothing else is locked under it
  // The connection: used only with mu_ held (an opaque handle, so the compiler
  // cannot check it; every function that passes it to SQLite holds mu_).
  sqlite3* const db_;
  const std::string cache_dir_;
  const std::string file_path_;
  std::string moved_aside_;  // unguarded: written by Open before the journal is shared
  const JournalOptions options_;
  std::optional<Sync> sync_ GUARDED_BY(mu_);  // the mode last set on the connection
  std::map<const char*, sqlite3_stmt*> stmts_ GUARDED_BY(mu_);  // prepared statements by SQL
};

}  // namespace core::journal

#endif  // CORE_JOURNAL_JOURNAL_H_
