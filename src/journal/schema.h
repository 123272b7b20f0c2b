// The journal's schema: its version number and the way from every older version
// to the current one.
//
// Thread safety: Migrate works on one connection; the caller serialises.
#ifndef CORE_JOURNAL_SCHEMA_H_
#define CORE_JOURNAL_SCHEMA_H_

#include "base/error.h"

struct sqlite3;

namespace core::journal {

// The version this build writes; kept in the database's user_version.
inline constexpr int kSchemaVersion = 2;

// What Migrate found.
enum class SchemaCheck { kCurrent, kMigrated, kNewer };

// Brings the database to kSchemaVersion, each step in its own transaction (an
// empty database is version 0). A database of a newer version is left alone and
// reported as kNewer.
Result<SchemaCheck> Migrate(sqlite3* db);

}  // namespace core::journal

#endif  // CORE_JOURNAL_SCHEMA_H_
