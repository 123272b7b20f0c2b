// Recovery at start, cache use and pruning: the journal held against the disk.
//
//   auto journal = journal::Journal::Open(fs, cache_dir);
//   journal::RecoveryReport report = journal::Recover(fs, *journal);  // before serving
//   journal::LogCacheUse(*journal);
//
// Recover, in this order:
//   1. Steps left pending (journal.h lists them):
//      - an input under its temporary name goes back to its own name when that
//        name is free; otherwise it stays and a WARN line names both paths;
//      - a result being written: its temporary file (the ".out" file, and the
//        ".core-tmp-*" files of a copy into place, in the result's folder) is
//        removed; the result's own name is never removed (a copy into place is
//        atomic, so it holds either the old file or the whole result);
//      - an original to be deleted after a WebP conversion is left where it is.
//   2. Replacements that never completed (started): when their backup is there,
//      it is kept and the row becomes interrupted with a note; when a result is
//      at the result path, its stamp is recorded so Restore can still undo it.
//      Without a backup the original was never touched: the row becomes failed.
//      Restores under way (restoring): when the original is back at its path,
//      the restore is finished (the result next to it, if it is still the
//      recorded one, is deleted); otherwise the row is completed again.
//   3. Backups of rows that gave them up (failed, restored, removed) are deleted
//      and the rows released.
//   4. The backup folder and the journal are made to agree: half-written backups
//      (".core-tmp-*") are removed, a backup file that no row holds is adopted
//      (an adopted row, never deleted by recovery), and a row whose backup file
//      is missing is released with a WARN line.
//   Steps and rows owned by another process that is still running (its pid
//   and start time, journal/owner.h) are left alone, and so are the temporary
//   files in the folders where it writes: several processes (the server, any
//   number of batch commands) share one cache folder, and each recovers at start.
//   Then one INFO line says what was recovered. Recovery deletes only files the
//   process made (temporary files, results it can recognise, backups whose
//   originals are back); a file a user made is never deleted.
//
// Thread safety: Recover and Prune may run beside other users of the journal,
// but Recover is meant for the start, before this process compresses anything
// (its own rows count as left by a crash).
#ifndef CORE_JOURNAL_RECOVERY_H_
#define CORE_JOURNAL_RECOVERY_H_

#include <cstdint>
#include <string>

#include "base/file_system.h"
#include "journal/journal.h"

namespace core::journal {

struct RecoveryReport {
  int inputs_returned = 0;  // inputs moved back to their own names
  int inputs_left = 0;      // inputs left under a temporary name (name taken)
  int temporaries_removed = 0;
  int interrupted = 0;  // replacements that never completed; backups kept
  int restores_finished = 0;
  int restores_undone = 0;
  int backups_deleted = 0;
  int backups_adopted = 0;
  int backups_missing = 0;
  int left_to_owner = 0;  // steps and rows of another live process, left alone
  int errors = 0;         // file or journal operations that failed (each logged)

  bool Nothing() const;
  // "2 inputs back under their names, 1 backup kept ..." or "nothing to recover".
  std::string Summary() const;
};

// Replays the journal against the disk (see the file comment).
RecoveryReport Recover(FileSystem& fs, Journal& journal);

// The backups the journal holds and their bytes (the originals' sizes).
struct CacheUse {
  std::int64_t backups = 0;
  std::int64_t bytes = 0;
};
Result<CacheUse> CacheUseOf(Journal& journal);
// One INFO line: "cache: N backups, B bytes in <dir>".
void LogCacheUse(Journal& journal);

struct PruneReport {
  int deleted = 0;
  std::int64_t bytes = 0;
  int kept_replaced = 0;  // old enough, but the original is still replaced
  int errors = 0;
};

// Deletes backups older than `days` days whose original is no longer replaced:
// the file at the result path is gone or is not the recorded result any more
// (it was edited, restored by hand, deleted). A backup whose result is still in
// place is never deleted, nor an adopted backup (its image is not known), nor
// one of a replacement or restore under way.
PruneReport Prune(FileSystem& fs, Journal& journal, int days);

}  // namespace core::journal

#endif  // CORE_JOURNAL_RECOVERY_H_
