#include "tiff/io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace core::io {

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

namespace {

const Error errNegativePosition = Error::New("seek: negative position");
const Error errBadWhence = Error::New("seek: invalid whence");

// ReadAll grows its buffer in steps of this size, so that a source that claims
// much and delivers little never causes a large allocation.
constexpr std::size_t kReadAllChunk = 64 * 1024;

}  // namespace

Result<std::size_t> ReadFull(Reader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = r.Read(buf.subspan(got));
    got += n;
    if (err) {
      if (got >= buf.size()) break;
      if (err == ErrEOF) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {got, err};
    }
    if (n == 0) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};  // a reader that stalls
  }
  return {got, Error()};
}

Result<std::vector<std::uint8_t>> ReadAll(Reader& r) {
  std::vector<std::uint8_t> out;
  for (;;) {
    std::size_t used = out.size();
    out.resize(used + kReadAllChunk);
    auto [n, err] = r.Read(std::span(out).subspan(used));
    out.resize(used + n);
    if (err == ErrEOF) return {std::move(out), Error()};
    if (err) return {{}, err};
    if (n == 0) return {std::move(out), Error()};
  }
}

Result<std::size_t> BytesReader::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {0, Error()};
  if (pos_ >= static_cast<std::int64_t>(data_.size())) return {0, ErrEOF};
  std::size_t start = static_cast<std::size_t>(pos_);
  std::size_t n = std::min(buf.size(), data_.size() - start);
  std::memcpy(buf.data(), data_.data() + start, n);
  pos_ += static_cast<std::int64_t>(n);
  return {n, Error()};
}

Result<std::int64_t> BytesReader::Seek(std::int64_t offset, Whence whence) {
  std::int64_t base = 0;
  switch (whence) {
    case Whence::kStart: base = 0; break;
    case Whence::kCurrent: base = pos_; break;
    case Whence::kEnd: base = static_cast<std::int64_t>(data_.size()); break;
    default: return {pos_, errBadWhence};
  }
  if (offset < 0 ? base < -offset : base > std::numeric_limits<std::int64_t>::max() - offset) {
    return {pos_, errNegativePosition};
  }
  pos_ = base + offset;
  return {pos_, Error()};
}

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {nullptr, Error::FromErrno(errno, "open", path)};
  return {std::unique_ptr<FileReader>(new FileReader(f, path)), Error()};
}

FileReader::~FileReader() { std::fclose(f_); }

Result<std::size_t> FileReader::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {0, Error()};
  std::size_t n = std::fread(buf.data(), 1, buf.size(), f_);
  if (n < buf.size() && std::ferror(f_)) {
    int e = errno;
    std::clearerr(f_);
    return {n, Error::FromErrno(e, "read", path_)};
  }
  std::clearerr(f_);  // forget end-of-file so that a later seek and read work
  if (n == 0) return {0, ErrEOF};
  return {n, Error()};
}

Result<std::int64_t> FileReader::Seek(std::int64_t offset, Whence whence) {
  int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  if (fseeko(f_, static_cast<off_t>(offset), w) != 0) {
    return {static_cast<std::int64_t>(ftello(f_)), Error::FromErrno(errno, "seek", path_)};
  }
  return {static_cast<std::int64_t>(ftello(f_)), Error()};
}

Result<std::size_t> CountingReader::Read(std::span<std::uint8_t> buf) {
  auto res = inner_.Read(buf);
  bytes_read_ += res.value;
  return res;
}

Result<std::int64_t> CountingReader::Seek(std::int64_t offset, Whence whence) {
  return inner_.Seek(offset, whence);
}

}  // namespace core::io
