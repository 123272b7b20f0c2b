/*
 * Keeps the journal in an SQLite database, with rows for replacements, written outputs, file steps
 * and path claims, each changed by one Journal method under mu_. Open creates the cache directory
 * and opens and checks the file through TryOpen. It moves a damaged file and its write-ahead log
 * aside, and falls back to an in-memory database when no file can be used. Statements are prepared
 * once through Prepare and kept in stmts_, and Binder binds them and resets them after use. Each
 * write picks its flush level through SetSync.
 */
#include "journal/journal.h"

#include <sqlite3.h>

#include <chrono>
#include <ctime>

#include "base/filepath.h"
#include "base/log.h"
#include "journal/owner.h"
#include "journal/schema.h"

namespace core::journal {
namespace {

// How long a statement waits for a lock held by another connection (another
// process on the same cache directory) before it reports "database is locked".
constexpr int kBusyTimeoutMs = 5000;

// These are the states whose rows keep their backup file. kFailed, kRestored and kRemoved are
// absent, so rows in those states never count as holding a backup.
constexpr ReplacementState kHoldingStates[] = {
    ReplacementState::kStarted, ReplacementState::kCompleted, ReplacementState::kRestoring,
    ReplacementState::kInterrupted, ReplacementState::kAdopted};

// The SQL list of the states whose rows hold their backup file.
const std::string& HoldingList() {
  // Built once on first use. The comma goes before every name but the first, giving
  // ('started','completed','restoring','interrupted','adopted').
  static const std::string list = [] {
    std::string s = "(";
    for (ReplacementState st : kHoldingStates) {
      if (s.size() > 1) s += ",";
      s += "'" + std::string(StateName(st)) + "'";
    }
    return s + ")";
  }();
  return list;
}

const char* OutputStateName(OutputState s) {
  switch (s) {
    case OutputState::kWritten:
      return "written";
    case OutputState::kRestored:
      return "restored";
    case OutputState::kRemoved:
      return "removed";
  }
  // Reached only for a value outside the enumerators.
  return "written";
}

std::optional<ReplacementState> StateFromName(std::string_view name) {
  // Tries each enumerator value from 0 through kAdopted in turn; a name that matches none gives
  // nullopt.
  for (int i = 0; i <= static_cast<int>(ReplacementState::kAdopted); ++i) {
    auto s = static_cast<ReplacementState>(i);
    if (name == StateName(s)) return s;
  }
  return std::nullopt;
}

// Writes the UTC time as %Y%m%dT%H%M%SZ, digits apart from T and Z, so the names of damaged
// journals moved aside sort by time.
std::string UtcStamp(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Binds and reads columns of a cached statement; resets it when done.
class Binder {
 public:
  // Does not own the statement: cached statements stay in stmts_, and ReplacementsIn finalizes its
  // own.
  explicit Binder(sqlite3_stmt* s) : s_(s) {}
  // The destructor resets the statement and clears its bindings, so the next user of a cached
  // statement starts from the first row with nothing bound.
  ~Binder() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Binder& operator()(std::int64_t v) {
    // Parameters bind in call order: n_ starts at 0 and the pre-increment gives SQLite's 1-based
    // indices, so b(x)(y) binds x to the first ? and y to the second.
    sqlite3_bind_int64(s_, ++n_, v);
    return *this;
  }
  Binder& operator()(std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the viewed storage may end before the
    // statement is stepped.
    sqlite3_bind_text(s_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Binder& operator()(const std::string& v) { return (*this)(std::string_view(v)); }
  Binder& operator()(const char* v) { return (*this)(std::string_view(v)); }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(s_); }
  // A NULL integer column reads as 0.
  std::int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  std::string Text(int col) const {
    // The text pointer is taken before the byte count is read, and a NULL column gives an empty
    // string.
    const unsigned char* t = sqlite3_column_text(s_, col);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<std::size_t>(sqlite3_column_bytes(s_, col)))
             : std::string();
  }

 private:
  sqlite3_stmt* s_;
  int n_ = 0;
};

// The order here fixes the indices ReadReplacement uses, 0 for id through 17 for owner_start, so
// the two must change together.
constexpr const char* kReplacementColumns =
    "id, image_path, backup_path, result_path, original_size, original_mtime_ns, "
    "original_sha256, options, state, result_size, result_mtime_ns, result_sha256, "
    "backup_released, note, started_at, updated_at, owner_pid, owner_start";

Replacement ReadReplacement(const Binder& b) {
  Replacement r;
  r.id = b.Int(0);
  r.image_path = b.Text(1);
  r.backup_path = b.Text(2);
  r.result_path = b.Text(3);
  // Each stamp fills as size, modification time and digest; NULL result columns read as 0, 0 and
  // an empty digest.
  r.original = {b.Int(4), b.Int(5), b.Text(6)};
  r.options = b.Text(7);
  // A state name that StateFromName cannot read comes back as kInterrupted.
  r.state = StateFromName(b.Text(8)).value_or(ReplacementState::kInterrupted);
  r.result = {b.Int(9), b.Int(10), b.Text(11)};
  r.backup_released = b.Int(12) != 0;
  r.note = b.Text(13);
  r.started_at = b.Int(14);
  r.updated_at = b.Int(15);
  r.owner = {b.Int(16), b.Int(17)};
  return r;
}

// Opens path and checks that it is a journal this build can use. On failure the
// connection is closed and the error says why.
struct Opened {
  // Non-null only when the whole open succeeded; fail() closes the connection and clears this.
  sqlite3* db = nullptr;
  Error err;
  bool damaged = false;  // the file exists but cannot be used as it is
};

Opened TryOpen(const std::string& path) {
  Opened o;
  int rc =
      sqlite3_open_v2(path.c_str(), &o.db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Closes any half-opened connection and returns a copy of o carrying the error. The damaged flag
  // tells Open whether moving the file aside may help.
  auto fail = [&](std::string why, bool damaged) {
    if (o.db) sqlite3_close_v2(o.db);
    o.db = nullptr;
    o.err = Error::New(std::move(why));
    o.damaged = damaged;
    return o;
  };
  // sqlite3_open_v2 can hand back a connection even when it fails, and that connection's message
  // is more specific than the generic text for rc.
  if (rc != SQLITE_OK) return fail(o.db ? sqlite3_errmsg(o.db) : sqlite3_errstr(rc), false);
  sqlite3_busy_timeout(o.db, kBusyTimeoutMs);
  // Result codes stay primary, so the comparisons with SQLITE_NOTADB and SQLITE_CORRUPT below
  // match.
  sqlite3_extended_result_codes(o.db, 0);
  auto is_damage = [](int code) { return code == SQLITE_NOTADB || code == SQLITE_CORRUPT; };
  char* msg = nullptr;
  // This is the first statement run on the file. Only a NOTADB or CORRUPT failure here marks the
  // file damaged.
  rc = sqlite3_exec(o.db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return fail(text, is_damage(rc));
  }
  // Reads every page of every table and index once: a truncated file or one
  // with foreign bytes is found here, not in the middle of a compression.
  sqlite3_stmt* check = nullptr;
  rc = sqlite3_prepare_v2(o.db, "PRAGMA quick_check", -1, &check, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(o.db), is_damage(rc));
  std::string verdict;
  rc = sqlite3_step(check);
  // quick_check yields the single row "ok" when it finds nothing wrong; otherwise only its first
  // row is kept for the message.
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(check, 0);
    verdict = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(check);
  // Here an I/O error while reading the pages also counts as damage.
  if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(o.db), is_damage(rc) || rc == SQLITE_IOERR);
  if (verdict != "ok") return fail("integrity check: " + verdict, true);
  // A failed migration, or a schema newer than kSchemaVersion, also counts as damaged, so Open
  // moves such a file aside and starts a new journal.
  auto [check_schema, serr] = Migrate(o.db);
  if (serr) return fail(serr.text(), true);
  if (check_schema == SchemaCheck::kNewer) {
    return fail(
        "written by a newer version (schema newer than " + std::to_string(kSchemaVersion) + ")",
        true);
  }
  return o;
}

}  // namespace

const char* StateName(ReplacementState state) {
  switch (state) {
    case ReplacementState::kStarted:
      return "started";
    case ReplacementState::kCompleted:
      return "completed";
    case ReplacementState::kFailed:
      return "failed";
    case ReplacementState::kRestoring:
      return "restoring";
    case ReplacementState::kRestored:
      return "restored";
    case ReplacementState::kRemoved:
      return "removed";
    case ReplacementState::kInterrupted:
      return "interrupted";
    case ReplacementState::kAdopted:
      return "adopted";
  }
  return "interrupted";
}

const char* StepKindName(StepKind kind) {
  switch (kind) {
    case StepKind::kMoveInput:
      return "move_input";
    case StepKind::kWriteResult:
      return "write_result";
    case StepKind::kDeleteOriginal:
      return "delete_original";
  }
  return "move_input";
}

// ---------------------------------------------------------------------------
// Opening

Journal::Journal(sqlite3* db, std::string cache_dir, std::string file_path, JournalOptions options)
    : db_(db),
      cache_dir_(std::move(cache_dir)),
      file_path_(std::move(file_path)),
      options_(std::move(options)) {}

// Every cached statement is finalized before the connection is closed.
Journal::~Journal() {
  for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

std::unique_ptr<Journal> Journal::OpenInMemory(const std::string& cache_dir,
                                               JournalOptions options) {
  // The in-memory database goes through the same checks as a file; failing to create it ends the
  // process.
  Opened o = TryOpen(":memory:");
  if (o.err) log::Fatalf("journal: cannot make a journal in memory: %v", o.err);
  return std::unique_ptr<Journal>(new Journal(o.db, cache_dir, ":memory:", std::move(options)));
}

std::unique_ptr<Journal> Journal::Open(FileSystem& fs, const std::string& cache_dir,
                                       JournalOptions options) {
  const std::string path = filepath::Join(cache_dir, kJournalFileName);
  // Without the cache directory no file can be opened, so the journal lives in memory for this run
  // only.
  if (Error e = MkdirAll(fs, cache_dir, 0777)) {
    log::Errorf("journal: cannot create %s (%v); keeping the journal in memory for this run",
                cache_dir, e);
    return OpenInMemory(cache_dir, std::move(options));
  }
  Opened o = TryOpen(path);
  std::string moved;
  if (o.err && o.damaged) {
    // The clock from options, when set, also names the moved file.
    const std::int64_t now = options.now ? options.now() : SystemNow();
    moved = path + ".damaged-" + UtcStamp(now);
    // Another damaged journal moved aside in the same second keeps its name.
    for (int n = 2; !fs.Lstat(moved).err; ++n) {
      moved = path + ".damaged-" + UtcStamp(now) + "-" + std::to_string(n);
    }
    Error merr = fs.Rename(path, moved);
    if (!merr) {
      // The write-ahead log belongs to the damaged file; it goes with it.
      for (const char* suffix : {"-wal", "-shm"}) {
        // A missing -wal or -shm file is skipped, and a failed rename of either is ignored. Only
        // the main file's rename decides the outcome.
        if (!fs.Lstat(path + suffix).err) fs.Rename(path + suffix, moved + suffix).Ignore();
      }
      log::Errorf("journal: %s is damaged (%v); moved it aside to %s and started a new journal",
                  path, o.err, moved);
      // Reopening the now empty path creates a new journal. If that also fails, the in-memory
      // fallback below runs.
      o = TryOpen(path);
    } else {
      log::Errorf("journal: %s is damaged (%v) and cannot be moved aside (%v)", path, o.err, merr);
      // Nothing was moved, so moved_aside_ stays empty; o.err is still set and the journal falls
      // back to memory.
      moved.clear();
    }
  }
  if (o.err) {
    log::Errorf("journal: cannot open %s (%v); keeping the journal in memory for this run", path,
                o.err);
    auto j = OpenInMemory(cache_dir, std::move(options));
    // The moved-aside name is kept on the in-memory path as well.
    j->moved_aside_ = moved;
    return j;
  }
  auto j = std::unique_ptr<Journal>(new Journal(o.db, cache_dir, path, std::move(options)));
  j->moved_aside_ = moved;
  return j;
}

std::string Journal::BackupDir() const { return filepath::Join(cache_dir_, kBackupDirName); }

// options_.now, when set, replaces the system clock for every timestamp written.
std::int64_t Journal::Now() const { return options_.now ? options_.now() : SystemNow(); }

// ---------------------------------------------------------------------------
// Statement plumbing (all REQUIRES: mu_ held)

Error Journal::Failed(const char* what) const {
  // Uses SQLite's message for the latest failure on db_, so it must run before any other statement
  // does.
  return Error::New(std::string("journal: ") + what + ": " + sqlite3_errmsg(db_));
}

Error Journal::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Failed(sql);
  return {};
}

Result<sqlite3_stmt*> Journal::Prepare(const char* sql) {
  // A statement is prepared on first use and reused by later calls with the same sql until the
  // destructor. SQLITE_PREPARE_PERSISTENT marks it as long-lived.
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return {it->second, {}};
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    return {nullptr, Failed("prepare")};
  }
  stmts_.emplace(sql, stmt);
  return {stmt, {}};
}

Error Journal::SetSync(Sync sync) {
  // With options_.flush off, every request becomes NORMAL and FULL is never set.
  if (!options_.flush) sync = Sync::kNormal;
  if (sync_ == sync) return {};
  // In WAL mode FULL flushes the log at every commit; NORMAL only at checkpoints,
  // which loses nothing when the process dies, only when the machine does.
  if (Error e =
          Exec(sync == Sync::kFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) {
    return e;
  }
  sync_ = sync;
  return {};
}

// Runs one statement that changes rows; `want_change` makes "no such row" an error.
#define JOURNAL_RUN(binder, what)                            \
  do {                                                       \
    if ((binder).Step() != SQLITE_DONE) return Failed(what); \
  } while (0)

// Reads the current state and checks it against `from`, where an empty list allows any state. Then
// it writes the new state and updated_at.
Error Journal::SetState(std::int64_t id, ReplacementState state, Sync sync,
                        std::vector<ReplacementState> from) {
  BeforeWrite("state");
  MutexLock lock(mu_);
  if (Error e = SetSync(sync)) return e;
  auto [get, gerr] = Prepare("SELECT state FROM replacements WHERE id = ?");
  if (gerr) return gerr;
  {
    Binder b(get);
    b(id);
    if (b.Step() != SQLITE_ROW) {
      return Error::New("journal: no replacement " + std::to_string(id));
    }
    auto current = StateFromName(b.Text(0));
    // A stored name StateFromName cannot read matches no entry of a non-empty `from`. For example,
    // BeginRestore on a row in 'restored' fails with "journal: replacement 7 is restored, not
    // ready to become restoring".
    bool allowed = from.empty();
    for (ReplacementState f : from) allowed = allowed || current == f;
    if (!allowed) {
      return Error::New("journal: replacement " + std::to_string(id) + " is " + b.Text(0) +
                        ", not ready to become " + StateName(state));
    }
  }
  auto [stmt, err] = Prepare("UPDATE replacements SET state = ?, updated_at = ? WHERE id = ?");
  if (err) return err;
  Binder b(stmt);
  b(StateName(state))(Now())(id);
  JOURNAL_RUN(b, "update state");
  return {};
}

// ---------------------------------------------------------------------------
// Replacements

Result<bool> Journal::BackupHeldLocked(const std::string& backup_path) {
  // Built once. It only asks whether some unreleased row in a holding state names the file, so
  // LIMIT 1 stops at the first.
  static const std::string sql =
      "SELECT 1 FROM replacements WHERE backup_path = ? AND backup_released = 0 AND state IN " +
      HoldingList() + " LIMIT 1";
  auto [stmt, err] = Prepare(sql.c_str());
  if (err) return {false, err};
  Binder b(stmt);
  b(backup_path);
  int rc = b.Step();
  // SQLITE_DONE means no row matched: the backup is free, which is not an error.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return {false, Failed("backup held")};
  return {rc == SQLITE_ROW, {}};
}

Result<bool> Journal::BackupHeld(const std::string& backup_path) {
  MutexLock lock(mu_);
  return BackupHeldLocked(backup_path);
}

// For a held b.jpg it tries b.jpg.2, then b.jpg.3, until no holding row names the candidate.
// Nothing is reserved; BeginReplacement checks the path again under the lock.
Result<std::string> Journal::FreeBackupPath(const std::string& preferred) {
  MutexLock lock(mu_);
  std::string candidate = preferred;
  for (int n = 2;; ++n) {
    auto [held, err] = BackupHeldLocked(candidate);
    if (err) return {"", err};
    if (!held) return {candidate, {}};
    candidate = preferred + "." + std::to_string(n);
  }
}

Result<std::int64_t> Journal::BeginReplacement(const ReplacementStart& s) {
  BeforeWrite("begin_replacement");
  MutexLock lock(mu_);
  // Not flushed: nothing touches the original before the first step row, whose
  // flush carries this row to the disk with it (the log is written in order).
  if (Error e = SetSync(Sync::kNormal)) return {0, e};
  // A backup still held by another row is refused, because the new backup would overwrite that
  // original.
  auto [held, herr] = BackupHeldLocked(s.backup_path);
  if (herr) return {0, herr};
  if (held) {
    return {0, Error::New("journal: backup " + s.backup_path +
                          " still holds the original of another replacement")};
  }
  // The release and the insert commit together or not at all, and every failure after BEGIN goes
  // through rollback.
  if (Error e = Exec("BEGIN IMMEDIATE")) return {0, e};
  auto rollback = [&](Error e) REQUIRES(mu_) -> Result<std::int64_t> {
    Exec("ROLLBACK").Ignore();
    return {0, e};
  };
  // Finished rows that still name this file give it up: the file is about to be
  // written anew, and recovery must not delete it on their behalf.
  auto [release, rerr] = Prepare(
      "UPDATE replacements SET backup_released = 1 WHERE backup_path = ? AND backup_released = 0");
  if (rerr) return rollback(rerr);
  {
    Binder b(release);
    b(s.backup_path);
    if (b.Step() != SQLITE_DONE) return rollback(Failed("release old rows"));
  }
  auto [ins, ierr] = Prepare(
      "INSERT INTO replacements(image_path, backup_path, result_path, original_size, "
      "original_mtime_ns, original_sha256, options, state, started_at, updated_at, owner_pid, "
      "owner_start) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
  if (ierr) return rollback(ierr);
  {
    Binder b(ins);
    const std::int64_t now = Now();
    const Owner self = SelfOwner();
    // The new row starts as 'started', with started_at and updated_at both set to now, and is
    // owned by this process.
    b(s.image_path)(s.backup_path)(s.result_path)(s.original.size)(s.original.mtime_ns)(
        s.original.sha256)(s.options)(StateName(ReplacementState::kStarted))(now)(now)(self.pid)(
        self.start);
    if (b.Step() != SQLITE_DONE) return rollback(Failed("insert replacement"));
  }
  // Read before COMMIT, on the same connection that inserted the row.
  std::int64_t id = sqlite3_last_insert_rowid(db_);
  if (Error e = Exec("COMMIT")) return rollback(e);
  return {id, {}};
}

Error Journal::CompleteReplacement(std::int64_t id, const FileStamp& result) {
  BeforeWrite("complete_replacement");
  MutexLock lock(mu_);
  // Lost in a power cut, this row leaves the replacement started; recovery then
  // records the result it finds, and the image can still be undone.
  if (Error e = SetSync(Sync::kNormal)) return e;
  // Because of state = 'started', a second completion, or one after FailReplacement, changes no
  // row, and sqlite3_changes turns that into an error.
  auto [stmt, err] = Prepare(
      "UPDATE replacements SET state = 'completed', result_size = ?, result_mtime_ns = ?, "
      "result_sha256 = ?, updated_at = ? WHERE id = ? AND state = 'started'");
  if (err) return err;
  Binder b(stmt);
  b(result.size)(result.mtime_ns)(result.sha256)(Now())(id);
  JOURNAL_RUN(b, "complete replacement");
  if (sqlite3_changes(db_) != 1) {
    return Error::New("journal: replacement " + std::to_string(id) + " was not started");
  }
  return {};
}

Error Journal::FailReplacement(std::int64_t id) {
  // Only a started replacement may fail.
  return SetState(id, ReplacementState::kFailed, Sync::kNormal, {ReplacementState::kStarted});
}

Error Journal::MarkInterrupted(std::int64_t id, std::string_view note) {
  BeforeWrite("interrupted");
  {
    MutexLock lock(mu_);
    auto [stmt, err] = Prepare("UPDATE replacements SET note = ? WHERE id = ?");
    if (err) return err;
    Binder b(stmt);
    b(note)(id);
    JOURNAL_RUN(b, "note");
  }
  return SetState(id, ReplacementState::kInterrupted, Sync::kFull, {});
}

Error Journal::BeginRestore(std::int64_t id) {
  // A restore may begin only from completed or interrupted.
  return SetState(id, ReplacementState::kRestoring, Sync::kNormal,
                  {ReplacementState::kCompleted, ReplacementState::kInterrupted});
}

Error Journal::FinishRestore(std::int64_t id) {
  return SetState(id, ReplacementState::kRestored, Sync::kNormal, {ReplacementState::kRestoring});
}

Error Journal::CancelRestore(std::int64_t id) {
  // A cancelled restore returns to completed and is flushed at once.
  return SetState(id, ReplacementState::kCompleted, Sync::kFull, {ReplacementState::kRestoring});
}

Error Journal::MarkRemoved(std::int64_t id) {
  // Removal is accepted from any state.
  return SetState(id, ReplacementState::kRemoved, Sync::kNormal, {});
}

Error Journal::MarkBackupReleased(std::int64_t id) {
  // Releases this row's backup whatever its state, so BackupHeld and BackupUse stop counting it.
  BeforeWrite("release_backup");
  MutexLock lock(mu_);
  if (Error e = SetSync(Sync::kNormal)) return e;
  auto [stmt, err] =
      Prepare("UPDATE replacements SET backup_released = 1, updated_at = ? WHERE id = ?");
  if (err) return err;
  Binder b(stmt);
  b(Now())(id);
  JOURNAL_RUN(b, "release backup");
  return {};
}

Result<std::optional<Replacement>> Journal::GetReplacement(std::int64_t id) {
  MutexLock lock(mu_);
  static const std::string sql =
      std::string("SELECT ") + kReplacementColumns + " FROM replacements WHERE id = ?";
  auto [stmt, err] = Prepare(sql.c_str());
  if (err) return {std::nullopt, err};
  Binder b(stmt);
  b(id);
  int rc = b.Step();
  // An unknown id gives no row and no error.
  if (rc == SQLITE_DONE) return {std::nullopt, {}};
  if (rc != SQLITE_ROW) return {std::nullopt, Failed("get replacement")};
  return {ReadReplacement(b), {}};
}

Result<std::optional<Replacement>> Journal::FindUndo(FileSystem& fs, const std::string& path) {
  auto [now, serr] = StatStamp(fs, path);
  // A path that no longer exists has nothing to undo, so not-exist becomes an empty result rather
  // than an error.
  if (serr) return {std::nullopt, IsNotExist(serr) ? Error() : serr};
  std::vector<Replacement> candidates;
  {
    MutexLock lock(mu_);
    // The cheap filters come first: the path, the current size and time, an unreleased backup and
    // a completed or interrupted state, newest row first.
    static const std::string sql =
        std::string("SELECT ") + kReplacementColumns +
        " FROM replacements WHERE result_path = ? AND backup_released = 0 AND "
        "state IN ('completed','interrupted') AND result_size = ? AND result_mtime_ns = ? "
        "ORDER BY id DESC";
    auto [stmt, err] = Prepare(sql.c_str());
    if (err) return {std::nullopt, err};
    Binder b(stmt);
    b(path)(now.size)(now.mtime_ns);
    for (int rc; (rc = b.Step()) != SQLITE_DONE;) {
      if (rc != SQLITE_ROW) return {std::nullopt, Failed("find undo")};
      candidates.push_back(ReadReplacement(b));
    }
  }
  if (candidates.empty()) return {std::nullopt, {}};
  // Hashing happens outside the lock: other workers keep writing their rows.
  auto [sha, herr] = Sha256OfFile(fs, path);
  if (herr) return {std::nullopt, herr};
  for (Replacement& r : candidates) {
    if (r.result.sha256 != sha) continue;
    // A candidate whose backup is gone is logged and skipped. The first remaining match, which is
    // the newest, is returned.
    if (auto [info, berr] = fs.Lstat(r.backup_path); berr) {
      log::Warnf("journal: the backup %s of %s is missing (%v)", r.backup_path, r.image_path, berr);
      continue;
    }
    return {std::move(r), {}};
  }
  return {std::nullopt, {}};
}

// ---------------------------------------------------------------------------
// Outputs

Result<std::int64_t> Journal::RecordOutput(const OutputRecord& r) {
  BeforeWrite("record_output");
  MutexLock lock(mu_);
  if (Error e = SetSync(Sync::kNormal)) return {0, e};
  auto [stmt, err] = Prepare(
      "INSERT INTO outputs(source_path, result_path, source_size, source_mtime_ns, "
      "source_sha256, result_size, result_mtime_ns, result_sha256, options, state, created_at) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?)");
  if (err) return {0, err};
  Binder b(stmt);
  b(r.source_path)(r.result_path)(r.source.size)(r.source.mtime_ns)(r.source.sha256)(r.result.size)(
      r.result.mtime_ns)(r.result.sha256)(r.options)(OutputStateName(OutputState::kWritten))(Now());
  if (b.Step() != SQLITE_DONE) return {0, Failed("record output")};
  return {sqlite3_last_insert_rowid(db_), {}};
}

Error Journal::MarkOutputGone(std::int64_t id, OutputState state) {
  BeforeWrite("output_gone");
  MutexLock lock(mu_);
  if (Error e = SetSync(Sync::kNormal)) return e;
  auto [stmt, err] = Prepare("UPDATE outputs SET state = ? WHERE id = ?");
  if (err) return err;
  Binder b(stmt);
  b(OutputStateName(state))(id);
  JOURNAL_RUN(b, "output state");
  return {};
}

Result<std::optional<OutputRecord>> Journal::FindOutput(const std::string& path) {
  MutexLock lock(mu_);
  // Only the newest row still 'written' for the path counts; outputs marked restored or removed
  // are ignored.
  auto [stmt, err] = Prepare(
      "SELECT id, source_path, result_path, source_size, source_mtime_ns, source_sha256, "
      "result_size, result_mtime_ns, result_sha256, options, created_at FROM outputs "
      "WHERE result_path = ? AND state = 'written' ORDER BY id DESC LIMIT 1");
  if (err) return {std::nullopt, err};
  Binder b(stmt);
  b(path);
  int rc = b.Step();
  if (rc == SQLITE_DONE) return {std::nullopt, {}};
  if (rc != SQLITE_ROW) return {std::nullopt, Failed("find output")};
  OutputRecord r;
  r.id = b.Int(0);
  r.source_path = b.Text(1);
  r.result_path = b.Text(2);
  r.source = {b.Int(3), b.Int(4), b.Text(5)};
  r.result = {b.Int(6), b.Int(7), b.Text(8)};
  r.options = b.Text(9);
  r.created_at = b.Int(10);
  return {std::move(r), {}};
}

// ---------------------------------------------------------------------------
// Steps

Result<std::int64_t> Journal::BeginStep(StepKind kind, std::int64_t replacement_id,
                                        const std::string& path, const std::string& temp_path) {
  BeforeWrite("begin_step");
  MutexLock lock(mu_);
  // FULL puts the step row on disk before the file operation it announces. That flush also carries
  // earlier NORMAL rows, such as the one BeginReplacement wrote.
  if (Error e = SetSync(Sync::kFull)) return {0, e};
  auto [stmt, err] = Prepare(
      "INSERT INTO steps(kind, replacement_id, path, temp_path, created_at, owner_pid, "
      "owner_start) VALUES(?,?,?,?,?,?,?)");
  if (err) return {0, err};
  Binder b(stmt);
  const Owner self = SelfOwner();
  b(StepKindName(kind))(replacement_id)(path)(temp_path)(Now())(self.pid)(self.start);
  if (b.Step() != SQLITE_DONE) return {0, Failed("begin step")};
  return {sqlite3_last_insert_rowid(db_), {}};
}

// Any outcome closes the step, taking it out of PendingSteps.
Error Journal::EndStep(std::int64_t step_id) { return CloseStep(step_id, "done"); }

Error Journal::CloseStep(std::int64_t step_id, std::string_view outcome) {
  BeforeWrite("end_step");
  MutexLock lock(mu_);
  if (Error e = SetSync(Sync::kNormal)) return e;
  auto [stmt, err] = Prepare("UPDATE steps SET done = 1, outcome = ? WHERE id = ?");
  if (err) return err;
  Binder b(stmt);
  b(outcome)(step_id);
  JOURNAL_RUN(b, "end step");
  return {};
}

Result<std::vector<Step>> Journal::PendingSteps() {
  MutexLock lock(mu_);
  auto [stmt, err] = Prepare(
      "SELECT id, kind, replacement_id, path, temp_path, owner_pid, owner_start FROM steps "
      "WHERE done = 0 ORDER BY id");
  if (err) return {{}, err};
  Binder b(stmt);
  std::vector<Step> steps;
  for (int rc; (rc = b.Step()) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return {{}, Failed("pending steps")};
    Step s;
    s.id = b.Int(0);
    std::string kind = b.Text(1);
    // Rows come in creation order. A kind other than write_result or delete_original reads as
    // kMoveInput.
    s.kind = kind == "write_result"      ? StepKind::kWriteResult
             : kind == "delete_original" ? StepKind::kDeleteOriginal
                                         : StepKind::kMoveInput;
    s.replacement_id = b.Int(2);
    s.path = b.Text(3);
    s.temp_path = b.Text(4);
    s.owner = {b.Int(5), b.Int(6)};
    steps.push_back(std::move(s));
  }
  return {std::move(steps), {}};
}

// ---------------------------------------------------------------------------
// Claims

Result<Owner> Journal::Claim(const std::string& path) {
  BeforeWrite("claim");
  MutexLock lock(mu_);
  if (Error e = SetSync(Sync::kNormal)) return {{}, e};
  // One transaction that takes the write lock at once: two processes that claim
  // the same path are served one after the other, and the second sees the first.
  if (Error e = Exec("BEGIN IMMEDIATE")) return {{}, e};
  auto rollback = [&](Error e) REQUIRES(mu_) -> Result<Owner> {
    Exec("ROLLBACK").Ignore();
    return {{}, e};
  };
  auto [get, gerr] = Prepare("SELECT owner_pid, owner_start FROM claims WHERE path = ?");
  if (gerr) return rollback(gerr);
  // Stays default-constructed when the path has no row.
  Owner holder;
  {
    Binder b(get);
    b(path);
    const int rc = b.Step();
    if (rc == SQLITE_ROW)
      holder = {b.Int(0), b.Int(1)};
    else if (rc != SQLITE_DONE)
      return rollback(Failed("read claim"));
  }
  // When another live owner holds the path, nothing changes, and the result is that holder, with
  // no error.
  if (OtherLiveOwner(holder)) {
    Exec("ROLLBACK").Ignore();
    return {holder, {}};
  }
  // Free, ours already, or left by a process that is gone.
  auto [put, perr] = Prepare(
      "INSERT OR REPLACE INTO claims(path, owner_pid, owner_start, claimed_at) VALUES(?,?,?,?)");
  if (perr) return rollback(perr);
  const Owner self = SelfOwner();
  {
    Binder b(put);
    b(path)(self.pid)(self.start)(Now());
    if (b.Step() != SQLITE_DONE) return rollback(Failed("claim"));
  }
  if (Error e = Exec("COMMIT")) return rollback(e);
  return {self, {}};
}

Error Journal::ReleaseClaim(const std::string& path) {
  BeforeWrite("release_claim");
  MutexLock lock(mu_);
  if (Error e = SetSync(Sync::kNormal)) return e;
  // Deletes only a claim this process holds. Another owner's claim, or no claim, leaves the table
  // unchanged without an error.
  auto [stmt, err] =
      Prepare("DELETE FROM claims WHERE path = ? AND owner_pid = ? AND owner_start = ?");
  if (err) return err;
  Binder b(stmt);
  const Owner self = SelfOwner();
  b(path)(self.pid)(self.start);
  JOURNAL_RUN(b, "release claim");
  return {};
}

// ---------------------------------------------------------------------------
// For recovery

Result<std::vector<Replacement>> Journal::ReplacementsIn(std::vector<ReplacementState> states,
                                                         bool only_holding_backup) {
  MutexLock lock(mu_);
  // For completed and interrupted with only_holding_backup, this builds "... WHERE state IN
  // ('completed','interrupted') AND backup_released = 0 ORDER BY id".
  std::string sql =
      std::string("SELECT ") + kReplacementColumns + " FROM replacements WHERE state IN (";
  for (std::size_t i = 0; i < states.size(); ++i) {
    sql += i ? ",'" : "'";
    sql += StateName(states[i]);
    sql += "'";
  }
  sql += ")";
  if (only_holding_backup) sql += " AND backup_released = 0";
  sql += " ORDER BY id";
  // Not cached: the text varies with the arguments, and recovery runs once.
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return {{}, Failed("replacements")};
  }
  std::vector<Replacement> rows;
  Error err;
  {
    // The Binder's scope ends before finalize, so its reset runs while the statement still exists.
    Binder b(stmt);
    for (int rc; (rc = b.Step()) != SQLITE_DONE;) {
      if (rc != SQLITE_ROW) {
        err = Failed("replacements");
        break;
      }
      rows.push_back(ReadReplacement(b));
    }
  }
  sqlite3_finalize(stmt);
  if (err) return {{}, err};
  return {std::move(rows), {}};
}

Result<std::map<std::string, std::int64_t>> Journal::HeldBackups() {
  MutexLock lock(mu_);
  static const std::string sql =
      "SELECT backup_path, id FROM replacements WHERE backup_released = 0";
  auto [stmt, err] = Prepare(sql.c_str());
  if (err) return {{}, err};
  Binder b(stmt);
  // Lists every unreleased backup whatever its state. When two rows name one path, emplace keeps
  // whichever row comes back first.
  std::map<std::string, std::int64_t> held;
  for (int rc; (rc = b.Step()) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return {{}, Failed("held backups")};
    held.emplace(b.Text(0), b.Int(1));
  }
  return {std::move(held), {}};
}

Error Journal::SetRecovered(std::int64_t id, ReplacementState state, const FileStamp& result,
                            std::string_view note) {
  BeforeWrite("recovered");
  MutexLock lock(mu_);
  // Overwrites state, result and note with no check of the current state, and flushes at once.
  if (Error e = SetSync(Sync::kFull)) return e;
  auto [stmt, err] = Prepare(
      "UPDATE replacements SET state = ?, result_size = ?, result_mtime_ns = ?, "
      "result_sha256 = ?, note = ?, updated_at = ? WHERE id = ?");
  if (err) return err;
  Binder b(stmt);
  b(StateName(state))(result.size)(result.mtime_ns)(result.sha256)(note)(Now())(id);
  JOURNAL_RUN(b, "recovered state");
  return {};
}

Result<std::int64_t> Journal::Adopt(const std::string& backup_path, const FileStamp& stamp) {
  BeforeWrite("adopt");
  MutexLock lock(mu_);
  if (Error e = SetSync(Sync::kFull)) return {0, e};
  // An adopted row has empty image and result paths, no owner and a fixed note; its stamp
  // describes the backup file.
  auto [stmt, err] = Prepare(
      "INSERT INTO replacements(image_path, backup_path, result_path, original_size, "
      "original_mtime_ns, original_sha256, state, note, started_at, updated_at) "
      "VALUES('', ?, '', ?, ?, ?, 'adopted', 'found in the backup folder without a row', ?, ?)");
  if (err) return {0, err};
  Binder b(stmt);
  const std::int64_t now = Now();
  b(backup_path)(stamp.size)(stamp.mtime_ns)(stamp.sha256)(now)(now);
  if (b.Step() != SQLITE_DONE) return {0, Failed("adopt")};
  return {sqlite3_last_insert_rowid(db_), {}};
}

Result<Journal::Use> Journal::BackupUse() {
  MutexLock lock(mu_);
  // COALESCE gives 0 bytes when no row matches. Two holding rows with originals of 3 and 5 bytes
  // give a count of 2 and a total of 8.
  static const std::string sql =
      "SELECT COUNT(*), COALESCE(SUM(original_size), 0) FROM replacements "
      "WHERE backup_released = 0 AND state IN " +
      HoldingList();
  auto [stmt, err] = Prepare(sql.c_str());
  if (err) return {{}, err};
  Binder b(stmt);
  if (b.Step() != SQLITE_ROW) return {{}, Failed("backup use")};
  return {Use{b.Int(0), b.Int(1)}, {}};
}

}  // namespace core::journal
