/*
 * Tests crash recovery of the replacement journal. Each test drives a journal through part of an
 * in-place compression, then closes and reopens it the way a restart would. It then runs Recover
 * or Prune and checks the files on disk, the journal rows and the counters of the returned report.
 * Every call in a test shares one temporary directory, one fault-injecting file system, a settable
 * clock and a captured log. A test can therefore make file operations fail, heal the file system
 * and restart again, with each restart finding whatever the previous steps left behind.
 */
#include "journal/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "testing/base/fault_file_system.h"
#include "testing/journal/other_process.h"
#include "testing/temp_dir.h"

namespace core::journal {
namespace {

using core::testing::ReadFileOrDie;
using core::testing::TempDir;
using ::testing::HasSubstr;

// Seconds in a day. Tests raise now_ by whole days to age rows past the day limit given to Prune.
constexpr std::int64_t kDay = 24 * 60 * 60;

class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() {
    // Every log line is appended to log_ so tests can search it for warnings and summaries. The
    // lambda captures this, which is why the destructor clears the writer.
    log::SetWriterForTest([this](const std::string& line) { log_ += line; });
    // The journal is open before any test body runs, so tests can call journal_ directly.
    Reopen();
  }
  ~RecoveryTest() override { log::SetWriterForTest(nullptr); }

  // A restart: the journal is closed and opened again from its file.
  void Reopen() {
    // The old journal is closed before the new one opens, so two instances never hold the file at
    // once.
    journal_.reset();
    // The clock lambda reads now_ at each call rather than a copy, so raising now_ later changes
    // the time every following journal call records.
    journal_ = Journal::Open(fs_, cache(), {.flush = false, .now = [this] { return now_; }});
    ASSERT_TRUE(journal_->OnDisk());
  }

  std::string cache() const { return dir_.Join("cache"); }
  std::string image(const std::string& name) const { return dir_.Join("images/" + name); }
  std::string backup(const std::string& name) const { return dir_.Join("cache/backup/" + name); }
  bool Exists(const std::string& path) const { return std::filesystem::exists(path); }

  // A failed stamp only records a non-fatal failure and still returns whatever stamp came back, so
  // the test goes on.
  FileStamp Stamp(const std::string& path) {
    auto [stamp, err] = StampFile(fs_, path);
    EXPECT_FALSE(err) << err.text();
    return stamp;
  }

  // The rows and files of an in-place compression of images/<name> up to the
  // given point, as the pipeline of journal.h writes them.
  enum class Until { kBackupHalfWritten, kInputMoved, kResultWriting, kResultInPlace, kCompleted };
  // Returns the replacement's row id and stops at `until`. kBackupHalfWritten leaves half a
  // backup. kInputMoved leaves the input under its temporary name with the kMoveInput step
  // pending. kResultWriting leaves a pending kWriteResult step and two temporaries. kResultInPlace
  // leaves the result in place with no pending step but an uncompleted row. kCompleted completes
  // the row.
  std::int64_t CompressInPlace(const std::string& name, const std::string& original,
                               const std::string& result, Until until,
                               const std::string& result_suffix = "") {
    // With an empty suffix the result path is the original's own path, so the result overwrites
    // it. With ".webp", for example, it goes beside it as a.png.webp.
    const std::string path = dir_.WriteFile("images/" + name, original);
    const std::string out = path + result_suffix;
    // The stamp is taken before anything changes. The options name the suffix, e.g.
    // format:".webp", or format:"" for an in-place result.
    auto [id, err] = journal_->BeginReplacement(
        {path, backup(name), out, Stamp(path), "format:\"" + result_suffix + "\""});
    EXPECT_FALSE(err) << err.text();
    if (until == Until::kBackupHalfWritten) {
      // Only the first half is written, e.g. 7 of the 14 bytes of "original bytes", so the backup
      // is shorter than its original.
      dir_.WriteFile("cache/backup/" + name, original.substr(0, original.size() / 2));
      return id;
    }
    dir_.WriteFile("cache/backup/" + name, original);
    // The second test looks the moved input up by this same name.
    const std::string tmp_in = dir_.Join("images/1b4e28ba-2fa1-41d2-883f-0016d3cca427.jpg");
    // The step is recorded before the rename, so a restart after the rename finds a pending
    // kMoveInput naming both the image path and tmp_in.
    auto [move, merr] = journal_->BeginStep(StepKind::kMoveInput, id, path, tmp_in);
    std::filesystem::rename(path, tmp_in);
    if (until == Until::kInputMoved) return id;
    // The input is back under its name before the step is closed, so from here on no pending step
    // names tmp_in.
    std::filesystem::rename(tmp_in, path);
    EXPECT_FALSE(journal_->EndStep(move));
    const std::string tmp_out = tmp_in + ".out";
    // The encoder's output is tmp_in's name plus ".out", written beside the input before the
    // kWriteResult step records it as out's temporary.
    dir_.WriteFile("images/" + std::filesystem::path(tmp_out).filename().string(), result);
    auto [write, werr] = journal_->BeginStep(StepKind::kWriteResult, id, out, tmp_out);
    if (until == Until::kResultWriting) {
      // A 3-byte partial copy under a ".core-tmp-" name is the second temporary the
      // half-written-result test expects recovery to remove.
      dir_.WriteFile("images/.core-tmp-0123456789abcdef", result.substr(0, 3));
      return id;
    }
    // The result takes out's place and tmp_out is removed before the step closes, so a stop here
    // leaves no temporary behind.
    dir_.WriteFile("images/" + name + result_suffix, result);
    std::filesystem::remove(tmp_out);
    EXPECT_FALSE(journal_->EndStep(write));
    if (until == Until::kResultInPlace) return id;
    // Completion records the stamp of the result as it now stands at out.
    EXPECT_FALSE(journal_->CompleteReplacement(id, Stamp(out)));
    return id;
  }

  // A missing row yields a default Replacement, so field checks on it fail instead of crashing.
  Replacement Row(std::int64_t id) {
    auto [row, err] = journal_->GetReplacement(id);
    EXPECT_FALSE(err) << err.text();
    return row.value_or(Replacement{});
  }

  // A restart followed by one recovery pass on the fresh journal.
  RecoveryReport RestartAndRecover() {
    Reopen();
    return Recover(fs_, *journal_);
  }

  // Members are destroyed in reverse order, so journal_ closes before fs_ and the temporary
  // directory go away.
  TempDir dir_;
  // The journal and recovery do their file operations through fs_, so FailAlways and Heal reach
  // them. The test's own std::filesystem calls bypass it.
  FaultInjectingFileSystem fs_{RealFileSystem()};
  // A fixed clock value. Only the whole days added to it matter to the tests.
  std::int64_t now_ = 1'800'000'000;
  std::string log_;
  std::unique_ptr<Journal> journal_;
};

TEST_F(RecoveryTest, InputUnderItsTemporaryNameGoesBack) {
  const std::string original(5000, 'o');
  const std::int64_t id = CompressInPlace("a.jpg", original, "small", Until::kInputMoved);
  RecoveryReport r = RestartAndRecover();
  EXPECT_EQ(r.inputs_returned, 1);
  EXPECT_EQ(ReadFileOrDie(image("a.jpg")), original);
  // The first entry of images/ must be a.jpg, which holds only if nothing is left under the
  // temporary name.
  EXPECT_EQ(std::filesystem::directory_iterator(dir_.Join("images"))->path(), image("a.jpg"));
  // The replacement never completed: its backup stays and the row says so.
  EXPECT_EQ(Row(id).state, ReplacementState::kInterrupted);
  EXPECT_THAT(Row(id).note, HasSubstr("original is in place"));
  EXPECT_EQ(ReadFileOrDie(backup("a.jpg")), original);
  EXPECT_THAT(log_, HasSubstr("1 input moved back to its name"));
  // No step stays pending, so a second restart finds nothing to do.
  EXPECT_TRUE(journal_->PendingSteps().value.empty());
  EXPECT_TRUE(RestartAndRecover().Nothing());
}

TEST_F(RecoveryTest, InputStaysWhenItsNameIsTakenAndIsRetriedLater) {
  CompressInPlace("a.jpg", "original", "small", Until::kInputMoved);
  const std::string tmp = dir_.Join("images/1b4e28ba-2fa1-41d2-883f-0016d3cca427.jpg");
  // The user's new a.jpg takes the name, so putting the original back would overwrite it. Recovery
  // must leave the input under tmp and warn with that path.
  dir_.WriteFile("images/a.jpg", "a new file the user made");
  RecoveryReport r = RestartAndRecover();
  EXPECT_EQ(r.inputs_left, 1);
  EXPECT_EQ(ReadFileOrDie(tmp), "original");
  EXPECT_EQ(ReadFileOrDie(image("a.jpg")), "a new file the user made");
  EXPECT_THAT(log_, HasSubstr("WARN"));
  EXPECT_THAT(log_, HasSubstr(tmp));
  // The user moves their file away; the next start puts the original back.
  std::filesystem::rename(image("a.jpg"), image("mine.jpg"));
  // The step kept pending is retried at this restart and now succeeds because the name is free.
  EXPECT_EQ(RestartAndRecover().inputs_returned, 1);
  EXPECT_EQ(ReadFileOrDie(image("a.jpg")), "original");
}

TEST_F(RecoveryTest, FailedRenameBackKeepsTheStepForTheNextStart) {
  CompressInPlace("a.jpg", "original", "small", Until::kInputMoved);
  // Every rename fails with EACCES, so the input cannot go back. The step stays pending and the
  // failure counts as an error.
  fs_.FailAlways(FsOp::kRename, EACCES);
  RecoveryReport r = RestartAndRecover();
  EXPECT_EQ(r.inputs_left, 1);
  EXPECT_GE(r.errors, 1);
  fs_.Heal();
  EXPECT_EQ(RestartAndRecover().inputs_returned, 1);
  EXPECT_EQ(ReadFileOrDie(image("a.jpg")), "original");
}

TEST_F(RecoveryTest, HalfWrittenResultFilesAreRemovedAndUserFilesKept) {
  const std::int64_t id = CompressInPlace("a.jpg", "original!", "res", Until::kResultWriting);
  // This file also ends in ".out", but no step names it, so recovery must keep it.
  dir_.WriteFile("images/holiday.jpg.out", "the user's own file");
  RecoveryReport r = RestartAndRecover();
  // Two temporaries are removed, yet the user's file with the same ".out" ending survives.
  EXPECT_EQ(r.temporaries_removed, 2);  // the encoder's ".out" and the copy's ".core-tmp-"
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Join("images"))) {
    left.push_back(e.path().filename());
  }
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("a.jpg", "holiday.jpg.out"));
  EXPECT_EQ(ReadFileOrDie(image("a.jpg")), "original!");
  EXPECT_EQ(Row(id).state, ReplacementState::kInterrupted);
  EXPECT_TRUE(Exists(backup("a.jpg")));
}

// The result took the original's place but the row was not completed: the backup
// is kept, and the image can still be undone after the restart.
TEST_F(RecoveryTest, UncompletedResultInPlaceStaysUndoable) {
  // The result "res" is in place but the row was never completed.
  const std::int64_t id = CompressInPlace("a.jpg", "original bytes", "res", Until::kResultInPlace);
  RecoveryReport r = RestartAndRecover();
  EXPECT_EQ(r.interrupted, 1);
  Replacement row = Row(id);
  EXPECT_EQ(row.state, ReplacementState::kInterrupted);
  // Recovery records the result now at the image path: "res" is 3 bytes.
  EXPECT_EQ(row.result.size, 3);
  auto [undo, err] = journal_->FindUndo(fs_, image("a.jpg"));
  ASSERT_TRUE(undo.has_value());
  EXPECT_EQ(undo->id, id);
  EXPECT_EQ(ReadFileOrDie(undo->backup_path), "original bytes");
}

TEST_F(RecoveryTest, HalfWrittenBackupMeansTheOriginalWasNeverTouched) {
  // The backup is half written and the input was never moved, so the original is intact.
  const std::int64_t id = CompressInPlace("a.jpg", "original bytes", "", Until::kBackupHalfWritten);
  RecoveryReport r = RestartAndRecover();
  EXPECT_EQ(Row(id).state, ReplacementState::kFailed);
  // The partial backup is released and deleted, not adopted as an unknown backup.
  EXPECT_TRUE(Row(id).backup_released);
  EXPECT_FALSE(Exists(backup("a.jpg")));
  EXPECT_EQ(ReadFileOrDie(image("a.jpg")), "original bytes");
  EXPECT_EQ(r.backups_adopted, 0);
}

TEST_F(RecoveryTest, WebpConversionWhoseOriginalWasNotYetDeleted) {
  const std::int64_t id =
      CompressInPlace("a.png", "png original", "webp", Until::kCompleted, ".webp");
  // A delete of the original is begun but never ended. Recovery must drop the step without
  // deleting a.png.
  auto [step, err] = journal_->BeginStep(StepKind::kDeleteOriginal, id, image("a.png"), "");
  ASSERT_FALSE(err);
  RestartAndRecover();
  EXPECT_EQ(ReadFileOrDie(image("a.png")), "png original");  // a user's file stays
  EXPECT_TRUE(journal_->PendingSteps().value.empty());
  EXPECT_EQ(Row(id).state, ReplacementState::kCompleted);
  // Undo is found by the result's path, a.png.webp.
  EXPECT_EQ(journal_->FindUndo(fs_, image("a.png.webp")).value->id, id);
}

TEST_F(RecoveryTest, InterruptedRestoreIsFinishedOrRolledBack) {
  // Restore of a WebP conversion whose original copy was back: finished.
  const std::int64_t done =
      CompressInPlace("a.png", "png original", "webp", Until::kCompleted, ".webp");
  // a.png is removed before the restore begins and written back after. At the restart the original
  // is under its name while a.png.webp and the backup still exist, so the restore is finished.
  std::filesystem::remove(image("a.png"));
  ASSERT_FALSE(journal_->BeginRestore(done));
  dir_.WriteFile("images/a.png", "png original");
  // Restore that died before the copy: still compressed.
  const std::int64_t undone = CompressInPlace("b.jpg", "jpg original", "jpg", Until::kCompleted);
  // This restore began but no copy was made, so recovery rolls the row back to completed and keeps
  // its backup.
  ASSERT_FALSE(journal_->BeginRestore(undone));

  RecoveryReport r = RestartAndRecover();
  EXPECT_EQ(r.restores_finished, 1);
  EXPECT_EQ(r.restores_undone, 1);
  EXPECT_EQ(Row(done).state, ReplacementState::kRestored);
  EXPECT_FALSE(Exists(image("a.png.webp")));
  EXPECT_FALSE(Exists(backup("a.png")));
  EXPECT_EQ(Row(undone).state, ReplacementState::kCompleted);
  EXPECT_EQ(ReadFileOrDie(backup("b.jpg")), "jpg original");
  EXPECT_EQ(journal_->FindUndo(fs_, image("b.jpg")).value->id, undone);
}

TEST_F(RecoveryTest, BackupFolderAndJournalAgreeAfterRecovery) {
  // Released rows whose backups were not yet deleted.
  const std::int64_t restored = CompressInPlace("a.jpg", "original a", "ra", Until::kCompleted);
  // Restored and released, but its backup file is still on disk.
  ASSERT_FALSE(journal_->BeginRestore(restored));
  ASSERT_FALSE(journal_->FinishRestore(restored));
  const std::int64_t removed = CompressInPlace("b.jpg", "original b", "rb", Until::kCompleted);
  ASSERT_FALSE(journal_->MarkRemoved(removed));
  // A live backup, a stray half-written copy, a backup no row knows, a row
  // whose backup is gone.
  const std::int64_t live = CompressInPlace("c.jpg", "original c", "rc", Until::kCompleted);
  // A stray ".core-tmp-" copy in the backup folder; it is the one temporary removed.
  dir_.WriteFile("cache/backup/.core-tmp-00000000000000aa", "half");
  // A backup file that no row names; recovery adopts it.
  dir_.WriteFile("cache/backup/L3Avb2xkLmpwZw==", "from before the journal");
  const std::int64_t lost = CompressInPlace("d.jpg", "original d", "rd", Until::kCompleted);
  // The row for d.jpg still holds a backup that no longer exists, so it is counted missing and
  // released.
  std::filesystem::remove(backup("d.jpg"));

  RecoveryReport r = RestartAndRecover();
  // The two deleted backups are those of the restored and the removed rows.
  EXPECT_EQ(r.backups_deleted, 2);
  EXPECT_EQ(r.backups_adopted, 1);
  EXPECT_EQ(r.backups_missing, 1);
  EXPECT_EQ(r.temporaries_removed, 1);
  EXPECT_EQ(r.errors, 0);
  EXPECT_TRUE(Row(restored).backup_released);
  EXPECT_TRUE(Row(removed).backup_released);
  EXPECT_TRUE(Row(lost).backup_released);
  EXPECT_FALSE(Row(live).backup_released);

  auto [held, err] = journal_->HeldBackups();
  std::set<std::string> held_paths, files;
  for (const auto& [path, id] : held) held_paths.insert(path);
  for (const auto& e : std::filesystem::directory_iterator(dir_.Join("cache/backup"))) {
    files.insert(e.path());
  }
  // After recovery the paths the journal holds and the files in cache/backup are the same set,
  // with no extra on either side.
  EXPECT_EQ(held_paths, files);
  EXPECT_EQ(ReadFileOrDie(backup("L3Avb2xkLmpwZw==")), "from before the journal");
  auto [use, uerr] = CacheUseOf(*journal_);
  EXPECT_EQ(use.backups, 2);
  // Only the live c.jpg backup ("original c", 10 bytes) and the adopted file (23 bytes) remain,
  // giving 33.
  EXPECT_EQ(use.bytes, 10 + 23);
  LogCacheUse(*journal_);
  EXPECT_THAT(log_, HasSubstr("2 backups, 33 bytes"));
}

// A released backup that cannot be deleted stays named by its row (not adopted
// as an unknown backup) and goes at the next start.
TEST_F(RecoveryTest, BackupThatCannotBeDeletedIsTriedAgainNextStart) {
  const std::int64_t id = CompressInPlace("a.jpg", "original a", "ra", Until::kCompleted);
  ASSERT_FALSE(journal_->BeginRestore(id));
  ASSERT_FALSE(journal_->FinishRestore(id));
  // The backup's removal fails with EACCES, so the released row must keep naming its file.
  fs_.FailAlways(FsOp::kRemove, EACCES, "backup");
  RecoveryReport r = RestartAndRecover();
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(r.backups_adopted, 0);
  EXPECT_FALSE(Row(id).backup_released);
  EXPECT_TRUE(Exists(backup("a.jpg")));
  fs_.Heal();
  // After healing, the next start deletes the file and only then marks the row released.
  r = RestartAndRecover();
  EXPECT_EQ(r.backups_deleted, 1);
  EXPECT_TRUE(Row(id).backup_released);
  EXPECT_FALSE(Exists(backup("a.jpg")));
}

// A restored row's backup name was taken again by a newer compression before
// the old file's deletion was recorded: recovery must not delete the new one.
TEST_F(RecoveryTest, BackupOfANewerReplacementIsNotDeletedForAnOldRow) {
  const std::int64_t old_id = CompressInPlace("a.jpg", "first original", "r1", Until::kCompleted);
  ASSERT_FALSE(journal_->BeginRestore(old_id));
  ASSERT_FALSE(journal_->FinishRestore(old_id));
  // The newer compression writes the same backup path, so the file now belongs to new_id and the
  // old row's pending deletion must leave it.
  const std::int64_t new_id = CompressInPlace("a.jpg", "second original", "r2", Until::kCompleted);
  RecoveryReport r = RestartAndRecover();
  EXPECT_EQ(r.backups_deleted, 0);
  EXPECT_EQ(ReadFileOrDie(backup("a.jpg")), "second original");
  EXPECT_EQ(journal_->FindUndo(fs_, image("a.jpg")).value->id, new_id);
}

TEST_F(RecoveryTest, PruneNeverDeletesABackupWhoseOriginalIsStillReplaced) {
  const std::int64_t in_force = CompressInPlace("a.jpg", "original a", "ra", Until::kCompleted);
  const std::int64_t edited = CompressInPlace("b.jpg", "original b", "rb", Until::kCompleted);
  dir_.WriteFile("images/b.jpg", "the user edited the result");
  const std::int64_t deleted = CompressInPlace("c.jpg", "original c", "rc", Until::kCompleted);
  std::filesystem::remove(image("c.jpg"));
  dir_.WriteFile("cache/backup/orphan", "from before the journal");
  Recover(fs_, *journal_);  // adopts the orphan
  // Ten days pass, so the rows for a, b and c are older than the 7-day limit, while d.jpg is made
  // afterwards and stays young.
  now_ += 10 * kDay;
  const std::int64_t young = CompressInPlace("d.jpg", "original d", "rd", Until::kCompleted);
  // d.jpg is edited too, but its row is younger than the limit, so Prune keeps it this time.
  dir_.WriteFile("images/d.jpg", "edited too");

  PruneReport p = Prune(fs_, *journal_, 7);
  EXPECT_EQ(p.deleted, 2);
  // The pruned backups are "original b" and "original c", 10 bytes each.
  EXPECT_EQ(p.bytes, 20);
  // a.jpg's result is unchanged, so its original is still replaced and its backup is kept.
  EXPECT_EQ(p.kept_replaced, 1);
  EXPECT_TRUE(Exists(backup("a.jpg")));
  EXPECT_FALSE(Row(in_force).backup_released);
  EXPECT_FALSE(Exists(backup("b.jpg")));
  EXPECT_TRUE(Row(edited).backup_released);
  EXPECT_FALSE(Exists(backup("c.jpg")));
  EXPECT_TRUE(Row(deleted).backup_released);
  EXPECT_TRUE(Exists(backup("d.jpg")));  // younger than 7 days
  EXPECT_FALSE(Row(young).backup_released);
  EXPECT_TRUE(Exists(backup("orphan")));
  // A failing removal keeps the row holding its file.
  fs_.FailAlways(FsOp::kRemove, EACCES);
  now_ += 10 * kDay;
  PruneReport q = Prune(fs_, *journal_, 7);
  EXPECT_EQ(q.errors, 1);
  EXPECT_FALSE(Row(young).backup_released);
  EXPECT_TRUE(Exists(backup("d.jpg")));
}

// A replacement that another process is running, seen by a process that starts
// meanwhile: its row, its steps and its temporary files are left alone; once
// that process is gone (killed), they are recovered as after any crash.
TEST_F(RecoveryTest, ReplacementOfALiveProcessIsLeftAloneUntilItIsGone) {
  const std::string path = dir_.WriteFile("images/a.jpg", "original bytes");
  const FileStamp stamp = Stamp(path);
  const std::string tmp = dir_.Join("images/.core-tmp-0123456789abcdef");
  std::int64_t id = 0;
  {
    OtherProcess child([&] {
      // The child opens its own journal on the real file system, so fs_ faults do not reach it.
      auto j = Journal::Open(RealFileSystem(), cache(), {.flush = false});
      auto [rid, err] = j->BeginReplacement({path, backup("a.jpg"), path, stamp, ""});
      // _exit leaves the child at once without running handlers or destructors inherited from the
      // test process.
      if (err) ::_exit(3);
      dir_.WriteFile("cache/backup/a.jpg", "original bytes");
      dir_.WriteFile("cache/backup/.core-tmp-fedcba9876543210", "orig");
      if (j->BeginStep(StepKind::kWriteResult, rid, path, "").err) ::_exit(3);
      dir_.WriteFile("images/.core-tmp-0123456789abcdef", "res");
    });
    // The child's row, step and files must exist before the parent recovers.
    ASSERT_TRUE(child.ready);
    // The restart happens while the child lives, so its work is left to it: nothing is interrupted
    // and no temporary is removed.
    RecoveryReport live = RestartAndRecover();
    EXPECT_EQ(live.left_to_owner, 2) << live.Summary();
    EXPECT_EQ(live.interrupted, 0);
    EXPECT_EQ(live.temporaries_removed, 0);
    EXPECT_TRUE(Exists(tmp));
    EXPECT_TRUE(Exists(backup(".core-tmp-fedcba9876543210")));
    auto [rows, err] = journal_->ReplacementsIn({ReplacementState::kStarted}, false);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(rows.size(), 1u);
    id = rows[0].id;
    // The row names the child as its owner, which is how recovery tells it apart from a crashed
    // run.
    EXPECT_EQ(rows[0].owner.pid, child.pid());
  }
  // The scope has ended and the child is gone, so its row is interrupted and its two ".core-tmp-"
  // files are removed, as after a crash.
  RecoveryReport gone = RestartAndRecover();
  EXPECT_EQ(gone.left_to_owner, 0) << gone.Summary();
  EXPECT_EQ(gone.interrupted, 1);
  EXPECT_EQ(gone.temporaries_removed, 2);
  EXPECT_FALSE(Exists(tmp));
  EXPECT_EQ(Row(id).state, ReplacementState::kInterrupted);
  EXPECT_EQ(ReadFileOrDie(path), "original bytes");
}

}  // namespace
}  // namespace core::journal
