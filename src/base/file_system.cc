/*
 * Implements the FileSystem interface over POSIX calls. Descriptors are wrapped in reader,
 * random-access and writer classes that retry interrupted calls and turn errno into Errors with
 * kinds. On top of any FileSystem, free functions create directory chains and read, compare and
 * write whole files. Files are replaced atomically by writing a uniquely named temporary in the
 * same directory, syncing it, giving it the final permission bits, renaming it over the target and
 * syncing the directory.
 */
#include "base/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>

#include "base/filepath.h"

namespace core {
namespace {

// Each buffer used for copying, comparing and reading whole files is 256 KiB.
constexpr std::size_t kCopyBufferSize = 256 * 1024;

// A symlink shows up only through lstat-based results; FIFOs, sockets and devices become kOther.
FileType TypeFromMode(mode_t m) {
  if (S_ISREG(m)) return FileType::kRegular;
  if (S_ISDIR(m)) return FileType::kDirectory;
  if (S_ISLNK(m)) return FileType::kSymlink;
  return FileType::kOther;
}

FileInfo InfoFromStat(const std::string& path, const struct stat& st) {
  FileInfo info;
  info.name = filepath::Base(path);
  info.size = static_cast<std::int64_t>(st.st_size);
  info.type = TypeFromMode(st.st_mode);
  // Keeps the permission, set-user-ID, set-group-ID and sticky bits and drops the file type bits,
  // so mode can be passed to Chmod unchanged.
  info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  return info;
}

class RealReadableFile : public ReadableFile {
 public:
  RealReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~RealReadableFile() override { ::close(fd_); }

  // Retries a read interrupted by a signal. A count of 0 means end of file, and a count below
  // buf.size() is not an error.
  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return {static_cast<std::size_t>(n), {}};
      if (errno != EINTR) return {0, Error::FromErrno(errno, "read", path_)};
    }
  }

 private:
  int fd_;
  std::string path_;
};

class RealRandomAccessFile : public RandomAccessFile {
 public:
  RealRandomAccessFile(int fd, std::string path, std::uint64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  ~RealRandomAccessFile() override { ::close(fd_); }

  Result<std::size_t> ReadAt(std::span<char> buf, std::uint64_t offset) override {
    // An empty buffer, or an offset above INT64_MAX, returns 0 bytes without calling pread and
    // without an error.
    if (buf.empty() || offset > static_cast<std::uint64_t>(INT64_MAX)) return {0, {}};
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n >= 0) return {static_cast<std::size_t>(n), {}};
      if (errno != EINTR) return {0, Error::FromErrno(errno, "read", path_)};
    }
  }
  // The size fstat found when the file was opened; later growth or truncation is not seen.
  std::uint64_t Size() const override { return size_; }

 private:
  int fd_;
  std::string path_;
  std::uint64_t size_;
};

class RealWritableFile : public WritableFile {
 public:
  RealWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~RealWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // write may take fewer bytes than given, so the loop drops what was written and writes the rest
  // until nothing is left.
  Error Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno(errno, "write", path_);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Error Sync() override {
    if (::fsync(fd_) != 0) return Error::FromErrno(errno, "sync", path_);
    return {};
  }

  Error Close() override {
    // fd_ is cleared before closing, so the destructor does not close the descriptor again and a
    // second Close returns no error.
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return Error::FromErrno(errno, "close", path_);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class RealFs : public FileSystem {
 public:
  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {{}, Error::FromErrno(errno, "stat", path)};
    return {InfoFromStat(path, st), {}};
  }

  Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return {{}, Error::FromErrno(errno, "lstat", path)};
    return {InfoFromStat(path, st), {}};
  }

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    return ReadDirAndExamine(path, nullptr);
  }

  // Reads every name first and examines afterwards, so examine sees the complete list. fstatat on
  // the open directory's descriptor avoids rebuilding paths, and AT_SYMLINK_NOFOLLOW makes it
  // behave like Lstat.
  Result<std::vector<DirEntry>> ReadDirAndExamine(
      const std::string& path, const std::function<bool(const DirEntry&)>& examine) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return {{}, Error::FromErrno(errno, "open", path)};
    std::vector<DirEntry> entries;
    for (;;) {
      // readdir signals both the end and a failure with null; clearing errno before each call
      // tells the two apart after the loop.
      errno = 0;
      struct dirent* d = ::readdir(dir);
      if (d == nullptr) break;
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      DirEntry e;
      e.name = d->d_name;
      switch (d->d_type) {
        case DT_REG:
          e.type = FileType::kRegular;
          break;
        case DT_DIR:
          e.type = FileType::kDirectory;
          break;
        case DT_LNK:
          e.type = FileType::kSymlink;
          break;
        // Some file systems do not fill d_type; kUnknown tells the caller that a stat is needed to
        // learn the type.
        case DT_UNKNOWN:
          e.type = FileType::kUnknown;
          break;
        default:
          e.type = FileType::kOther;
          break;
      }
      entries.push_back(std::move(e));
    }
    int err = errno;
    // A failed read skips examination and discards every entry read so far.
    if (err == 0 && examine) {
      for (DirEntry& e : entries) {
        if (!examine(e)) continue;
        e.examined = true;
        struct stat st;
        if (::fstatat(::dirfd(dir), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // The error names the full path, while a successful info gets only the entry's name.
          e.info_err = Error::FromErrno(errno, "lstat", filepath::Join(path, e.name));
        } else {
          e.info = InfoFromStat(e.name, st);
        }
      }
    }
    ::closedir(dir);
    if (err != 0) return {{}, Error::FromErrno(err, "readdirent", path)};
    return {std::move(entries), {}};
  }

  Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& path) override {
    auto [fd, err] = OpenRegularFile(path);
    if (err) return {nullptr, err};
    return {std::make_unique<RealReadableFile>(fd, path), {}};
  }

  Result<std::unique_ptr<RandomAccessFile>> OpenRandomAccess(const std::string& path) override {
    auto [fd, oerr] = OpenRegularFile(path);
    if (oerr) return {nullptr, oerr};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      Error err = Error::FromErrno(errno, "stat", path);
      ::close(fd);
      return {nullptr, err};
    }
    const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return {std::make_unique<RealRandomAccessFile>(fd, path, size), {}};
  }

  Result<std::unique_ptr<WritableFile>> OpenWrite(const std::string& path, OpenMode mode,
                                                  std::uint32_t perm) override {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    // kCreateExclusive fails with kExists when the name is taken, and any other mode truncates an
    // existing file. perm applies only when the file is created, reduced by the umask.
    flags |= mode == OpenMode::kCreateExclusive ? O_EXCL : O_TRUNC;
    int fd = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
    if (fd < 0) return {nullptr, Error::FromErrno(errno, "open", path)};
    return {std::make_unique<RealWritableFile>(fd, path), {}};
  }

  Error Chmod(const std::string& path, std::uint32_t perm) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(perm)) != 0) {
      return Error::FromErrno(errno, "chmod", path);
    }
    return {};
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      // errno is saved before the string operations, which may change it. FromErrno without op or
      // path gives only the system text, making for example "rename /a /b: no such file or
      // directory".
      const int errnum = errno;
      return Error::New("rename " + from + " " + to + ": " + Error::FromErrno(errnum).text(),
                        Error::KindOfErrno(errnum));
    }
    return {};
  }

  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Error::FromErrno(errno, "remove", path);
    return {};
  }

  Error Mkdir(const std::string& path, std::uint32_t perm) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
      return Error::FromErrno(errno, "mkdir", path);
    }
    return {};
  }

  Error SyncDir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno(errno, "open", path);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    // Some file systems cannot sync directories; that is not a failure of ours.
    if (rc != 0 && err != EINVAL && err != ENOTSUP) return Error::FromErrno(err, "sync", path);
    return {};
  }
};

// A fresh name for a temporary file; unique within the process and, with the
// process id and a random seed mixed in, across processes sharing a directory.
std::string TemporaryName() {
  // Shared by all threads; fetch_add gives each call its own number, starting at 1.
  static std::atomic<std::uint64_t> counter{0};
  // Computed once, on the first call, from random-device bits, the process id and the steady
  // clock.
  static const std::uint64_t seed = [] {
    std::random_device rd;
    std::uint64_t s = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    s ^= static_cast<std::uint64_t>(::getpid()) << 40;
    s ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return s;
  }();
  std::uint64_t x = seed + 0x9e3779b97f4a7c15ull * (counter.fetch_add(1) + 1);
  // splitmix64 finaliser: neighbouring counters give unrelated names.
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  x ^= x >> 31;
  static const char kHex[] = "0123456789abcdef";
  std::string name = ".core-tmp-";
  // 16 lowercase hex digits, most significant first, give 26-character names in the form
  // IsTemporaryName accepts.
  for (int i = 15; i >= 0; --i) name.push_back(kHex[(x >> (i * 4)) & 0xf]);
  return name;
}

// Compares the contents of two open files.
Result<bool> StreamsEqual(ReadableFile& a, ReadableFile& b) {
  std::vector<char> ba(kCopyBufferSize), bb(kCopyBufferSize);
  for (;;) {
    auto [na, ea] = a.Read(ba);
    if (ea) return {false, ea};
    // Fill the same amount from b (reads may return less than asked).
    std::size_t nb = 0;
    while (nb < na) {
      auto [n, eb] = b.Read(std::span<char>(bb.data() + nb, na - nb));
      if (eb) return {false, eb};
      if (n == 0) return {false, {}};
      nb += n;
    }
    // a has ended, so b must be at its end too, which a one-byte read shows. With a of 3 bytes and
    // b of 5, the second round reads 1 more byte from b and returns false.
    if (na == 0) {
      auto [n, eb] = b.Read(std::span<char>(bb.data(), 1));
      if (eb) return {false, eb};
      return {n == 0, {}};
    }
    if (std::memcmp(ba.data(), bb.data(), na) != 0) return {false, {}};
  }
}

// Copies src into a new temporary file beside dst and returns its name.
Result<std::string> WriteTemporaryCopy(FileSystem& fs, const std::string& dir, ReadableFile& in,
                                       std::uint32_t perm, const std::string& name) {
  // An empty name asks for a generated one. Either way kCreateExclusive makes an existing file at
  // that name an error rather than overwriting it.
  std::string tmp = filepath::Join(dir, name.empty() ? TemporaryName() : name);
  auto [out, err] = fs.OpenWrite(tmp, OpenMode::kCreateExclusive, perm);
  if (err) return {"", err};
  std::vector<char> buf(kCopyBufferSize);
  for (;;) {
    auto [n, rerr] = in.Read(buf);
    // A read error stops the loop like end of file, but is kept in err.
    if (rerr) err = rerr;
    if (rerr || n == 0) break;
    err = out->Write(std::string_view(buf.data(), n));
    if (err) break;
  }
  // Sync runs only after a clean copy and Close always runs; the first error met wins. On any
  // error the partial file is removed.
  if (!err) err = out->Sync();
  Error cerr = out->Close();
  if (!err) err = cerr;
  if (err) {
    fs.Remove(tmp).Ignore();
    return {"", err};
  }
  return {tmp, {}};
}

}  // namespace

bool IsNotExist(const Error& err) { return err.Is(ErrorKind::kNotFound); }

Result<int> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer; a device's
  // open may wait too. O_NOCTTY: a terminal never becomes ours.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {-1, Error::FromErrno(errno, "open", path)};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error err = Error::FromErrno(errno, "stat", path);
    ::close(fd);
    return {-1, err};
  }
  // Directories, FIFOs and devices are rejected after the open; every failure path closes fd.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return {-1, Error::New("open " + path + ": not a regular file", ErrorKind::kUnsupported)};
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears O_NONBLOCK again so that later reads of the regular file block as usual.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    Error err = Error::FromErrno(errno, "fcntl", path);
    ::close(fd);
    return {-1, err};
  }
  return {fd, {}};
}

// The general form for any FileSystem: ReadDir, then an Lstat on the joined path for each entry
// that examine accepts. A failed Lstat is kept in the entry's info_err and does not fail the whole
// call.
Result<std::vector<DirEntry>> FileSystem::ReadDirAndExamine(
    const std::string& path, const std::function<bool(const DirEntry&)>& examine) {
  auto [entries, err] = ReadDir(path);
  if (err) return {{}, err};
  if (examine) {
    for (DirEntry& e : entries) {
      if (!examine(e)) continue;
      e.examined = true;
      auto [info, ierr] = Lstat(filepath::Join(path, e.name));
      e.info = std::move(info);
      e.info_err = ierr;
    }
  }
  return {std::move(entries), {}};
}

// Device and inode together identify a file, so two paths or hard links to one file compare equal.
bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

FileSystem& RealFileSystem() {
  static RealFs* fs = new RealFs;  // never destroyed: used until the process ends
  return *fs;
}

// Stat follows symlinks, so a symlink to a directory counts as existing. Parents are made first,
// recursively, stopping at ".", "/" or a path that is its own Dir. For "a/b/c" with nothing
// present it makes "a", then "a/b", then "a/b/c".
Error MkdirAll(FileSystem& fs, const std::string& path, std::uint32_t perm) {
  auto [info, serr] = fs.Stat(path);
  if (!serr) {
    if (info.IsDir()) return {};
    return Error::New("mkdir " + path + ": not a directory");
  }
  std::string parent = filepath::Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MkdirAll(fs, parent, perm)) return err;
  }
  Error err = fs.Mkdir(path, perm);
  if (err) {
    // Somebody else may have made it meanwhile.
    auto [again, lerr] = fs.Lstat(path);
    // Lstat here, so only a real directory made meanwhile turns the failed Mkdir into success.
    if (!lerr && again.IsDir()) return {};
    return err;
  }
  return {};
}

// Reads to end of file in 256 KiB chunks; a read error discards the data gathered so far.
Result<std::string> ReadFile(FileSystem& fs, const std::string& path) {
  auto [in, err] = fs.OpenRead(path);
  if (err) return {"", err};
  std::string data;
  std::vector<char> buf(kCopyBufferSize);
  for (;;) {
    auto [n, rerr] = in->Read(buf);
    if (rerr) return {"", rerr};
    if (n == 0) break;
    data.append(buf.data(), n);
  }
  return {std::move(data), {}};
}

Result<std::int64_t> FileSize(FileSystem& fs, const std::string& path) {
  auto [info, err] = fs.Stat(path);
  if (err) return {0, err};
  return {info.size, {}};
}

// Truncates and rewrites path in place without syncing; WriteFileAtomic is the form that replaces
// the file whole.
Error WriteFile(FileSystem& fs, const std::string& path, std::string_view bytes,
                std::uint32_t perm) {
  auto [file, err] = fs.OpenWrite(path, OpenMode::kCreateOrTruncate, perm);
  if (err) return err;
  if (Error write_err = file->Write(bytes)) return write_err;
  return file->Close();
}

Error CopyFile(FileSystem& fs, const std::string& src, const std::string& dst,
               const CopyOptions& options) {
  auto [in, err] = fs.OpenRead(src);
  if (err) return err;
  std::string dir = filepath::Dir(dst);
  // Only a missing directory is created; any other Stat error is left for the later steps to
  // report.
  if (auto [dinfo, derr] = fs.Stat(dir); derr && IsNotExist(derr)) {
    if (Error merr = MkdirAll(fs, dir, 0777)) return merr;
  }
  // An existing destination keeps its permission bits; the temporary file is
  // created private and given them just before it takes the name.
  auto [old, oerr] = fs.Stat(dst);
  if (oerr && !IsNotExist(oerr)) return oerr;
  const bool exists = !oerr;
  std::optional<std::uint32_t> final_mode;
  // The final mode is the existing destination's, or else the source's when keep_source_mode is
  // set. With neither, the temporary is created with new_file_mode and keeps it.
  if (exists) {
    final_mode = old.mode;
  } else if (options.keep_source_mode) {
    auto [sinfo, serr] = fs.Stat(src);
    if (serr) return serr;
    final_mode = sinfo.mode;
  }
  // When a final mode is to be applied, the copy starts at 0600, so only the owner can open it
  // before Chmod runs.
  auto [tmp_path, werr] = WriteTemporaryCopy(
      fs, dir, *in, final_mode ? 0600 : options.new_file_mode, options.temporary_name);
  if (werr) return werr;
  const std::string tmp = tmp_path;  // lambdas cannot capture structured bindings in clang 14
  // Closes the source before verification, which opens it again by path.
  in.reset();
  auto fail = [&](Error e) {
    fs.Remove(tmp).Ignore();
    return e;
  };
  // Compares the source path, as it is now, with the temporary. A difference removes the temporary
  // and leaves dst as it was.
  if (options.verify) {
    auto [same, verr] = FilesEqual(fs, src, tmp);
    if (verr) return fail(verr);
    if (!same)
      return fail(Error::New("copy " + src + " " + dst + ": the copy differs from the source"));
  }
  if (final_mode) {
    if (Error e = fs.Chmod(tmp, *final_mode)) return fail(e);
  }
  // rename replaces dst in one step; syncing the directory afterwards makes the new name itself
  // durable.
  if (Error e = fs.Rename(tmp, dst)) return fail(e);
  return fs.SyncDir(dir);
}

Error WriteFileAtomic(FileSystem& fs, const std::string& path, std::string_view bytes,
                      std::uint32_t new_file_mode) {
  std::string dir = filepath::Dir(path);
  auto [old, oerr] = fs.Stat(path);
  if (oerr && !IsNotExist(oerr)) return oerr;
  const bool exists = !oerr;
  // The temporary sits in the target's directory, so the later rename stays within one file
  // system.
  std::string tmp = filepath::Join(dir, TemporaryName());
  auto [out, err] = fs.OpenWrite(tmp, OpenMode::kCreateExclusive, exists ? 0600 : new_file_mode);
  if (err) return err;
  err = out->Write(bytes);
  if (!err) err = out->Sync();
  Error cerr = out->Close();
  if (!err) err = cerr;
  // The old file's mode is restored before the rename, so the name never points at a 0600 copy.
  if (!err && exists) err = fs.Chmod(tmp, old.mode);
  if (!err) err = fs.Rename(tmp, path);
  if (err) {
    fs.Remove(tmp).Ignore();
    return err;
  }
  return fs.SyncDir(dir);
}

Result<bool> FilesEqual(FileSystem& fs, const std::string& a, const std::string& b) {
  auto [fa, ea] = fs.OpenRead(a);
  if (ea) return {false, ea};
  auto [fb, eb] = fs.OpenRead(b);
  if (eb) return {false, eb};
  return StreamsEqual(*fa, *fb);
}

bool IsTemporaryName(std::string_view name) {
  constexpr std::string_view kPrefix = ".core-tmp-";
  // Accepts exactly the form TemporaryName produces: ".core-tmp-" followed by 16 lowercase hex
  // digits. Uppercase digits or any other length return false.
  if (name.size() != kPrefix.size() + 16 || name.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : name.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace core
