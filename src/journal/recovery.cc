#include "journal/recovery.h"

#include <set>
#include <vector>

#include "base/filepath.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "journal/owner.h"

namespace core::journal {
namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

bool Exists(FileSystem& fs, const std::string& path, RecoveryReport* report) {
  auto [info, err] = fs.Lstat(path);
  if (err && !IsNotExist(err)) {
    log::Warnf("journal recovery: %v", err);
    if (report) ++report->errors;
  }
  return !err;
}

// True when the file at path has the size and the bytes of `stamp` (its time
// may differ: a verified copy gets a new one).
bool HoldsBytes(FileSystem& fs, const std::string& path, const FileStamp& stamp) {
  if (!stamp.known()) return false;
  auto [now, err] = StatStamp(fs, path);
  if (err || now.size != stamp.size) return false;
  auto [sha, herr] = Sha256OfFile(fs, path);
  return !herr && sha == stamp.sha256;
}

// True when the file at path is the recorded one: size and time, then the bytes.
bool IsRecordedFile(FileSystem& fs, const std::string& path, const FileStamp& stamp) {
  if (!stamp.known()) return false;
  auto [now, err] = StatStamp(fs, path);
  if (err || !SameSizeAndTime(now, stamp)) return false;
  auto [sha, herr] = Sha256OfFile(fs, path);
  return !herr && sha == stamp.sha256;
}

void Count(RecoveryReport& r, const Error& err, std::string_view what) {
  if (!err) return;
  ++r.errors;
  log::Warnf("journal recovery: %s: %v", what, err);
}

enum class Removal { kRemoved, kAbsent, kFailed };

// Removes a file the process made; a missing file is no error.
Removal RemoveOurs(FileSystem& fs, const std::string& path, RecoveryReport& r) {
  Error err = fs.Remove(path);
  if (!err) return Removal::kRemoved;
  if (IsNotExist(err)) return Removal::kAbsent;
  Count(r, err, "remove");
  return Removal::kFailed;
}

void RecoverSteps(FileSystem& fs, Journal& journal, RecoveryReport& r) {
  auto [steps, err] = journal.PendingSteps();
  Count(r, err, "pending steps");
  // Folders where a live process is writing a result: their temporary files
  // may be its own, in use.
  std::set<std::string> busyDirs;
  for (const Step& s : steps) {
    if (OtherLiveOwner(s.owner)) busyDirs.insert(filepath::Dir(s.path));
  }
  for (const Step& s : steps) {
    if (OtherLiveOwner(s.owner)) {
      ++r.left_to_owner;
      continue;
    }
    std::string outcome = "recovered";
    switch (s.kind) {
      case StepKind::kMoveInput:
        if (!Exists(fs, s.temp_path, &r)) {
          outcome = "input was back";
        } else if (Exists(fs, s.path, &r)) {
          // The step stays pending: the next start tries again, and says so again.
          ++r.inputs_left;
          log::Warnf("journal recovery: %s stays under its temporary name %s: %s is taken", s.path,
                     s.temp_path, s.path);
          continue;
        } else if (Error e = fs.Rename(s.temp_path, s.path)) {
          ++r.inputs_left;
          Count(r, e, "move input back");
          log::Warnf("journal recovery: %s stays under its temporary name %s", s.path, s.temp_path);
          continue;
        } else {
          ++r.inputs_returned;
          outcome = "input moved back";
        }
        break;
      case StepKind::kWriteResult: {
        if (!s.temp_path.empty() && RemoveOurs(fs, s.temp_path, r) == Removal::kRemoved) {
          ++r.temporaries_removed;
        }
        const std::string dir = filepath::Dir(s.path);
        if (busyDirs.contains(dir)) {
          outcome = "temporary file removed; the folder is in use by another process";
          break;
        }
        auto [entries, derr] = fs.ReadDir(dir);
        if (derr && !IsNotExist(derr)) Count(r, derr, "list " + dir);
        for (const DirEntry& e : entries) {
          if (IsTemporaryName(e.name) &&
              RemoveOurs(fs, filepath::Join(dir, e.name), r) == Removal::kRemoved) {
            ++r.temporaries_removed;
          }
        }
        outcome = "temporary files removed";
        break;
      }
      case StepKind::kDeleteOriginal:
        // The conversion is complete and the backup holds the original; deleting
        // the original is a user's decision that a crash has interrupted, so the
        // file stays and Restore or a new compression deals with it.
        outcome = Exists(fs, s.path, &r) ? "original left in place" : "original was deleted";
        break;
    }
    Count(r, journal.CloseStep(s.id, outcome), "close step");
  }
}

void RecoverReplacements(FileSystem& fs, Journal& journal, RecoveryReport& r) {
  auto [rows, err] =
      journal.ReplacementsIn({ReplacementState::kStarted, ReplacementState::kRestoring}, false);
  Count(r, err, "open replacements");
  for (const Replacement& row : rows) {
    if (OtherLiveOwner(row.owner)) {
      ++r.left_to_owner;
      continue;
    }
    const bool has_backup = HoldsBytes(fs, row.backup_path, row.original);
    if (row.state == ReplacementState::kStarted) {
      if (!has_backup) {
        // The backup never became whole, so the original was never touched; a
        // partial backup (if any) is a copy of ours.
        const Removal gone = RemoveOurs(fs, row.backup_path, r);
        if (gone == Removal::kRemoved) ++r.temporaries_removed;
        Count(r,
              journal.SetRecovered(row.id, ReplacementState::kFailed, row.result,
                                   "interrupted before its backup was complete"),
              "recover row");
        // A partial backup that cannot be removed stays named by the row, so
        // that the next start tries again.
        if (gone != Removal::kFailed) {
          Count(r, journal.MarkBackupReleased(row.id), "release backup");
        }
        continue;
      }
      ++r.interrupted;
      FileStamp result;  // unknown
      std::string note = "interrupted; backup kept";
      if (Exists(fs, row.result_path, &r) &&
          (row.result_path != row.image_path || !HoldsBytes(fs, row.image_path, row.original))) {
        auto [stamp, serr] = StampFile(fs, row.result_path);
        if (!serr) {
          result = stamp;
          note = "interrupted after its result was written; backup kept";
        }
      } else if (HoldsBytes(fs, row.image_path, row.original)) {
        note = "interrupted; the original is in place; backup kept";
      }
      Count(r, journal.SetRecovered(row.id, ReplacementState::kInterrupted, result, note),
            "recover row");
      continue;
    }
    // restoring
    if (HoldsBytes(fs, row.image_path, row.original)) {
      if (row.result_path != row.image_path && HoldsBytes(fs, row.result_path, row.result)) {
        RemoveOurs(fs, row.result_path, r);  // a failure is counted; the result stays
      }
      ++r.restores_finished;
      Count(r,
            journal.SetRecovered(row.id, ReplacementState::kRestored, row.result,
                                 "restore finished by recovery"),
            "recover row");
    } else {
      ++r.restores_undone;
      Count(r,
            journal.SetRecovered(row.id, ReplacementState::kCompleted, row.result,
                                 "restore interrupted; still compressed"),
            "recover row");
    }
  }
}

void DeleteReleasedBackups(FileSystem& fs, Journal& journal, RecoveryReport& r) {
  auto [rows, err] = journal.ReplacementsIn(
      {ReplacementState::kFailed, ReplacementState::kRestored, ReplacementState::kRemoved}, true);
  Count(r, err, "finished replacements");
  for (const Replacement& row : rows) {
    if (OtherLiveOwner(row.owner)) continue;  // its process deletes it itself
    auto [held, herr] = journal.BackupHeld(row.backup_path);
    if (herr) {
      Count(r, herr, "backup held");
      continue;
    }
    // Another row holds a file of the same name: it is that row's, not ours.
    if (!held) {
      const Removal gone = RemoveOurs(fs, row.backup_path, r);
      if (gone == Removal::kFailed) continue;  // the row keeps naming it: next start
      if (gone == Removal::kRemoved) ++r.backups_deleted;
    }
    Count(r, journal.MarkBackupReleased(row.id), "release backup");
  }
}

void ReconcileBackupFolder(FileSystem& fs, Journal& journal, RecoveryReport& r) {
  // A live process that is taking a backup begins its row, then writes the file
  // under a temporary name and gives it its name: while one is under way, a file
  // of the folder may not be in the journal yet, and a row's file may not be
  // there yet.
  auto backupUnderWay = [&] {
    auto [open, oerr] = journal.ReplacementsIn({ReplacementState::kStarted}, true);
    Count(r, oerr, "open replacements");
    bool live = false;
    for (const Replacement& row : open) live = live || OtherLiveOwner(row.owner);
    return live;
  };
  const bool underWayBefore = backupUnderWay();
  auto [held, err] = journal.HeldBackups();
  if (err) {
    Count(r, err, "held backups");
    return;
  }
  const std::string dir = journal.BackupDir();
  auto [entries, derr] = fs.ReadDir(dir);
  if (derr && !IsNotExist(derr)) Count(r, derr, "list " + dir);
  std::set<std::string> seen;
  std::vector<std::string> unknown;
  for (const DirEntry& e : entries) {
    const std::string path = filepath::Join(dir, e.name);
    if (IsTemporaryName(e.name)) {
      if (underWayBefore) continue;
      if (RemoveOurs(fs, path, r) == Removal::kRemoved) ++r.temporaries_removed;
      continue;
    }
    if (held.contains(path)) {
      seen.insert(path);
      continue;
    }
    if (e.type == FileType::kDirectory) continue;
    unknown.push_back(path);
  }
  // Files without a row are adopted, and rows whose file is gone released, only
  // when no other process was taking a backup at any moment of the look: what
  // such a process is writing is its own (the next start settles the rest).
  if (underWayBefore || backupUnderWay()) return;
  auto [heldNow, nerr] = journal.HeldBackups();
  if (nerr) {
    Count(r, nerr, "held backups");
    return;
  }
  for (const std::string& path : unknown) {
    if (heldNow.contains(path)) continue;  // a row of a process that has ended since took it
    auto [stamp, serr] = StampFile(fs, path);
    if (serr) {
      Count(r, serr, "stamp " + path);
      continue;
    }
    auto [id, aerr] = journal.Adopt(path, stamp);
    Count(r, aerr, "adopt");
    if (!aerr) ++r.backups_adopted;
  }
  for (const auto& [path, id] : held) {
    if (seen.contains(path) || !heldNow.contains(path) || Exists(fs, path, &r)) continue;
    ++r.backups_missing;
    log::Warnf(
        "journal recovery: the backup %s is missing; its replacement can no longer be undone",
        path);
    Count(r, journal.MarkBackupReleased(id), "release backup");
  }
}

std::string Plural(int n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

bool RecoveryReport::Nothing() const {
  return inputs_returned + inputs_left + temporaries_removed + interrupted + restores_finished +
             restores_undone + backups_deleted + backups_adopted + backups_missing + left_to_owner +
             errors ==
         0;
}

std::string RecoveryReport::Summary() const {
  if (Nothing()) return "nothing to recover";
  std::vector<std::string> parts;
  auto add = [&](int n, std::string_view one, std::string_view many) {
    if (n) parts.push_back(Plural(n, one, many));
  };
  add(inputs_returned, "input moved back to its name", "inputs moved back to their names");
  add(inputs_left, "input left under a temporary name", "inputs left under temporary names");
  add(temporaries_removed, "temporary file removed", "temporary files removed");
  add(interrupted, "unfinished replacement (backup kept)",
      "unfinished replacements (backups kept)");
  add(restores_finished, "restore finished", "restores finished");
  add(restores_undone, "restore rolled back", "restores rolled back");
  add(backups_deleted, "released backup deleted", "released backups deleted");
  add(backups_adopted, "unknown backup adopted", "unknown backups adopted");
  add(backups_missing, "backup missing", "backups missing");
  add(left_to_owner, "step left to the live process that owns it",
      "steps left to the live processes that own them");
  add(errors, "error", "errors");
  std::string s;
  for (const std::string& p : parts) s += (s.empty() ? "" : ", ") + p;
  return s;
}

RecoveryReport Recover(FileSystem& fs, Journal& journal) {
  RecoveryReport r;
  RecoverSteps(fs, journal, r);
  RecoverReplacements(fs, journal, r);
  DeleteReleasedBackups(fs, journal, r);
  ReconcileBackupFolder(fs, journal, r);
  log::Infof("journal: %s", r.Summary());
  return r;
}

Result<CacheUse> CacheUseOf(Journal& journal) {
  auto [use, err] = journal.BackupUse();
  if (err) return {{}, err};
  return {CacheUse{use.backups, use.bytes}, {}};
}

void LogCacheUse(Journal& journal) {
  auto [use, err] = CacheUseOf(journal);
  if (err) {
    log::Warnf("cache: %v", err);
    return;
  }
  log::Infof("cache: %v backups, %v bytes in %s", use.backups, use.bytes, journal.BackupDir());
}

PruneReport Prune(FileSystem& fs, Journal& journal, int days) {
  PruneReport p;
  if (days < 0) return p;
  const std::int64_t cutoff = journal.Now() - static_cast<std::int64_t>(days) * kSecondsPerDay;
  auto [rows, err] = journal.ReplacementsIn(
      {ReplacementState::kCompleted, ReplacementState::kInterrupted, ReplacementState::kFailed,
       ReplacementState::kRestored, ReplacementState::kRemoved},
      true);
  if (err) {
    ++p.errors;
    log::Warnf("prune: %v", err);
    return p;
  }
  for (const Replacement& row : rows) {
    if (row.started_at > cutoff) continue;
    const bool in_force =
        row.state == ReplacementState::kCompleted || row.state == ReplacementState::kInterrupted;
    if (in_force) {
      bool replaced;
      if (row.result.known()) {
        replaced = IsRecordedFile(fs, row.result_path, row.result);
      } else {
        // No result recorded: only a verified original in place frees the backup.
        replaced = !HoldsBytes(fs, row.image_path, row.original);
      }
      if (replaced) {
        ++p.kept_replaced;
        continue;
      }
    }
    auto [held_elsewhere, herr] = journal.BackupHeld(row.backup_path);
    // A finished row's file name may already belong to a newer replacement.
    bool remove = !(herr || (!in_force && held_elsewhere));
    if (herr) {
      ++p.errors;
      continue;
    }
    if (remove) {
      Error rerr = fs.Remove(row.backup_path);
      if (rerr && !IsNotExist(rerr)) {
        ++p.errors;
        log::Warnf("prune: %v", rerr);
        continue;
      }
      if (!rerr) {
        ++p.deleted;
        p.bytes += row.original.size;
      }
    }
    if (Error e = journal.MarkBackupReleased(row.id)) {
      ++p.errors;
      log::Warnf("prune: %v", e);
    }
  }
  log::Infof(
      "prune: %v backups deleted (%v bytes), %v kept because their originals are still replaced",
      p.deleted, p.bytes, p.kept_replaced);
  return p;
}

}  // namespace core::journal
