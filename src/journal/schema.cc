#include "journal/schema.h"

#include <sqlite3.h>

#include <string>

namespace core::journal {
namespace {

// kMigrations[i] takes a database from version i to version i + 1. Append a new
// entry (and raise kSchemaVersion) to change the schema; never edit an old one.
constexpr const char* kMigrations[] = {
    // 0 -> 1
    R"sql(
CREATE TABLE replacements(
  id                INTEGER PRIMARY KEY,
  image_path        TEXT NOT NULL,
  backup_path       TEXT NOT NULL,
  result_path       TEXT NOT NULL,
  original_size     INTEGER NOT NULL,
  original_mtime_ns INTEGER NOT NULL,
  original_sha256   TEXT NOT NULL,
  options           TEXT NOT NULL DEFAULT '',
  state             TEXT NOT NULL,
  result_size       INTEGER NOT NULL DEFAULT -1,
  result_mtime_ns   INTEGER NOT NULL DEFAULT 0,
  result_sha256     TEXT NOT NULL DEFAULT '',
  backup_released   INTEGER NOT NULL DEFAULT 0,
  note              TEXT NOT NULL DEFAULT '',
  started_at        INTEGER NOT NULL,
  updated_at        INTEGER NOT NULL);
CREATE INDEX replacements_by_result ON replacements(result_path);
CREATE INDEX replacements_holding ON replacements(backup_path) WHERE backup_released = 0;
CREATE INDEX replacements_by_state ON replacements(state);
CREATE TABLE outputs(
  id               INTEGER PRIMARY KEY,
  source_path      TEXT NOT NULL,
  result_path      TEXT NOT NULL,
  source_size      INTEGER NOT NULL,
  source_mtime_ns  INTEGER NOT NULL,
  source_sha256    TEXT NOT NULL,
  result_size      INTEGER NOT NULL,
  result_mtime_ns  INTEGER NOT NULL,
  result_sha256    TEXT NOT NULL,
  options          TEXT NOT NULL DEFAULT '',
  state            TEXT NOT NULL,
  created_at       INTEGER NOT NULL);
CREATE INDEX outputs_by_result ON outputs(result_path);
CREATE TABLE steps(
  id             INTEGER PRIMARY KEY,
  kind           TEXT NOT NULL,
  replacement_id INTEGER NOT NULL DEFAULT 0,
  path           TEXT NOT NULL,
  temp_path      TEXT NOT NULL,
  done           INTEGER NOT NULL DEFAULT 0,
  outcome        TEXT NOT NULL DEFAULT '',
  created_at     INTEGER NOT NULL);
CREATE INDEX steps_pending ON steps(id) WHERE done = 0;
)sql",
    // 1 -> 2: the process that owns a row (pid and start time; 0 for rows of
    // earlier versions, whose owner is unknown and so gone), and the claims on
    // paths being replaced, one process at a time.
    R"sql(
ALTER TABLE replacements ADD COLUMN owner_pid INTEGER NOT NULL DEFAULT 0;
ALTER TABLE replacements ADD COLUMN owner_start INTEGER NOT NULL DEFAULT 0;
ALTER TABLE steps ADD COLUMN owner_pid INTEGER NOT NULL DEFAULT 0;
ALTER TABLE steps ADD COLUMN owner_start INTEGER NOT NULL DEFAULT 0;
CREATE TABLE claims(
  path        TEXT PRIMARY KEY,
  owner_pid   INTEGER NOT NULL,
  owner_start INTEGER NOT NULL,
  claimed_at  INTEGER NOT NULL);
)sql",
};
// Adding a migration without raising kSchemaVersion, or the reverse, fails to compile.
static_assert(std::size(kMigrations) == kSchemaVersion, "one migration per version");

// Reads the connection's latest message, so it must be called before another statement replaces
// it.
Error SqlError(sqlite3* db, const std::string& what) {
  return Error::New("journal schema: " + what + ": " + sqlite3_errmsg(db));
}

Result<int> UserVersion(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) != SQLITE_OK) {
    return {0, SqlError(db, "user_version")};
  }
  int rc = sqlite3_step(stmt);
  // A database that has never been migrated reads 0, so every migration runs on it.
  int version = rc == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) return {0, SqlError(db, "user_version")};
  return {version, {}};
}

}  // namespace

Result<SchemaCheck> Migrate(sqlite3* db) {
  auto [version, err] = UserVersion(db);
  // On a read failure kCurrent comes back with the error, so callers must check err before the
  // check value.
  if (err) return {SchemaCheck::kCurrent, err};
  if (version > kSchemaVersion) return {SchemaCheck::kNewer, {}};
  if (version == kSchemaVersion) return {SchemaCheck::kCurrent, {}};
  // For example, version 0 runs kMigrations[0] and then kMigrations[1] as two transactions and
  // ends at 2. Version 1 runs only kMigrations[1].
  for (int v = version; v < kSchemaVersion; ++v) {
    // BEGIN IMMEDIATE takes SQLite's write lock before any schema change, so a competing writer is
    // stopped at the BEGIN rather than partway through.
    std::string sql = "BEGIN IMMEDIATE;";
    sql += kMigrations[v];
    sql += "PRAGMA user_version = " + std::to_string(v + 1) + ";COMMIT;";
    char* msg = nullptr;
    // sqlite3_exec stops at the first failing statement and can leave the transaction open, hence
    // the explicit ROLLBACK. SQLite allocates msg, which is freed with sqlite3_free.
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : "unknown error";
      sqlite3_free(msg);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return {SchemaCheck::kCurrent, Error::New("journal schema: migration to version " +
                                                std::to_string(v + 1) + ": " + text)};
    }
  }
  // kMigrated is returned only when at least one step ran.
  return {SchemaCheck::kMigrated, {}};
}

}  // namespace core::journal
