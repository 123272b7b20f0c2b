/*
 * Decodes a TIFF block held in memory: the byte-order mark, magic 42 and the first directory
 * offset, then each directory of the chain. A Reader walks one shared Buffer and hands out views,
 * not copies. DecodeTag turns each 12-byte entry into a Tag whose Val points into the entry or at
 * an offset in the block, and holds the Buffer to keep it alive. The Tag accessors convert those
 * bytes only when called, in the byte order stored at decode time. Decode follows next offsets
 * until one is 0, refusing offsets outside the block and chains that revisit bytes already read.
 */
#include "tiff/tiff.h"

#include <bit>
#include <cstring>
#include <iterator>
#include <map>
#include <numeric>

#include "base/strfmt.h"

namespace core::tiff {

constinit const FixedError ErrShortReadTagValue("tiff: short read of tag value",
                                                ErrorKind::kInvalidData);

namespace {

constinit const FixedError errReadData("tiff: could not read data", ErrorKind::kInvalidData);
constinit const FixedError errByteOrder("tiff: could not read tiff byte order",
                                        ErrorKind::kInvalidData);
constinit const FixedError errMarker("tiff: could not find special tiff marker",
                                     ErrorKind::kInvalidData);
constinit const FixedError errFirstOffset("tiff: could not read offset to first IFD",
                                          ErrorKind::kInvalidData);
constinit const FixedError errSeekIfd("tiff: seek to IFD failed", ErrorKind::kInvalidData);
constinit const FixedError errSeekAfterEOF("tiff: seek offset after EOF", ErrorKind::kInvalidData);
constinit const FixedError errRecursiveIfd("tiff: recursive IFD", ErrorKind::kInvalidData);
constinit const FixedError errInvalidCount("invalid Count offset in tag", ErrorKind::kInvalidData);
constinit const FixedError errZeroLength("zero length tag value", ErrorKind::kInvalidData);
constinit const FixedError errNegativePosition("tiff: seek to negative position",
                                               ErrorKind::kInvalidData);
constinit const FixedError errZeroDenominator("tiff: rational with zero denominator",
                                              ErrorKind::kInvalidData);

struct TypeInfo {
  std::uint32_t size;
  std::string_view name;
  Format format;
};

// Row k describes type number k, so the order must match DTByte..DTDouble; row 0 is the
// unknown-type fallback with size 0.
constexpr TypeInfo kTypes[] = {
    {0, "", Format::OtherVal},
    {1, "byte", Format::IntVal},
    {1, "ascii", Format::StringVal},
    {2, "short", Format::IntVal},
    {4, "long", Format::IntVal},
    {8, "rational", Format::RatVal},
    {1, "signed byte", Format::IntVal},
    {1, "undefined", Format::UndefVal},
    {2, "signed short", Format::IntVal},
    {4, "signed long", Format::IntVal},
    {8, "signed rational", Format::RatVal},
    {4, "float", Format::FloatVal},
    {8, "double", Format::FloatVal},
};

// Type numbers past the table, such as 13, map to row 0: size 0, name "" and Format::OtherVal.
const TypeInfo& Info(DataType t) { return t < std::size(kTypes) ? kTypes[t] : kTypes[0]; }

// Prepends context to the text and keeps the original error's kind.
Error Prefixed(std::string_view prefix, const Error& err) {
  return Error::New(std::string(prefix) + err.text(), err.kind());
}

}  // namespace

std::uint16_t Get16(const std::uint8_t* p, ByteOrder order) {
  // Big-endian makes p[0] the high byte: bytes 12 34 read as 0x1234, little-endian as 0x3412.
  return order == ByteOrder::kBigEndian ? static_cast<std::uint16_t>(p[0] << 8 | p[1])
                                        : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

std::uint32_t Get32(const std::uint8_t* p, ByteOrder order) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // Little-endian reads p[3] first, so it ends up most significant: 01 02 03 04 gives
    // 0x04030201, big-endian 0x01020304.
    int k = order == ByteOrder::kBigEndian ? i : 3 - i;
    v = v << 8 | p[k];
  }
  return v;
}

std::uint64_t Get64(const std::uint8_t* p, ByteOrder order) {
  std::uint64_t hi = Get32(p, order), lo = Get32(p + 4, order);
  // In little-endian the first four bytes are the low half, so the halves swap.
  if (order == ByteOrder::kLittleEndian) std::swap(hi, lo);
  return hi << 32 | lo;
}

void Put16(std::uint8_t* p, std::uint16_t v, ByteOrder order) {
  std::uint8_t a = static_cast<std::uint8_t>(v >> 8), b = static_cast<std::uint8_t>(v);
  if (order == ByteOrder::kBigEndian) {
    p[0] = a, p[1] = b;
  } else {
    p[0] = b, p[1] = a;
  }
}

void Put32(std::uint8_t* p, std::uint32_t v, ByteOrder order) {
  for (int i = 0; i < 4; ++i) {
    // Byte i of v, least significant first, goes to p[3 - i] in big-endian and to p[i] in
    // little-endian, the inverse of Get32.
    int k = order == ByteOrder::kBigEndian ? 3 - i : i;
    p[k] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

std::uint32_t TypeSize(DataType t) { return Info(t).size; }
std::string_view TypeName(DataType t) { return Info(t).name; }
Format FormatOf(DataType t) { return Info(t).format; }

std::string_view FormatName(Format f) {
  switch (f) {
    case Format::IntVal:
      return "int";
    case Format::FloatVal:
      return "float";
    case Format::RatVal:
      return "rational";
    case Format::StringVal:
      return "string";
    case Format::UndefVal:
      return "undefined";
    case Format::OtherVal:
      return "other";
  }
  return "other";
}

// ---------------------------------------------------------------------------
// Reader

Reader::Reader(Buffer buf) : buf_(std::move(buf)) {}

Error Reader::Seek(std::int64_t pos) {
  // Positions past the buffer are accepted; Next reports them as ErrEOF, so bounds are checked
  // only when reading.
  if (pos < 0) return errNegativePosition;
  pos_ = pos;
  return Error();
}

Error Reader::Skip(std::int64_t n) { return Seek(pos_ + n); }

Result<std::span<const std::uint8_t>> Reader::Next(std::size_t n) {
  std::size_t size = buf_->size();
  std::size_t at = static_cast<std::size_t>(pos_);
  // A zero-length request succeeds even at or past the end.
  if (n == 0) return {{}, Error()};
  if (static_cast<std::uint64_t>(pos_) >= size) return {{}, io::ErrEOF};
  if (n > size - at) {
    // After a partial fit the position moves to the end, so the next call reports ErrEOF.
    pos_ = static_cast<std::int64_t>(size);  // what was there has been consumed
    return {{}, io::ErrUnexpectedEOF};
  }
  pos_ += static_cast<std::int64_t>(n);
  // The view is valid while the Buffer it came from is held.
  return {std::span<const std::uint8_t>(*buf_).subspan(at, n), Error()};
}

Result<std::uint16_t> Reader::ReadU16(ByteOrder order) {
  auto [b, err] = Next(2);
  if (err) return {0, err};
  return {Get16(b.data(), order), Error()};
}

Result<std::uint32_t> Reader::ReadU32(ByteOrder order) {
  auto [b, err] = Next(4);
  if (err) return {0, err};
  return {Get32(b.data(), order), Error()};
}

// ---------------------------------------------------------------------------
// Tag values

std::size_t Tag::NumValues() const {
  std::uint32_t size = TypeSize(Type);
  // An unknown type has size 0 and counts as holding no values.
  return size == 0 ? 0 : Val.size() / size;
}

Error Tag::checkIndex(Format want, std::size_t i) const {
  // The format is checked first, so a bad index on a tag of the wrong format reports the
  // conversion error.
  if (format_ != want) {
    return Error::New(
        Sprintf("cannot convert tag type '%v' into '%v'", TypeName(Type), FormatName(want)));
  }
  if (i >= NumValues()) {
    return Error::New(Sprintf("tiff: tag value index %d out of range (%d values)", i, NumValues()));
  }
  return Error();
}

std::span<const std::uint8_t> Tag::value(std::size_t i, std::size_t size) const {
  return Val.subspan(i * size, size);
}

Result<std::int64_t> Tag::Int(std::size_t i) const {
  if (Error err = checkIndex(Format::IntVal, i)) return {0, err};
  const std::uint8_t* p = value(i, TypeSize(Type)).data();
  switch (Type) {
    case DTByte:
      // Unsigned types are zero-extended and signed ones sign-extended: big-endian FF FE reads -2
      // as a signed short and 65534 as a short.
      return {p[0], Error()};
    case DTShort:
      return {Get16(p, order_), Error()};
    case DTLong:
      return {Get32(p, order_), Error()};
    case DTSByte:
      return {static_cast<std::int8_t>(p[0]), Error()};
    case DTSShort:
      return {static_cast<std::int16_t>(Get16(p, order_)), Error()};
    case DTSLong:
      return {static_cast<std::int32_t>(Get32(p, order_)), Error()};
  }
  return {0, Error()};  // not reached: checkIndex admits only the types above
}

Result<std::int64_t> Tag::Int64(std::size_t i) const { return Int(i); }

Result<double> Tag::Float(std::size_t i) const {
  if (Error err = checkIndex(Format::FloatVal, i)) return {0, err};
  const std::uint8_t* p = value(i, TypeSize(Type)).data();
  // The ordered bits are reinterpreted as float or double; a float is then widened to double.
  if (Type == DTFloat) return {std::bit_cast<float>(Get32(p, order_)), Error()};
  return {std::bit_cast<double>(Get64(p, order_)), Error()};
}

Result<std::pair<std::int64_t, std::int64_t>> Tag::Rat2(std::size_t i) const {
  if (Error err = checkIndex(Format::RatVal, i)) return {{}, err};
  const std::uint8_t* p = value(i, 8).data();
  std::uint32_t n = Get32(p, order_), d = Get32(p + 4, order_);
  if (Type == DTSRational) {
    // Signed rationals reinterpret each word as int32; unsigned ones stay positive, so FFFFFFFF
    // reads 4294967295, not -1.
    return {{static_cast<std::int32_t>(n), static_cast<std::int32_t>(d)}, Error()};
  }
  return {{n, d}, Error()};
}

Result<Rational> Tag::Rat(std::size_t i) const {
  auto [nd, err] = Rat2(i);
  if (err) return {{}, err};
  auto [n, d] = nd;
  if (d == 0) return {{}, errZeroDenominator};
  if (d < 0) n = -n, d = -d;  // both fit 32 bits, so negation cannot overflow
  // Example: a signed rational stored as -6/-4 becomes 6/4, and gcd 2 reduces it to 3/2; a zero
  // numerator gives 0/1, since gcd(0, d) is d.
  std::int64_t g = std::gcd(n, d);
  return {{n / g, d / g}, Error()};
}

Result<std::string> Tag::StringVal() const {
  if (format_ != Format::StringVal) {
    return {{},
            Error::New(Sprintf("cannot convert tag type '%v' into '%v'", TypeName(Type),
                               FormatName(Format::StringVal)))};
  }
  std::string s(Val.begin(), Val.end());
  // Bytes "ab\0\0" come back as "ab"; anything after the first zero is dropped.
  if (std::size_t z = s.find('\0'); z != std::string::npos) s.resize(z);
  return {std::move(s), Error()};
}

// ---------------------------------------------------------------------------
// Decoding

Result<Tag> DecodeTag(Reader& r, ByteOrder order) {
  // Entry layout: 2-byte id, 2-byte type, 4-byte count, then 4 bytes holding the value itself or
  // its offset from the block's start.
  Tag t;
  t.order_ = order;
  // Copying the Buffer pointer keeps the block alive as long as Val views it.
  t.buf_ = r.buffer();
  {
    auto [v, err] = r.ReadU16(order);
    if (err) return {{}, Prefixed("tiff: tag id read failed: ", err)};
    t.Id = v;
  }
  {
    auto [v, err] = r.ReadU16(order);
    if (err) return {{}, Prefixed("tiff: tag type read failed: ", err)};
    t.Type = v;
  }
  {
    auto [v, err] = r.ReadU32(order);
    if (err) return {{}, Prefixed("tiff: tag component count read failed: ", err)};
    t.Count = v;
  }
  if (t.Count == 0xFFFFFFFF) return {{}, errInvalidCount};

  // Computed in 64 bits: a count that would wrap a 32-bit size cannot slip a
  // huge count past the checks with a small value behind it.
  std::uint64_t size = std::uint64_t{TypeSize(t.Type)} * t.Count;
  // Zero when the type is unknown or the count is 0; such an entry is refused.
  if (size == 0) return {{}, errZeroLength};
  t.format_ = FormatOf(t.Type);

  // Values of up to four bytes sit in the entry's last field: a short with count 1 has size 2, so
  // 2 bytes are read and 2 skipped, leaving the reader after the 12-byte entry.
  if (size <= 4) {
    auto [v, err] = r.Next(static_cast<std::size_t>(size));
    if (err) return {{}, Prefixed("tiff: tag offset read failed: ", err)};
    t.Val = v;
    if (Error e = r.Skip(static_cast<std::int64_t>(4 - size))) return {{}, e};
    return {std::move(t), Error()};
  }

  auto [off, err] = r.ReadU32(order);
  if (err) return {{}, Prefixed("tiff: tag offset read failed: ", err)};
  t.ValOffset = off;
  std::span<const std::uint8_t> all = r.bytes();
  // Checking off first keeps all.size() - off from wrapping; in a 100-byte block, offset 96 with
  // size 8 fails with ErrShortReadTagValue.
  if (off >= all.size()) return {{}, Prefixed("tiff: tag value read failed: ", io::ErrEOF)};
  if (size > all.size() - off) return {{}, ErrShortReadTagValue};
  t.Val = all.subspan(off, static_cast<std::size_t>(size));
  return {std::move(t), Error()};
}

Result<DecodedDir> DecodeDir(Reader& r, ByteOrder order) {
  auto [c, err] = r.ReadU16(order);
  if (err) return {{}, Prefixed("tiff: failed to read IFD tag count: ", err)};
  auto count = static_cast<std::int16_t>(c);

  DecodedDir d;
  for (int i = 0; i < count; ++i) {
    auto [tag, terr] = DecodeTag(r, order);
    // The entry's error is not returned; the tags decoded before it are kept and the loop ends.
    if (terr) break;
    d.dir.Tags.push_back(std::move(tag));
  }

  auto [next, nerr] = r.ReadU32(order);
  if (nerr) return {{}, Prefixed("tiff: falied to read offset to next IFD: ", nerr)};
  // Read as signed, so an offset of 0x80000000 or more becomes negative and Decode stops with
  // errSeekIfd.
  d.next = static_cast<std::int32_t>(next);
  return {std::move(d), Error()};
}

Result<Tiff> Decode(Buffer data) {
  Reader r(data);
  Tiff t;

  // "II" selects little-endian and "MM" big-endian; every later number is read in that order.
  auto [bom, err] = r.Next(2);
  if (err) return {{}, errByteOrder};
  if (bom[0] == 'I' && bom[1] == 'I') {
    t.Order = ByteOrder::kLittleEndian;
  } else if (bom[0] == 'M' && bom[1] == 'M') {
    t.Order = ByteOrder::kBigEndian;
  } else {
    return {{}, errByteOrder};
  }

  // The magic is read in the chosen order, so it is stored as 2A 00 after "II" and 00 2A after
  // "MM".
  if (auto [magic, merr] = r.ReadU16(t.Order); merr || magic != 42) return {{}, errMarker};

  auto [first, ferr] = r.ReadU32(t.Order);
  if (ferr) return {{}, errFirstOffset};

  // The bytes each directory of the chain occupies: its start and the end of its
  // next-directory pointer. Directories never share bytes, so a next offset that
  // lands inside one already read is a loop, whether it hits the start (a
  // directory pointing at itself, IFD1 back to IFD0) or a later byte; ending the
  // chain there also bounds the work by the size of the block.
  std::map<std::int64_t, std::int64_t> spans;
  // upper_bound finds the first directory starting after off; the one before it is the last
  // starting at or before off. With spans {8 -> 50}, 8 and 30 are inside and 50 is not.
  auto inside = [&spans](std::int64_t off) {
    auto it = spans.upper_bound(off);
    return it != spans.begin() && off < std::prev(it)->second;
  };

  std::int64_t offset = static_cast<std::int32_t>(first);
  while (offset != 0) {
    if (offset < 0) return {{}, errSeekIfd};
    // A directory must start inside the block; a start past its end is refused before any read.
    if (static_cast<std::uint64_t>(offset) >= data->size()) return {{}, errSeekAfterEOF};
    if (Error e = r.Seek(offset)) return {{}, e};
    auto [d, derr] = DecodeDir(r, t.Order);
    if (derr) return {{}, derr};
    // lower_bound gives the first recorded directory starting at or after this one; a start before
    // this directory's end means overlap. Example: {100 -> 140} recorded, a directory at 60 ending
    // at 110 hits 100 < 110.
    if (auto it = spans.lower_bound(offset); it != spans.end() && it->first < r.pos()) {
      return {{}, errRecursiveIfd};  // this directory runs over one read before
    }
    // The recorded end is the reader's position after the next-directory pointer: the span covers
    // count, entries and pointer, but not out-of-line values.
    spans[offset] = r.pos();
    // A next offset of 0 is never inside, because every recorded directory starts above 0.
    if (inside(d.next)) return {{}, errRecursiveIfd};
    t.Dirs.push_back(std::move(d.dir));
    offset = d.next;
  }
  return {std::move(t), Error()};
}

Result<Tiff> Decode(io::Reader& r) {
  auto [bytes, err] = io::ReadAll(r);
  // Any read error becomes errReadData, so the underlying error's text is not passed on.
  if (err) return {{}, errReadData};
  // The bytes move into one shared vector that every decoded Tag then holds.
  return Decode(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

}  // namespace core::tiff
