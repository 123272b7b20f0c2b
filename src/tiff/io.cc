/*
 * Byte sources and the helpers that drain them. ReadFull and ReadAll loop over any Reader and turn
 * ErrEOF into success, ErrUnexpectedEOF or the end of the data. BytesReader and FileReader each
 * keep their own int64 position, which Read advances and Seek replaces. CountingReader forwards
 * both calls to another ReadSeeker and adds up the bytes each Read returns.
 */
#include "tiff/io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace core::io {

constinit const FixedError ErrEOF("EOF");
constinit const FixedError ErrUnexpectedEOF("unexpected EOF", ErrorKind::kInvalidData);

namespace {

constinit const FixedError errNegativePosition("seek: negative position");
constinit const FixedError errBadWhence("seek: invalid whence");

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
      // A reader may report an error together with the last bytes; once buf is full the error is
      // dropped and the read counts as complete.
      if (got >= buf.size()) break;
      if (err == ErrEOF) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {got, err};
    }
    // Without this check, a reader returning 0 bytes and no error would loop forever.
    if (n == 0) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};  // a reader that stalls
  }
  return {got, Error()};
}

Result<std::vector<std::uint8_t>> ReadAll(Reader& r) {
  std::vector<std::uint8_t> out;
  for (;;) {
    std::size_t used = out.size();
    // Grows by one chunk, then trims back to what arrived, so the length always equals the bytes
    // read so far.
    out.resize(used + kReadAllChunk);
    auto [n, err] = r.Read(std::span(out).subspan(used));
    out.resize(used + n);
    if (err == ErrEOF) return {std::move(out), Error()};
    // Any other error discards the bytes already collected.
    if (err) return {{}, err};
    if (n == 0) return {std::move(out), Error()};
  }
}

Result<std::size_t> BytesReader::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {0, Error()};
  // A position past the end, reached by Seek, reads as end of data.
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
    case Whence::kStart:
      base = 0;
      break;
    case Whence::kCurrent:
      base = pos_;
      break;
    case Whence::kEnd:
      base = static_cast<std::int64_t>(data_.size());
      break;
    default:
      return {pos_, errBadWhence};
  }
  // Refuses a target below zero and, for non-negative offsets, a sum beyond the int64 range; the
  // position then stays put. Example: size 10, kEnd, offset -11 gives base 10 < 11, refused.
  if (offset < 0 ? base < -offset : base > std::numeric_limits<std::int64_t>::max() - offset) {
    return {pos_, errNegativePosition};
  }
  pos_ = base + offset;
  return {pos_, Error()};
}

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path, FileSystem& fs) {
  auto [file, err] = fs.OpenRandomAccess(path);
  if (err) return {nullptr, err};
  return {std::unique_ptr<FileReader>(new FileReader(std::move(file), path)), Error()};
}

FileReader::~FileReader() = default;

Result<std::size_t> FileReader::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {0, Error()};
  std::size_t got = 0;
  while (got < buf.size()) {
    // ReadAt is repeated at pos_ + got until buf is full or it returns 0 bytes, which is taken as
    // the end of the file.
    auto [n, err] = file_->ReadAt({reinterpret_cast<char*>(buf.data()) + got, buf.size() - got},
                                  static_cast<std::uint64_t>(pos_) + got);
    if (err) {
      // On error the position still advances by the bytes delivered, so they are not read again.
      pos_ += static_cast<std::int64_t>(got);
      return {got, err};
    }
    if (n == 0) break;
    got += n;
  }
  pos_ += static_cast<std::int64_t>(got);
  // Reading at or past the end, including after a seek beyond it, gives ErrEOF.
  if (got == 0) return {0, ErrEOF};
  return {got, Error()};
}

Result<std::int64_t> FileReader::Seek(std::int64_t offset, Whence whence) {
  std::int64_t base = 0;
  switch (whence) {
    case Whence::kStart:
      break;
    case Whence::kCurrent:
      base = pos_;
      break;
    case Whence::kEnd:
      base = static_cast<std::int64_t>(file_->Size());
      break;
  }
  if (offset < 0 ? base < -offset : base > std::numeric_limits<std::int64_t>::max() - offset) {
    return {pos_, Error::FromErrno(EINVAL, "seek", path_)};
  }
  pos_ = base + offset;
  return {pos_, Error()};
}

Result<std::size_t> CountingReader::Read(std::span<std::uint8_t> buf) {
  auto res = inner_.Read(buf);
  // Counts the bytes returned even when the call also reports an error; seeks never change the
  // count.
  bytes_read_ += res.value;
  return res;
}

Result<std::int64_t> CountingReader::Seek(std::int64_t offset, Whence whence) {
  return inner_.Seek(offset, whence);
}

}  // namespace core::io
