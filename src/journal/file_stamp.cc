/*
 * Builds and compares file stamps. StatStamp takes the size from the FileSystem and a nanosecond
 * modification time from stat. Sha256OfFile streams the file's bytes through an OpenSSL digest,
 * and StampFile runs StatStamp and then Sha256OfFile. ChangedSince decides from size and time
 * first, and reads the digest only when those agree and a digest was recorded.
 */
#include "journal/file_stamp.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace core::journal {
namespace {

// Files are hashed in 256 KiB reads: a 1 MiB file takes four reads, then a fifth that returns 0
// and ends the loop.
constexpr std::size_t kReadBufferSize = 256 * 1024;

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

Result<std::int64_t> ModTimeNs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {0, Error::FromErrno(errno, "stat", path)};
  // Seconds and nanoseconds fold into one count, so 2 s plus 5 ns becomes 2000000005.
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, {}};
}

}  // namespace

Result<std::string> Sha256OfFile(FileSystem& fs, const std::string& path) {
  auto [in, err] = fs.OpenRead(path);
  if (err) return {"", err};
  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return {"", Error::New("sha256 " + path + ": cannot initialise the digest")};
  }
  std::vector<char> buf(kReadBufferSize);
  for (;;) {
    auto [n, rerr] = in->Read(buf);
    if (rerr) return {"", rerr};
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) {
      return {"", Error::New("sha256 " + path + ": digest update failed")};
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
    return {"", Error::New("sha256 " + path + ": digest failed")};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  // Each byte becomes two digits, high nibble first: 0xa7 gives "a7". The 32-byte SHA-256
  // therefore yields 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0x0f]);
  }
  return {std::move(hex), {}};
}

Result<FileStamp> StatStamp(FileSystem& fs, const std::string& path) {
  auto [info, err] = fs.Stat(path);
  if (err) return {{}, err};
  auto [mtime, terr] = ModTimeNs(path);
  if (terr) return {{}, terr};
  FileStamp stamp;
  stamp.size = info.size;
  stamp.mtime_ns = mtime;
  return {stamp, {}};
}

Result<FileStamp> StampFile(FileSystem& fs, const std::string& path) {
  auto [stamp, err] = StatStamp(fs, path);
  if (err) return {{}, err};
  auto [sha, herr] = Sha256OfFile(fs, path);
  if (herr) return {{}, herr};
  stamp.sha256 = std::move(sha);
  return {stamp, {}};
}

Error SetModTime(const std::string& path, std::int64_t mtime_ns) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time untouched; only the second entry, the modification time, is
  // changed.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(mtime_ns / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(mtime_ns % 1'000'000'000);
  // Integer division truncates toward zero, so -1 ns first splits into 0 s and -1 ns. This carries
  // it to -1 s and 999999999 ns.
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1'000'000'000;
    times[1].tv_sec -= 1;
  }
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return Error::FromErrno(errno, "utimensat", path);
  }
  return {};
}

Result<bool> ChangedSince(FileSystem& fs, const std::string& path, const FileStamp& recorded) {
  auto [now, err] = StatStamp(fs, path);
  if (err) return {false, err};
  if (!SameSizeAndTime(now, recorded)) return {true, {}};
  // With no recorded digest, an agreeing size and time count as unchanged, and the file is not
  // read.
  if (recorded.sha256.empty()) return {false, {}};
  auto [sha, herr] = Sha256OfFile(fs, path);
  if (herr) return {false, herr};
  return {sha != recorded.sha256, {}};
}

}  // namespace core::journal
