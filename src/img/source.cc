/*
 * Reads data from an open file or an in-memory buffer, moving forward from a position that Seek
 * and Skip may set anywhere. Every Read adds only the bytes it delivered to bytes_read_.
 */
#include "img/source.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace core::img {

Result<std::size_t> Source::ReadFull(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = Read(buf.subspan(got));
    // On failure, the bytes already read are still reported together with the error.
    if (err) return {got, err};
    // A zero count means end of data, and ending the loop here keeps it from spinning on a source
    // that is exhausted.
    if (n == 0) break;
    got += n;
  }
  return {got, Error()};
}

Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path, FileSystem& fs) {
  auto [file, err] = fs.OpenRandomAccess(path);
  if (err) return {nullptr, err};
  const std::uint64_t size = file->Size();
  return {std::unique_ptr<FileSource>(new FileSource(std::move(file), path, size)), Error()};
}

FileSource::~FileSource() = default;

Result<std::size_t> FileSource::Read(std::span<std::uint8_t> buf) {
  // Positions above INT64_MAX read as the end of the data without calling ReadAt.
  if (buf.empty() || pos_ > static_cast<std::uint64_t>(INT64_MAX)) return {0, Error()};
  auto [n, err] = file_->ReadAt({reinterpret_cast<char*>(buf.data()), buf.size()}, pos_);
  if (err) return {0, err};
  pos_ += n;
  bytes_read_ += n;
  return {n, Error()};
}

Result<std::size_t> BytesSource::Read(std::span<std::uint8_t> buf) {
  if (pos_ >= bytes_.size()) return {0, Error()};
  // The count is capped at the bytes left. For example, a 10-byte buffer at position 7 with a
  // 16-byte request gives 3.
  const std::size_t n = std::min<std::uint64_t>(buf.size(), bytes_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  bytes_read_ += n;
  return {n, Error()};
}

}  // namespace core::img
