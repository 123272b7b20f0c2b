/*
 * Tests the journal against real SQLite files in temporary folders: opening and schema, damaged
 * journals moved aside, the fallback to memory, FindUndo's matching, backup names, output rows,
 * durability when a writer is killed, concurrent writers, claims across processes and migration of
 * a first-version journal. The JournalTest fixture fixes the clock at 1,800,000,000 seconds and
 * builds completed replacements the way the pipeline leaves them, writing the image and backup
 * files itself around the journal calls. Several tests open a second connection or a second
 * process on the same journal file to see what actually reached the disk.
 */
#include "journal/journal.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/log.h"
#include "journal/schema.h"
#include "testing/base/fault_file_system.h"
#include "testing/journal/other_process.h"
#include "testing/temp_dir.h"

namespace core::journal {
namespace {

using core::testing::ReadFileOrDie;
using core::testing::TempDir;
using ::testing::HasSubstr;

// Captures log lines for the life of the object.
class LogCapture {
 public:
  // The writer appends under mu_, so Text() never reads lines_ while a line is being added to it.
  LogCapture() {
    log::SetWriterForTest([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_ += line;
    });
  }
  // The writer captures `this`, so it must be removed before the object dies; otherwise a later
  // log line would write into freed memory.
  ~LogCapture() { log::SetWriterForTest(nullptr); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::string lines_;
};

// Sets both the access and the modification time to `ns`, for example 1'700'000'000'123'000'000
// splits into tv_sec 1'700'000'000 and tv_nsec 123'000'000. The ASSERT only returns from this
// helper, not from the calling test.
void SetMtime(const std::string& path, std::int64_t ns) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// rfind(prefix, 0) == 0 is a starts-with test; the full paths are returned, not just the names.
std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.rfind(prefix, 0) == 0) out.push_back(e.path());
  }
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  std::unique_ptr<Journal> OpenJournal(JournalOptions options = {}) {
    // A fixed clock makes the damaged file's time suffix predictable; a clock the caller passes is
    // kept.
    if (!options.now) options.now = [] { return std::int64_t{1'800'000'000}; };
    return Journal::Open(fs_, dir_.path(), std::move(options));
  }
  std::string JournalPath() const { return dir_.Join("journal.db"); }

  // Puts a file with bytes at name and returns its path and stamp.
  std::pair<std::string, FileStamp> File(const std::string& name, const std::string& bytes) {
    std::string path = dir_.WriteFile(name, bytes);
    // The stamp is taken after the write, so it matches the bytes and time now on disk; an error
    // is only reported, leaving a default stamp.
    auto [stamp, err] = StampFile(fs_, path);
    EXPECT_FALSE(err) << err.text();
    return {path, stamp};
  }

  // A completed replacement of images/<name> whose backup holds `original` and
  // whose result is `result`, as the pipeline leaves it.
  std::int64_t CompletedReplacement(Journal& j, const std::string& name,
                                    const std::string& original, const std::string& result) {
    auto [image, orig_stamp] = File("images/" + name, original);
    std::string backup = dir_.Join("backup/" + name + ".b");
    // The row is begun before the backup file exists, the same order as the contract's steps 3 and
    // 4; result path equals image path, so this is a replacement in place under the same name.
    auto [id, err] = j.BeginReplacement({image, backup, image, orig_stamp, "format:\"\""});
    EXPECT_FALSE(err) << err.text();
    dir_.WriteFile("backup/" + name + ".b", original);
    // Writing the result over the image gives a new stamp, recorded as the result, so FindUndo on
    // the image path matches this row.
    auto [path, res_stamp] = File("images/" + name, result);
    EXPECT_FALSE(j.CompleteReplacement(id, res_stamp));
    return id;
  }

  TempDir dir_;
  FileSystem& fs_ = RealFileSystem();
};

TEST_F(JournalTest, NewJournalHasCurrentSchemaInWalMode) {
  auto j = OpenJournal();
  ASSERT_TRUE(j->OnDisk());
  EXPECT_TRUE(j->MovedAside().empty());
  // Closing the journal first, so the second connection below reads what was committed to the
  // file.
  j.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(JournalPath().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), kSchemaVersion);
  sqlite3_finalize(stmt);
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(JournalTest, RowsSurviveReopening) {
  std::int64_t id;
  {
    auto j = OpenJournal();
    id = CompletedReplacement(*j, "a.jpg", "original bytes", "result");
  }
  auto j = OpenJournal();
  auto [row, err] = j->GetReplacement(id);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, ReplacementState::kCompleted);
  // "original bytes" is 14 bytes and "result" 6; the SHA-256 comes back as 64 hex characters.
  EXPECT_EQ(row->original.size, 14);
  EXPECT_EQ(row->result.size, 6);
  EXPECT_EQ(row->options, "format:\"\"");
  EXPECT_EQ(row->result.sha256.size(), 64u);
}

// Each kind of damage: the file is moved aside byte for byte, one ERROR line
// names both paths, and a working journal starts in its place.
TEST_F(JournalTest, DamagedJournalIsMovedAsideAndANewOneStarts) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
  };
  const Case cases[] = {
      {"truncated",
       [](const std::string& path) {
         // Cuts the file to a little over half its size, so it still starts like a database but
         // its later pages are gone.
         std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2 + 100);
       }},
      {"random bytes",
       [](const std::string& path) {
         // A fixed seed makes the junk the same on every run.
         std::mt19937 rng(7);
         std::string junk(8192, '\0');
         for (char& c : junk) c = static_cast<char>(rng());
         std::ofstream(path, std::ios::binary | std::ios::trunc) << junk;
       }},
      {"newer schema",
       [](const std::string& path) {
         sqlite3* db = nullptr;
         sqlite3_open(path.c_str(), &db);
         // A version number above the one this build writes; the test expects Open to treat the
         // file as written by a newer schema.
         sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto j = Journal::Open(fs_, dir.path());
      // Enough rows for several pages, so that truncation cuts into the tables.
      for (int i = 0; i < 300; ++i) {
        auto [id, err] = j->RecordOutput({0,
                                          "/src/" + std::to_string(i),
                                          "/out/" + std::to_string(i),
                                          {1, 2, "x"},
                                          {3, 4, "y"}});
        ASSERT_FALSE(err) << err.text();
      }
    }
    const std::string path = dir.Join("journal.db");
    c.damage(path);
    // Read before Open, so the comparison proves the moved-aside file is the damaged file
    // unchanged.
    const std::string damaged_bytes = ReadFileOrDie(path);

    LogCapture log;
    auto j = Journal::Open(fs_, dir.path(), {.now = [] { return std::int64_t{1'800'000'000}; }});
    ASSERT_TRUE(j->OnDisk());
    // The fixed clock of 1,800,000,000 seconds, written as UTC time, gives this suffix.
    EXPECT_EQ(j->MovedAside(), path + ".damaged-20270115T080000Z");
    EXPECT_EQ(ReadFileOrDie(j->MovedAside()), damaged_bytes);
    EXPECT_THAT(log.Text(), HasSubstr("ERROR"));
    EXPECT_THAT(log.Text(), HasSubstr(j->MovedAside()));
    // The new journal starts empty: rows of the damaged one are not found, and writing works.
    auto [found, ferr] = j->FindOutput("/out/1");
    EXPECT_FALSE(ferr);
    EXPECT_FALSE(found.has_value());
    auto [id, err] = j->RecordOutput({0, "/s", "/o", {1, 2, "x"}, {3, 4, "y"}});
    EXPECT_FALSE(err) << err.text();
  }
}

TEST_F(JournalTest, SecondDamageInTheSameSecondKeepsTheFirst) {
  for (int i = 0; i < 2; ++i) {
    // The clock is fixed, so both damaged journals are moved aside within the same second; both
    // must survive under distinct names.
    std::ofstream(JournalPath(), std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
    auto j = OpenJournal();
    ASSERT_TRUE(j->OnDisk());
  }
  EXPECT_EQ(FilesStartingWith(dir_.path(), "journal.db.damaged-").size(), 2u);
}

TEST_F(JournalTest, UnwritableCacheFallsBackToMemory) {
  FaultInjectingFileSystem faulty(fs_);
  // Every mkdir fails with EACCES, so the cache folder under "not/there" can never be made and
  // Open must fall back to memory.
  faulty.FailAlways(FsOp::kMkdir, EACCES);
  LogCapture log;
  auto j = Journal::Open(faulty, dir_.Join("not/there"));
  EXPECT_FALSE(j->OnDisk());
  EXPECT_THAT(log.Text(), HasSubstr("in memory"));
  // The journal in memory still accepts rows for this run.
  auto [id, err] = j->BeginReplacement({"/p/a.jpg", "/c/backup/a", "/p/a.jpg", {1, 2, "s"}, ""});
  EXPECT_FALSE(err) << err.text();
}

TEST_F(JournalTest, FindUndoMatchesOnlyTheRecordedResult) {
  auto j = OpenJournal();
  // "the original picture" is 20 bytes and "result!" 7, the sizes checked below.
  const std::int64_t id = CompletedReplacement(*j, "a.jpg", "the original picture", "result!");
  const std::string image = dir_.Join("images/a.jpg");
  auto [row, err] = j->FindUndo(fs_, image);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->id, id);
  EXPECT_EQ(row->original.size, 20);
  EXPECT_EQ(row->result.size, 7);
  EXPECT_EQ(row->backup_path, dir_.Join("backup/a.jpg.b"));

  // The result's stamp before the edits, so each edit can keep or shift its modification time.
  auto [stamp, serr] = StatStamp(fs_, image);
  ASSERT_FALSE(serr);
  struct Edit {
    const char* name;
    std::string bytes;
    bool keep_time;
  };
  const Edit edits[] = {
      {"same size and time, other bytes", "RESULT!", true},
      {"other size", "a longer edited result", true},
      {"same bytes, other time", "result!", false},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    dir_.WriteFile("images/a.jpg", e.bytes);
    SetMtime(image, e.keep_time ? stamp.mtime_ns : stamp.mtime_ns + 1'000'000'000);
    auto [none, nerr] = j->FindUndo(fs_, image);
    EXPECT_FALSE(nerr);
    EXPECT_FALSE(none.has_value());
  }
  // Back to the recorded bytes and time: found again; without its backup: not.
  dir_.WriteFile("images/a.jpg", "result!");
  SetMtime(image, stamp.mtime_ns);
  EXPECT_TRUE(j->FindUndo(fs_, image).value.has_value());
  // With its backup gone the row cannot undo anything, so FindUndo skips it even though the file
  // matches.
  std::filesystem::remove(dir_.Join("backup/a.jpg.b"));
  EXPECT_FALSE(j->FindUndo(fs_, image).value.has_value());
  // A path with no file is not an error.
  auto [missing, merr] = j->FindUndo(fs_, dir_.Join("images/none.jpg"));
  EXPECT_FALSE(merr);
  EXPECT_FALSE(missing.has_value());
}

TEST_F(JournalTest, RestoredReplacementIsNoLongerUndoable) {
  auto j = OpenJournal();
  const std::int64_t id = CompletedReplacement(*j, "a.jpg", "original", "res");
  // An Error converts to true only on failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(j->BeginRestore(id));
  // A row in the restoring state is not offered as an undo.
  EXPECT_FALSE(j->FindUndo(fs_, dir_.Join("images/a.jpg")).value.has_value());
  ASSERT_FALSE(j->FinishRestore(id));
  ASSERT_FALSE(j->MarkBackupReleased(id));
  EXPECT_EQ(j->GetReplacement(id).value->state, ReplacementState::kRestored);
  // A restore cannot finish twice, nor a replacement complete after it.
  EXPECT_TRUE(j->FinishRestore(id));
  EXPECT_TRUE(j->CompleteReplacement(id, {1, 1, "x"}));
}

// A backup that protects an original is never handed out again; once released,
// its name is free.
TEST_F(JournalTest, BackupNamesAreNeverSharedWhileHeld) {
  auto j = OpenJournal();
  const std::string backup = dir_.Join("backup/a.jpg.b");
  const std::int64_t id = CompletedReplacement(*j, "a.jpg", "original", "res");
  // The name is held by the completed row, so the smallest free suffix, .2, is offered.
  EXPECT_EQ(j->FreeBackupPath(backup).value, backup + ".2");
  auto [refused, rerr] = j->BeginReplacement({"/p/a.jpg", backup, "/p/a.jpg", {1, 2, "s"}, ""});
  EXPECT_TRUE(rerr);
  auto [id2, err2] = j->BeginReplacement({"/p/a.jpg", backup + ".2", "/p/a.jpg", {1, 2, "s"}, ""});
  ASSERT_FALSE(err2) << err2.text();
  // Both backup and backup + ".2" are held now, so the next free name is backup + ".3".
  EXPECT_EQ(j->FreeBackupPath(backup).value, backup + ".3");
  ASSERT_FALSE(j->BeginRestore(id));
  ASSERT_FALSE(j->FinishRestore(id));
  EXPECT_EQ(j->FreeBackupPath(backup).value, backup);
  auto [use, uerr] = j->BackupUse();
  ASSERT_FALSE(uerr);
  EXPECT_EQ(use.backups, 1);  // only the started one still holds its file
  // The remaining holder is the started row, whose original stamp has size 1.
  EXPECT_EQ(use.bytes, 1);
}

TEST_F(JournalTest, OutputsAreFoundByResultPath) {
  auto j = OpenJournal();
  // The fields in order: id (assigned by the journal), source, result, source stamp, result stamp,
  // options.
  auto [id, err] = j->RecordOutput({0, "/p/a.png", "/out/a.png", {10, 1, "s"}, {5, 2, "r"}, "o"});
  ASSERT_FALSE(err) << err.text();
  auto [found, ferr] = j->FindOutput("/out/a.png");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->source_path, "/p/a.png");
  EXPECT_EQ(found->result.size, 5);
  ASSERT_FALSE(j->MarkOutputGone(id, OutputState::kRestored));
  // FindOutput returns only rows still in the written state, so a row marked restored is no longer
  // found.
  EXPECT_FALSE(j->FindOutput("/out/a.png").value.has_value());
}

// A process killed before any write of one in-place compression's rows has
// kept every row written before it, and the journal opens undamaged.
TEST_F(JournalTest, KilledWriterKeepsEveryEarlierRow) {
  struct Case {
    // The writes, counted by before_write, are, in order: BeginReplacement, BeginStep of the move,
    // EndStep, BeginStep of the write, EndStep, CompleteReplacement. Killing at write 3 or 5
    // leaves one step begun and never ended.
    int kill_at;  // the write that never happens (7: none)
    int replacements;
    int pending_steps;
    bool completed;
  } const cases[] = {
      {1, 0, 0, false}, {2, 1, 0, false}, {3, 1, 1, false}, {4, 1, 0, false},
      {5, 1, 1, false}, {6, 1, 0, false}, {7, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kill_at);
    TempDir dir;
    // The kill must end only the child; the parent then reopens the same file as a restarted
    // process would.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int writes = 0;
      auto j = Journal::Open(RealFileSystem(), dir.path(), {.before_write = [&](std::string_view) {
                               if (++writes == c.kill_at) ::kill(::getpid(), SIGKILL);
                             }});
      auto [id, e1] = j->BeginReplacement({"/p/a.jpg", "/c/b", "/p/a.jpg", {9, 1, "o"}, ""});
      auto [move, e2] = j->BeginStep(StepKind::kMoveInput, id, "/p/a.jpg", "/p/x.jpg");
      Error e3 = j->EndStep(move);
      auto [write, e4] = j->BeginStep(StepKind::kWriteResult, id, "/p/a.jpg", "/p/x.jpg.out");
      Error e5 = j->EndStep(write);
      Error e6 = j->CompleteReplacement(id, {5, 2, "r"});
      ::_exit(e1 || e2 || e3 || e4 || e5 || e6 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Kill points 1 to 6 must end the child by SIGKILL; point 7 never fires, so the child must
    // exit normally with every call succeeded.
    if (c.kill_at <= 6) {
      ASSERT_TRUE(WIFSIGNALED(status));
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto j = Journal::Open(fs_, dir.path());
    EXPECT_TRUE(j->MovedAside().empty());
    auto [rows, err] =
        j->ReplacementsIn({ReplacementState::kStarted, ReplacementState::kCompleted}, false);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(static_cast<int>(rows.size()), c.replacements);
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].state == ReplacementState::kCompleted, c.completed);
      EXPECT_EQ(rows[0].original.size, 9);
    }
    EXPECT_EQ(static_cast<int>(j->PendingSteps().value.size()), c.pending_steps);
  }
}

// Workers write the rows of their compressions at the same time (run under
// ThreadSanitizer as well); every row arrives whole.
TEST_F(JournalTest, ConcurrentWritersLoseNothing) {
  // No flush keeps the run fast; ordering and locking, not durability, are under test here.
  auto j = OpenJournal({.flush = false});
  constexpr int kThreads = 6;
  constexpr int kPerThread = 60;
  std::atomic<int> failures{0};
  {
    // The jthreads join when this block ends, so every worker has finished before the counts are
    // checked.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string image = "/p/" + std::to_string(t) + "/" + std::to_string(i) + ".jpg";
          // t * 1000 + i gives each worker its own names, as i stays below 1000.
          auto [backup, berr] = j->FreeBackupPath("/c/backup/" + std::to_string(t * 1000 + i));
          auto [id, err] = j->BeginReplacement({image, backup, image, {100, 1, "o"}, ""});
          auto [step, serr] = j->BeginStep(StepKind::kMoveInput, id, image, image + ".tmp");
          Error e1 = j->EndStep(step);
          Error e2 = j->CompleteReplacement(id, {50, 2, "r"});
          // Odd i leaves its row restoring, even i completed: 6 * 60 / 2 = 180 rows in each state.
          Error e3 = i % 2 ? j->BeginRestore(id) : Error();
          if (berr || err || serr || e1 || e2 || e3) ++failures;
          // A read mixed into the writes; its result is ignored, since no file exists at these
          // paths.
          j->FindUndo(RealFileSystem(), image).err.Ignore();
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto [completed, err] = j->ReplacementsIn({ReplacementState::kCompleted}, true);
  EXPECT_EQ(completed.size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
  auto [restoring, rerr] = j->ReplacementsIn({ReplacementState::kRestoring}, true);
  EXPECT_EQ(restoring.size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
  EXPECT_TRUE(j->PendingSteps().value.empty());
}

// The claim on a path: free, ours again, held by another live process (refused,
// its claim kept even when we release), then that process gone (taken over).
TEST_F(JournalTest, ClaimIsRefusedOnlyWhileAnotherLiveProcessHoldsIt) {
  auto j = OpenJournal();
  const std::string path = dir_.Join("images/a.jpg");
  const std::string other = dir_.Join("images/b.jpg");
  for (int round = 0; round < 2; ++round) {
    // Claiming a path we already hold gives this process back as holder both times.
    auto [holder, err] = j->Claim(path);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(holder, SelfOwner()) << "round " << round;
  }
  OtherProcess child([&] {
    auto cj = Journal::Open(RealFileSystem(), dir_.path(), {.flush = false});
    // The child exits with status 3 if it does not win the claim on `other`.
    if (cj->Claim(other).value != SelfOwner()) ::_exit(3);
  });
  ASSERT_TRUE(child.ready);
  auto [held, herr] = j->Claim(other);
  ASSERT_FALSE(herr) << herr.text();
  EXPECT_EQ(held.pid, child.pid());
  EXPECT_TRUE(OtherLiveOwner(held));
  // Releasing a claim held by another process returns no error and changes nothing, as the next
  // Claim still reports the child.
  EXPECT_FALSE(j->ReleaseClaim(other));  // not ours: nothing happens
  EXPECT_EQ(j->Claim(other).value.pid, child.pid());
  // After Release the test expects the child not to be live, so the next Claim passes the path to
  // this process.
  child.Release();
  EXPECT_FALSE(OtherLiveOwner(held));
  EXPECT_EQ(j->Claim(other).value, SelfOwner());
  // Released, the path is free for anyone; our claim on `path` was never touched.
  EXPECT_FALSE(j->ReleaseClaim(path));
  EXPECT_EQ(j->Claim(path).value, SelfOwner());
}

// A journal written before owners and claims existed: its rows come through
// the migration with an unknown owner (so recovery treats them as left by a
// crash), and claims work.
TEST_F(JournalTest, JournalOfTheFirstVersionIsMigrated) {
  // Builds a journal by hand with the first version's tables, which have no owner columns, then
  // lets Open migrate it.
  std::filesystem::create_directories(dir_.path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(JournalPath().c_str(), &db), SQLITE_OK);
  const char* v1 = R"sql(
CREATE TABLE replacements(id INTEGER PRIMARY KEY, image_path TEXT NOT NULL,
  backup_path TEXT NOT NULL, result_path TEXT NOT NULL, original_size INTEGER NOT NULL,
  original_mtime_ns INTEGER NOT NULL, original_sha256 TEXT NOT NULL,
  options TEXT NOT NULL DEFAULT '', state TEXT NOT NULL,
  result_size INTEGER NOT NULL DEFAULT -1, result_mtime_ns INTEGER NOT NULL DEFAULT 0,
  result_sha256 TEXT NOT NULL DEFAULT '', backup_released INTEGER NOT NULL DEFAULT 0,
  note TEXT NOT NULL DEFAULT '', started_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE outputs(id INTEGER PRIMARY KEY, source_path TEXT NOT NULL,
  result_path TEXT NOT NULL, source_size INTEGER NOT NULL, source_mtime_ns INTEGER NOT NULL,
  source_sha256 TEXT NOT NULL, result_size INTEGER NOT NULL, result_mtime_ns INTEGER NOT NULL,
  result_sha256 TEXT NOT NULL, options TEXT NOT NULL DEFAULT '', state TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE steps(id INTEGER PRIMARY KEY, kind TEXT NOT NULL,
  replacement_id INTEGER NOT NULL DEFAULT 0, path TEXT NOT NULL, temp_path TEXT NOT NULL,
  done INTEGER NOT NULL DEFAULT 0, outcome TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL);
INSERT INTO replacements(image_path, backup_path, result_path, original_size,
  original_mtime_ns, original_sha256, state, started_at, updated_at)
  VALUES('/i/a.jpg', '/c/backup/a.jpg', '/i/a.jpg', 5, 6, 'abc', 'started', 1, 1);
INSERT INTO steps(kind, path, temp_path, created_at) VALUES('write_result', '/i/a.jpg', '', 1);
PRAGMA user_version = 1;
)sql";
  ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  auto j = OpenJournal();
  EXPECT_TRUE(j->MovedAside().empty());
  auto [row, err] = j->GetReplacement(1);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->image_path, "/i/a.jpg");
  // Migrated rows and steps carry the empty Owner, which matches no process.
  EXPECT_EQ(row->owner, Owner{});
  auto [steps, serr] = j->PendingSteps();
  ASSERT_FALSE(serr) << serr.text();
  // The v1 step was never marked done (done defaults to 0), so it is still pending after
  // migration.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].owner, Owner{});
  // The started row's image path is free to claim: claims live apart from replacement rows.
  EXPECT_EQ(j->Claim("/i/a.jpg").value, SelfOwner());
}

}  // namespace
}  // namespace core::journal
