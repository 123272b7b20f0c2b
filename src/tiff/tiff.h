// The TIFF layer of the EXIF reader: byte order, directories, tags and their
// typed values.
//
// A decoded Tiff shares one immutable copy of the block's bytes with all of its
// tags: a Tag's value is a view into that block, and its numbers are converted
// when asked for, so a tag costs the same whatever its count claims.
//
// Damaged input never reads outside the block: every failure is an Error with
// one of the texts below. Thread safety: decoded values are immutable and may be
// read from any thread.
#ifndef CORE_TIFF_TIFF_H_
#define CORE_TIFF_TIFF_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tiff/io.h"

namespace core::tiff {

enum class ByteOrder { kLittleEndian, kBigEndian };

// Numbers of 2, 4 and 8 bytes at p, in the given order. REQUIRES: the bytes exist.
std::uint16_t Get16(const std::uint8_t* p, ByteOrder order);
std::uint32_t Get32(const std::uint8_t* p, ByteOrder order);
std::uint64_t Get64(const std::uint8_t* p, ByteOrder order);
void Put16(std::uint8_t* p, std::uint16_t v, ByteOrder order);
void Put32(std::uint8_t* p, std::uint32_t v, ByteOrder order);

// The TIFF field type of a tag.
using DataType = std::uint16_t;
inline constexpr DataType DTByte = 1;
inline constexpr DataType DTAscii = 2;
inline constexpr DataType DTShort = 3;
inline constexpr DataType DTLong = 4;
inline constexpr DataType DTRational = 5;
inline constexpr DataType DTSByte = 6;
inline constexpr DataType DTUndefined = 7;
inline constexpr DataType DTSShort = 8;
inline constexpr DataType DTSLong = 9;
inline constexpr DataType DTSRational = 10;
inline constexpr DataType DTFloat = 11;
inline constexpr DataType DTDouble = 12;

// Which kind of value a tag holds.
enum class Format {
  IntVal = 0,
  FloatVal = 1,
  RatVal = 2,
  StringVal = 3,
  UndefVal = 4,
  OtherVal = 5
};

// Size in bytes of one value of the type; 0 for a type number TIFF does not define.
std::uint32_t TypeSize(DataType t);
// "byte", "ascii", ... as used in error texts; "" for an undefined type.
std::string_view TypeName(DataType t);
// "int", "float", "rational", "string", "undefined", "other".
std::string_view FormatName(Format f);
Format FormatOf(DataType t);

// "tiff: short read of tag value": an out-of-line value runs past the block's end.
extern const FixedError ErrShortReadTagValue;

// The bytes of one TIFF block, shared by everything decoded from it.
using Buffer = std::shared_ptr<const std::vector<std::uint8_t>>;

// Sequential and positioned reads over one Buffer. Reading past the end gives
// io::ErrEOF (nothing left) or io::ErrUnexpectedEOF (partly there).
class Reader {
 public:
  explicit Reader(Buffer buf);

  const Buffer& buffer() const { return buf_; }
  std::span<const std::uint8_t> bytes() const { return *buf_; }
  std::int64_t pos() const { return pos_; }

  // Moves to an absolute position; a negative one is an error, one past the end is not.
  Error Seek(std::int64_t pos);
  Error Skip(std::int64_t n);
  // Reads n bytes at the position and advances; returns a view into the buffer.
  Result<std::span<const std::uint8_t>> Next(std::size_t n);
  Result<std::uint16_t> ReadU16(ByteOrder order);
  Result<std::uint32_t> ReadU32(ByteOrder order);

 private:
  Buffer buf_;
  std::int64_t pos_ = 0;
};

// An exact fraction, reduced, with a positive denominator.
struct Rational {
  std::int64_t num = 0;
  std::int64_t den = 1;
  friend bool operator==(const Rational&, const Rational&) = default;
};

// One directory entry and its value.
class Tag {
 public:
  std::uint16_t Id = 0;
  DataType Type = 0;
  std::uint32_t Count = 0;
  // The raw value bytes: a view into the block, valid as long as the Tag.
  std::span<const std::uint8_t> Val;
  // Where out-of-line value bytes lie in the block; 0 for values stored in the entry.
  std::uint32_t ValOffset = 0;

  Format format() const { return format_; }
  ByteOrder order() const { return order_; }
  // How many values Val holds (Count, for every tag that DecodeTag returns).
  std::size_t NumValues() const;

  // Accessors; a tag of another format gives "cannot convert tag type '<type>'
  // into '<format>'", an index past the values gives an index error.
  Result<std::int64_t> Int(std::size_t i) const;
  Result<std::int64_t> Int64(std::size_t i) const;
  Result<double> Float(std::size_t i) const;
  // The fraction, reduced; a zero denominator is an error.
  Result<Rational> Rat(std::size_t i) const;
  // Numerator and denominator as stored.
  Result<std::pair<std::int64_t, std::int64_t>> Rat2(std::size_t i) const;
  // The text up to the first zero byte (all bytes when there is none).
  Result<std::string> StringVal() const;

 private:
  friend Result<Tag> DecodeTag(Reader& r, ByteOrder order);
  Error checkIndex(Format want, std::size_t i) const;
  std::span<const std::uint8_t> value(std::size_t i, std::size_t size) const;

  ByteOrder order_ = ByteOrder::kLittleEndian;
  Format format_ = Format::OtherVal;
  Buffer buf_;  // keeps Val alive
};

// One directory: its tags in file order.
struct Dir {
  std::vector<Tag> Tags;
};

struct Tiff {
  std::vector<Dir> Dirs;
  ByteOrder Order = ByteOrder::kLittleEndian;
};

// Decodes a whole TIFF block: header, then the chain of directories from IFD0.
Result<Tiff> Decode(Buffer data);
// Reads the stream to its end, then decodes it.
Result<Tiff> Decode(io::Reader& r);

struct DecodedDir {
  Dir dir;
  std::int32_t next = 0;  // offset of the next directory, 0 at the chain's end
};
// Decodes the directory at the reader's position. Entries are read until the
// count or the first entry that cannot be decoded; the tags before it are kept.
Result<DecodedDir> DecodeDir(Reader& r, ByteOrder order);

// Decodes one 12-byte entry at the reader's position and leaves the reader after it.
Result<Tag> DecodeTag(Reader& r, ByteOrder order);

}  // namespace core::tiff

#endif  // CORE_TIFF_TIFF_H_
