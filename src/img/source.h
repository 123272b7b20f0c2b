// Byte sources that the image decoders read from: an open file or a buffer in
// memory. A source reads forward from its position, can skip bytes without
// reading them, and counts the bytes it actually read, so that callers (and
// benchmarks) can tell how much of a file a probe touched.
//
// Thread safety: a source belongs to one thread at a time.
#ifndef CORE_IMG_SOURCE_H_
#define CORE_IMG_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/file_system.h"

namespace core::img {

class Source {
 public:
  virtual ~Source() = default;

  // Reads up to buf.size() bytes at the position and advances past them.
  // Returns 0 with no error at the end of the data.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Moves the position to offset (which may lie past the end; reads there return 0).
  virtual void Seek(std::uint64_t offset) = 0;
  virtual std::uint64_t Position() const = 0;
  // Total size in bytes, as known when the source was opened.
  virtual std::uint64_t Size() const = 0;

  // Bytes delivered by Read so far.
  std::uint64_t bytes_read() const { return bytes_read_; }

  // Reads until buf is full or the data ends; returns the count.
  Result<std::size_t> ReadFull(std::span<std::uint8_t> buf);
  // Moves the position forward by n bytes without reading them.
  void Skip(std::uint64_t n) { Seek(Position() + n); }

 protected:
  std::uint64_t bytes_read_ = 0;
};

// A file opened read-only through a FileSystem (positioned reads); closed with
// the object.
class FileSource final : public Source {
 public:
  // Opens path. On failure the error is the system's: "open /a/b: no such file or directory".
  static Result<std::unique_ptr<FileSource>> Open(const std::string& path,
                                                  FileSystem& fs = RealFileSystem());
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  void Seek(std::uint64_t offset) override { pos_ = offset; }
  std::uint64_t Position() const override { return pos_; }
  std::uint64_t Size() const override { return size_; }

 private:
  FileSource(std::unique_ptr<RandomAccessFile> file, std::string path, std::uint64_t size)
      : file_(std::move(file)), path_(std::move(path)), size_(size) {}

  std::unique_ptr<RandomAccessFile> file_;
  std::string path_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

// A view of bytes owned by the caller, which must outlive the source.
class BytesSource final : public Source {
 public:
  explicit BytesSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  void Seek(std::uint64_t offset) override { pos_ = offset; }
  std::uint64_t Position() const override { return pos_; }
  std::uint64_t Size() const override { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

}  // namespace core::img

#endif  // CORE_IMG_SOURCE_H_
