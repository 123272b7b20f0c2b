// What the journal remembers of a file to recognise it later: its size, its
// modification time and the SHA-256 of its bytes.
//
//   auto [stamp, err] = StampFile(fs, "/p/a.jpg");
//   if (!err && stamp == recorded) ...   // the same bytes, untouched since
//
// Size and time are cheap and decide most questions ("was it edited?"); the
// digest is read only when those two agree (see SameSizeAndTime).
//
// The size and the bytes are read through the FileSystem seam. The modification
// time is read from the operating system directly, because FileInfo does not
// carry it yet; a test that needs a chosen time sets it on a real file.
//
// Thread safety: pure functions; any number of threads at once.
#ifndef CORE_JOURNAL_FILE_STAMP_H_
#define CORE_JOURNAL_FILE_STAMP_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/file_system.h"

namespace core::journal {

struct FileStamp {
  std::int64_t size = -1;     // bytes; -1: not known
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
  std::string sha256;         // 64 lower-case hexadecimal digits; empty: not known

  bool known() const { return size >= 0 && !sha256.empty(); }
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// True when a and b agree on size and modification time (the digest is not read).
inline bool SameSizeAndTime(const FileStamp& a, const FileStamp& b) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// The SHA-256 of the file's bytes as 64 lower-case hexadecimal digits.
Result<std::string> Sha256OfFile(FileSystem& fs, const std::string& path);

// Size and modification time only (sha256 left empty); follows symbolic links.
Result<FileStamp> StatStamp(FileSystem& fs, const std::string& path);

// Size, modification time and digest. The size and time are taken before the
// bytes are read; a file that changes while it is read gives a stamp that will
// not match it later, which errs on the safe side.
Result<FileStamp> StampFile(FileSystem& fs, const std::string& path);

// Sets the file's modification time (the access time is left alone), on the
// operating system directly like the time that StatStamp reads.
Error SetModTime(const std::string& path, std::int64_t mtime_ns);

// Whether the file at path is no longer the one `recorded` describes: its size
// or modification time differ, or (when those agree and the recorded digest is
// known) its bytes do. A file that cannot be examined is an error.
Result<bool> ChangedSince(FileSystem& fs, const std::string& path, const FileStamp& recorded);

}  // namespace core::journal

#endif  // CORE_JOURNAL_FILE_STAMP_H_
