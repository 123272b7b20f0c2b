// Byte sources for the metadata readers (TIFF, EXIF, JPEG segments).
//
// A Reader delivers bytes in order; a ReadSeeker can also move its position.
// The readers here behave like files: Read returns fewer bytes than asked for
// only at the end of the data, and returns ErrEOF (with 0 bytes) once nothing is
// left. ReadFull turns a short read into ErrUnexpectedEOF.
//
// Thread safety: a reader belongs to one thread at a time.
#ifndef CORE_TIFF_IO_H_
#define CORE_TIFF_IO_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"

namespace core::io {

// Nothing is left to read ("EOF").
extern const FixedError ErrEOF;
// The data ended inside something that had to be read whole ("unexpected EOF").
extern const FixedError ErrUnexpectedEOF;

enum class Whence { kStart, kCurrent, kEnd };

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns the count and ErrEOF when nothing is
  // left (an empty buf reads nothing and reports no error).
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

class ReadSeeker : public Reader {
 public:
  // Moves the position and returns the new one. A position before the start is
  // an error; a position past the end is allowed (reads there give ErrEOF).
  virtual Result<std::int64_t> Seek(std::int64_t offset, Whence whence) = 0;
};

// Reads exactly buf.size() bytes: ErrEOF when none could be read,
// ErrUnexpectedEOF when only some could. Returns the count read.
Result<std::size_t> ReadFull(Reader& r, std::span<std::uint8_t> buf);

// Reads everything that is left. The buffer grows only with the bytes that
// actually arrive.
Result<std::vector<std::uint8_t>> ReadAll(Reader& r);

// A reader over bytes owned by the caller, which must outlive it.
class BytesReader final : public ReadSeeker {
 public:
  explicit BytesReader(std::span<const std::uint8_t> data) : data_(data) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override;

  std::int64_t pos() const { return pos_; }
  std::size_t size() const { return data_.size(); }

 private:
  std::span<const std::uint8_t> data_;
  std::int64_t pos_ = 0;
};

// A reader over a file, opened for reading and closed when the reader dies.
class FileReader final : public ReadSeeker {
 public:
  // Errors carry the operating system's text: "open /a/b: no such file or directory".
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path,
                                                  FileSystem& fs = RealFileSystem());
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override;

 private:
  FileReader(std::unique_ptr<RandomAccessFile> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  std::unique_ptr<RandomAccessFile> file_;
  std::string path_;
  std::int64_t pos_ = 0;
};

// Passes reads and seeks through to another reader and counts the bytes that
// were delivered. Used to show how much of a source an operation consumes.
class CountingReader final : public ReadSeeker {
 public:
  explicit CountingReader(ReadSeeker& inner) : inner_(inner) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override;

  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  ReadSeeker& inner_;
  std::uint64_t bytes_read_ = 0;
};

}  // namespace core::io

#endif  // CORE_TIFF_IO_H_
