// The narrow file-system seam of the process, and the copy helpers built on it.
//
// Code that touches files (the image registry, backups, the compression pipeline)
// does so through a FileSystem, so that tests can substitute one that fails on
// purpose. RealFileSystem() is the operating system's; the tests' fault-injecting
// one is in testing/base/fault_file_system.h.
//
//   FileSystem& fs = RealFileSystem();
//   auto [info, err] = fs.Stat(path);
//   Error e = CopyFile(fs, src, dst, {.new_file_mode = 0644});
//
// Errors carry the operating system's text in the form "open /a/b: no such file
// or directory" (see Error::FromErrno).
//
// Thread safety: RealFileSystem() may be used from any number of threads at
// once. A ReadableFile or WritableFile belongs to one
// thread at a time.
#ifndef CORE_BASE_FILE_SYSTEM_H_
#define CORE_BASE_FILE_SYSTEM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace core {

enum class FileType { kRegular, kDirectory, kSymlink, kOther, kUnknown };

struct FileInfo {
  std::string name;       // last element of the examined path
  std::int64_t size = 0;  // bytes; for a symbolic link examined with Lstat, the link's own size
  FileType type = FileType::kUnknown;
  std::uint32_t mode = 0;    // permission bits (07777)
  std::uint64_t device = 0;  // device and inode: two infos with equal pairs are one file
  std::uint64_t inode = 0;
  bool IsDir() const { return type == FileType::kDirectory; }
};

// True when both infos describe the same file on disk (not merely equal names).
bool SameFile(const FileInfo& a, const FileInfo& b);

// One entry of a directory listing. `type` comes from the listing itself and is
// kUnknown when the file system does not say; it is never the target of a link.
struct DirEntry {
  std::string name;
  FileType type = FileType::kUnknown;
  // Filled by ReadDirAndExamine for the entries it was asked to examine.
  bool examined = false;
  FileInfo info;   // as Lstat would give it
  Error info_err;  // the examination's error
};

// A file open for reading; closed by the destructor.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to buf.size() bytes; 0 at end of file.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

// A file open for reading at chosen positions (pread), for decoders that jump
// around in their source; closed by the destructor.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // Reads up to buf.size() bytes at `offset`; 0 at or past the end of file.
  virtual Result<std::size_t> ReadAt(std::span<char> buf, std::uint64_t offset) = 0;
  // The size in bytes when the file was opened.
  virtual std::uint64_t Size() const = 0;
};

// A file open for writing. Close() reports the last write errors; the destructor
// closes silently if Close() was not called.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of data (retrying short writes).
  virtual Error Write(std::string_view data) = 0;
  // Flushes the file's data to the disk (fsync).
  virtual Error Sync() = 0;
  virtual Error Close() = 0;
};

enum class OpenMode {
  kCreateOrTruncate,  // O_CREAT | O_TRUNC
  kCreateExclusive,   // O_CREAT | O_EXCL: fails when the name exists
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Examines path, following symbolic links.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Examines path itself: a link is reported as kSymlink with its own size.
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  // The entries of a directory other than "." and "..", in no particular order.
  virtual Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  // ReadDir, and examines without following links each entry for which
  // `examine(entry)` is true (filling info or info_err). The operating system's
  // version examines relative to the open directory, which saves resolving the
  // whole path once per entry; this default examines each joined path.
  virtual Result<std::vector<DirEntry>> ReadDirAndExamine(
      const std::string& path, const std::function<bool(const DirEntry&)>& examine);
  virtual Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& path) = 0;
  // Opens for positioned reads and learns the size ("stat <path>: ..." when that fails).
  virtual Result<std::unique_ptr<RandomAccessFile>> OpenRandomAccess(const std::string& path) = 0;
  // Opens for writing; a new file gets `perm` before the process's file-creation mask.
  virtual Result<std::unique_ptr<WritableFile>> OpenWrite(const std::string& path, OpenMode mode,
                                                          std::uint32_t perm) = 0;
  // Sets permission bits exactly (the file-creation mask does not apply).
  virtual Error Chmod(const std::string& path, std::uint32_t perm) = 0;
  // Atomically replaces `to` (same file system only).
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // Deletes a file (not a directory).
  virtual Error Remove(const std::string& path) = 0;
  // Creates one directory with `perm` before the file-creation mask; EEXIST is an error.
  virtual Error Mkdir(const std::string& path, std::uint32_t perm) = 0;
  // Flushes a directory's entries (a rename or a new name inside it) to the disk.
  virtual Error SyncDir(const std::string& path) = 0;
};

// The operating system's file system; lives as long as the process.
FileSystem& RealFileSystem();

// Opens path (following links) for reading when it is a regular file, and never
// blocks doing so: a FIFO, a device or a socket put where an image was would
// otherwise stall the reader until somebody writes into it (or forever). Returns
// a close-on-exec descriptor in blocking mode that the caller closes, or the
// error "open <path>: not a regular file" (kind kUnsupported). RealFileSystem()'s
// OpenRead and OpenRandomAccess open through it.
Result<int> OpenRegularFile(const std::string& path);

// True when a FileSystem error says that the file does not exist (ENOENT).
bool IsNotExist(const Error& err);

// ---------------------------------------------------------------------------
// Helpers built on the seam.

// Creates path and every missing parent with `perm` before the file-creation mask.
// No error when path already is a directory.
Error MkdirAll(FileSystem& fs, const std::string& path, std::uint32_t perm);

// Reads a whole file.
Result<std::string> ReadFile(FileSystem& fs, const std::string& path);

// The size in bytes of the file at path, following symbolic links. On failure 0
// and the examination's error ("stat /a/b: no such file or directory").
Result<std::int64_t> FileSize(FileSystem& fs, const std::string& path);

// Creates or truncates path (a new file gets `perm` before the file-creation mask)
// and writes bytes. Not atomic: a failure can leave the file partly written.
Error WriteFile(FileSystem& fs, const std::string& path, std::string_view bytes,
                std::uint32_t perm = 0666);

struct CopyOptions {
  // Permission bits (before the file-creation mask) of a destination that did not
  // exist. An existing destination keeps its own permission bits.
  std::uint32_t new_file_mode = 0666;
  // A destination that did not exist gets the source's permission bits instead
  // (exactly, not masked): a backup, and an original put back from it, keep the
  // original's bits.
  bool keep_source_mode = false;
  // Read the written copy back and compare it byte for byte with the source before
  // it takes the destination's name; a difference fails the copy.
  bool verify = false;
  // The name the bytes are written under before they take dst's name (in dst's
  // directory); empty: a fresh temporary name. A folder shared with other
  // processes that tells its files apart by name gives one it recognises.
  std::string temporary_name;
};

// Copies src to dst so that dst is, at every moment, either its old self or the
// complete copy: the bytes go to a temporary name in dst's directory, are flushed,
// (optionally verified,) renamed over dst, and the directory is flushed. A missing
// directory of dst is created with its parents (0777). On failure the temporary
// file is deleted and dst is untouched. If dst is a symbolic link, the link itself
// is replaced by the copy; its target is not written.
Error CopyFile(FileSystem& fs, const std::string& src, const std::string& dst,
               const CopyOptions& options = {});

// Writes bytes to path with the same guarantees as CopyFile.
Error WriteFileAtomic(FileSystem& fs, const std::string& path, std::string_view bytes,
                      std::uint32_t new_file_mode = 0666);

// Compares two files byte for byte. Returns true when equal; an error when either
// cannot be read.
Result<bool> FilesEqual(FileSystem& fs, const std::string& a, const std::string& b);

// True when name is one of the temporary names that CopyFile and WriteFileAtomic
// use (".core-tmp-" followed by 16 hexadecimal digits).
bool IsTemporaryName(std::string_view name);

}  // namespace core

#endif  // CORE_BASE_FILE_SYSTEM_H_
