#include "img/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace core::img {

Result<std::size_t> Source::ReadFull(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = Read(buf.subspan(got));
    if (err) return {got, err};
    if (n == 0) break;
    got += n;
  }
  return {got, Error()};
}

Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, Error::FromErrno(errno, "open", path)};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error err = Error::FromErrno(errno, "stat", path);
    ::close(fd);
    return {nullptr, err};
  }
  const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return {std::unique_ptr<FileSource>(new FileSource(fd, path, size)), Error()};
}

FileSource::~FileSource() { ::close(fd_); }

Result<std::size_t> FileSource::Read(std::span<std::uint8_t> buf) {
  if (buf.empty() || pos_ > static_cast<std::uint64_t>(INT64_MAX)) return {0, Error()};
  for (;;) {
    const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(pos_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {0, Error::FromErrno(errno, "read", path_)};
    pos_ += static_cast<std::uint64_t>(n);
    bytes_read_ += static_cast<std::uint64_t>(n);
    return {static_cast<std::size_t>(n), Error()};
  }
}

Result<std::size_t> BytesSource::Read(std::span<std::uint8_t> buf) {
  if (pos_ >= bytes_.size()) return {0, Error()};
  const std::size_t n = std::min<std::uint64_t>(buf.size(), bytes_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  bytes_read_ += n;
  return {n, Error()};
}

}  // namespace core::img
