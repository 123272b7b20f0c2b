// A FileSystem for tests that fails chosen calls on purpose: it wraps any
// FileSystem, forwards every call and fails the ones it was told to fail with
// chosen errno values, counting calls per kind.
//
//   FaultInjectingFileSystem fs(RealFileSystem());
//   fs.FailNth(FsOp::kRename, 1, ENOSPC, "backup");
//
// Thread safety: may be used from any number of threads at once.
#ifndef CORE_TESTING_BASE_FAULT_FILE_SYSTEM_H_
#define CORE_TESTING_BASE_FAULT_FILE_SYSTEM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "base/mutex.h"

namespace core {

enum class FsOp {
  kStat,
  kLstat,
  kReadDir,
  kOpenRead,
  kRead,
  kOpenWrite,
  kWrite,
  kSync,
  kClose,
  kChmod,
  kRename,
  kRemove,
  kMkdir,
  kSyncDir,
};
inline constexpr int kFsOpCount = 14;
const char* FsOpName(FsOp op);

// Forwards every call to `base`, counting calls per kind, and fails the calls it
// was told to fail with an errno value (the call then does nothing). A rule
// matches calls of one kind whose path contains `path_contains` (empty: any path;
// reads, writes, syncs and closes of a file count under the path it was opened
// with; OpenRandomAccess counts as kOpenRead and ReadAt as kRead; a rename matches on either name).
// The base must outlive the wrapper and the files it opened.
class FaultInjectingFileSystem : public FileSystem {
 public:
  explicit FaultInjectingFileSystem(FileSystem& base);

  // Fails the n-th matching call of `op` (1 = the next one) from now on.
  void FailNth(FsOp op, int n, int errnum, std::string path_contains = {}) EXCLUDES(mu_);
  // Fails every matching call of `op` from now on.
  void FailAlways(FsOp op, int errnum, std::string path_contains = {}) EXCLUDES(mu_);
  // Removes every rule.
  void Heal() EXCLUDES(mu_);
  // Calls of `op` so far (failed ones included).
  int Count(FsOp op) const EXCLUDES(mu_);
  // Calls of every kind so far.
  int TotalCount() const EXCLUDES(mu_);
  // Called before every operation, outside the wrapper's lock (the kill test
  // uses it to end the process at a chosen call).
  void SetHook(std::function<void(FsOp, const std::string& path)> hook) EXCLUDES(mu_);

  Result<FileInfo> Stat(const std::string& path) override;
  Result<FileInfo> Lstat(const std::string& path) override;
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
  // Counts one kReadDir call and one kLstat call per examined entry.
  Result<std::vector<DirEntry>> ReadDirAndExamine(
      const std::string& path, const std::function<bool(const DirEntry&)>& examine) override;
  Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& path) override;
  Result<std::unique_ptr<RandomAccessFile>> OpenRandomAccess(const std::string& path) override;
  Result<std::unique_ptr<WritableFile>> OpenWrite(const std::string& path, OpenMode mode,
                                                  std::uint32_t perm) override;
  Error Chmod(const std::string& path, std::uint32_t perm) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error Remove(const std::string& path) override;
  Error Mkdir(const std::string& path, std::uint32_t perm) override;
  Error SyncDir(const std::string& path) override;

  // Counts the call, runs the hook and returns the injected error, if any. A rule
  // matches when its text is in `path` or in `other` (a rename's destination).
  Error Check(FsOp op, const std::string& path, std::string_view other = {}) EXCLUDES(mu_);

 private:
  struct Rule {
    FsOp op;
    int remaining;  // matching calls to let pass before failing; -1: fail always
    int errnum;
    std::string path_contains;
  };
  FileSystem& base_;
  mutable Mutex mu_;
  std::vector<Rule> rules_ GUARDED_BY(mu_);
  int counts_[kFsOpCount] GUARDED_BY(mu_) = {};
  std::function<void(FsOp, const std::string&)> hook_ GUARDED_BY(mu_);
};

}  // namespace core

#endif  // CORE_TESTING_BASE_FAULT_FILE_SYSTEM_H_
