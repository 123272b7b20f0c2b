/*
 * Wraps a FileSystem so tests can make chosen calls fail: every operation, including reads,
 * writes, syncs and closes on files it opened, first goes through Check, which counts the call,
 * runs the optional hook and may return an errno-based error; only when Check passes is the call
 * forwarded to the base. Rules, counts and hook share one mutex, so rules may be added or removed
 * from any thread while calls run. Opened files keep a reference to the wrapper and their opening
 * path, so the wrapper must outlive them and their later calls match rules by that path.
 */
#include "testing/base/fault_file_system.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/filepath.h"

namespace core {

const char* FsOpName(FsOp op) {
  // Indexed by the enum's value, so the names must stay in FsOp's order and number kFsOpCount.
  static const char* const kNames[kFsOpCount] = {
      "stat", "lstat", "readdir", "open-read", "read",   "open-write", "write",
      "sync", "close", "chmod",   "rename",    "remove", "mkdir",      "sync-dir"};
  return kNames[static_cast<int>(op)];
}

namespace {

class FaultReadableFile : public ReadableFile {
 public:
  FaultReadableFile(FaultInjectingFileSystem& fs, std::unique_ptr<ReadableFile> base,
                    std::string path)
      : fs_(fs), base_(std::move(base)), path_(std::move(path)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // An injected failure returns before the base read, so the base file is never read.
    if (Error e = fs_.Check(FsOp::kRead, path_)) return {0, e};
    return base_->Read(buf);
  }

 private:
  FaultInjectingFileSystem& fs_;
  std::unique_ptr<ReadableFile> base_;
  std::string path_;
};

class FaultRandomAccessFile : public RandomAccessFile {
 public:
  FaultRandomAccessFile(FaultInjectingFileSystem& fs, std::unique_ptr<RandomAccessFile> base,
                        std::string path)
      : fs_(fs), base_(std::move(base)), path_(std::move(path)) {}
  Result<std::size_t> ReadAt(std::span<char> buf, std::uint64_t offset) override {
    if (Error e = fs_.Check(FsOp::kRead, path_)) return {0, e};
    return base_->ReadAt(buf, offset);
  }
  // Size is not a counted operation and never fails by rule.
  std::uint64_t Size() const override { return base_->Size(); }

 private:
  FaultInjectingFileSystem& fs_;
  std::unique_ptr<RandomAccessFile> base_;
  std::string path_;
};

class FaultWritableFile : public WritableFile {
 public:
  FaultWritableFile(FaultInjectingFileSystem& fs, std::unique_ptr<WritableFile> base,
                    std::string path)
      : fs_(fs), base_(std::move(base)), path_(std::move(path)) {}
  Error Write(std::string_view data) override {
    if (Error e = fs_.Check(FsOp::kWrite, path_)) return e;
    return base_->Write(data);
  }
  Error Sync() override {
    if (Error e = fs_.Check(FsOp::kSync, path_)) return e;
    return base_->Sync();
  }
  Error Close() override {
    // Check runs first and the base close always follows; an injected error wins over the base's
    // own.
    Error injected = fs_.Check(FsOp::kClose, path_);
    Error err = base_->Close();  // the descriptor is released either way
    return injected ? injected : err;
  }

 private:
  FaultInjectingFileSystem& fs_;
  std::unique_ptr<WritableFile> base_;
  std::string path_;
};

}  // namespace

FaultInjectingFileSystem::FaultInjectingFileSystem(FileSystem& base) : base_(base) {}

void FaultInjectingFileSystem::FailNth(FsOp op, int n, int errnum, std::string path_contains) {
  MutexLock lock(mu_);
  // remaining stores n-1: n=1 gives 0 and fails the next matching call, n=3 lets two pass and
  // fails the third. Values below 1 give a negative remaining and so act like FailAlways.
  rules_.push_back({op, n - 1, errnum, std::move(path_contains)});
}

void FaultInjectingFileSystem::FailAlways(FsOp op, int errnum, std::string path_contains) {
  MutexLock lock(mu_);
  rules_.push_back({op, -1, errnum, std::move(path_contains)});
}

void FaultInjectingFileSystem::Heal() {
  MutexLock lock(mu_);
  // Only rules go; counts and the hook remain.
  rules_.clear();
}

int FaultInjectingFileSystem::Count(FsOp op) const {
  MutexLock lock(mu_);
  return counts_[static_cast<int>(op)];
}

int FaultInjectingFileSystem::TotalCount() const {
  MutexLock lock(mu_);
  int total = 0;
  for (int c : counts_) total += c;
  return total;
}

void FaultInjectingFileSystem::SetHook(std::function<void(FsOp, const std::string&)> hook) {
  MutexLock lock(mu_);
  hook_ = std::move(hook);
}

Error FaultInjectingFileSystem::Check(FsOp op, const std::string& path, std::string_view other) {
  std::function<void(FsOp, const std::string&)> hook;
  int errnum = 0;
  {
    MutexLock lock(mu_);
    // The hook is copied under the lock and called after it is released, so it may call back into
    // the wrapper or end the process with no lock held.
    hook = hook_;
    // Counted before the rules, so failed calls count too.
    ++counts_[static_cast<int>(op)];
    // Rules are tried in the order they were added; a counting-down rule that matches is
    // decremented and the search goes on, but the first rule that fires ends it, so rules after it
    // are not decremented for this call.
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
      if (it->op != op) continue;
      if (!it->path_contains.empty() && path.find(it->path_contains) == std::string::npos &&
          other.find(it->path_contains) == std::string_view::npos) {
        continue;
      }
      if (it->remaining < 0) {
        errnum = it->errnum;
        break;
      }
      if (it->remaining == 0) {
        errnum = it->errnum;
        // A FailNth rule fires once and is removed; the break follows because erase invalidated
        // it.
        rules_.erase(it);
        break;
      }
      --it->remaining;
    }
  }
  if (hook) hook(op, path);
  // The error is named by the operation, for example rename, and by the path.
  if (errnum != 0) return Error::FromErrno(errnum, FsOpName(op), path);
  return {};
}

Result<FileInfo> FaultInjectingFileSystem::Stat(const std::string& path) {
  if (Error e = Check(FsOp::kStat, path)) return {{}, e};
  return base_.Stat(path);
}

Result<FileInfo> FaultInjectingFileSystem::Lstat(const std::string& path) {
  if (Error e = Check(FsOp::kLstat, path)) return {{}, e};
  return base_.Lstat(path);
}

Result<std::vector<DirEntry>> FaultInjectingFileSystem::ReadDir(const std::string& path) {
  if (Error e = Check(FsOp::kReadDir, path)) return {{}, e};
  return base_.ReadDir(path);
}

Result<std::vector<DirEntry>> FaultInjectingFileSystem::ReadDirAndExamine(
    const std::string& path, const std::function<bool(const DirEntry&)>& examine) {
  if (Error e = Check(FsOp::kReadDir, path)) return {{}, e};
  auto [entries, err] = base_.ReadDirAndExamine(path, examine);
  // A base listing error comes back with no entries.
  if (err) return {{}, err};
  for (DirEntry& e : entries) {
    if (!e.examined) continue;
    std::string full = filepath::Join(path, e.name);
    // An injected lstat failure is stored in that entry, with its info cleared, instead of failing
    // the whole listing; entries not examined are not counted.
    if (Error injected = Check(FsOp::kLstat, full)) {
      e.info = {};
      e.info_err = injected;
    }
  }
  return {std::move(entries), {}};
}

Result<std::unique_ptr<ReadableFile>> FaultInjectingFileSystem::OpenRead(const std::string& path) {
  if (Error e = Check(FsOp::kOpenRead, path)) return {nullptr, e};
  auto [f, err] = base_.OpenRead(path);
  if (err) return {nullptr, err};
  // The file is wrapped with the path it was opened by, which later kRead rules match against.
  return {std::make_unique<FaultReadableFile>(*this, std::move(f), path), {}};
}

Result<std::unique_ptr<RandomAccessFile>> FaultInjectingFileSystem::OpenRandomAccess(
    const std::string& path) {
  if (Error e = Check(FsOp::kOpenRead, path)) return {nullptr, e};
  auto [f, err] = base_.OpenRandomAccess(path);
  if (err) return {nullptr, err};
  return {std::make_unique<FaultRandomAccessFile>(*this, std::move(f), path), {}};
}

Result<std::unique_ptr<WritableFile>> FaultInjectingFileSystem::OpenWrite(const std::string& path,
                                                                          OpenMode mode,
                                                                          std::uint32_t perm) {
  if (Error e = Check(FsOp::kOpenWrite, path)) return {nullptr, e};
  auto [f, err] = base_.OpenWrite(path, mode, perm);
  if (err) return {nullptr, err};
  return {std::make_unique<FaultWritableFile>(*this, std::move(f), path), {}};
}

Error FaultInjectingFileSystem::Chmod(const std::string& path, std::uint32_t perm) {
  if (Error e = Check(FsOp::kChmod, path)) return e;
  return base_.Chmod(path, perm);
}

Error FaultInjectingFileSystem::Rename(const std::string& from, const std::string& to) {
  // The destination goes in as other, so a rule's text may match either name.
  if (Error e = Check(FsOp::kRename, from, to)) return e;
  return base_.Rename(from, to);
}

Error FaultInjectingFileSystem::Remove(const std::string& path) {
  if (Error e = Check(FsOp::kRemove, path)) return e;
  return base_.Remove(path);
}

Error FaultInjectingFileSystem::Mkdir(const std::string& path, std::uint32_t perm) {
  if (Error e = Check(FsOp::kMkdir, path)) return e;
  return base_.Mkdir(path, perm);
}

Error FaultInjectingFileSystem::SyncDir(const std::string& path) {
  if (Error e = Check(FsOp::kSyncDir, path)) return e;
  return base_.SyncDir(path);
}

}  // namespace core
