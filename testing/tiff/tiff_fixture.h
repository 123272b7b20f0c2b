// Test helper: hand-made TIFF blocks and JPEG segment streams, laid out byte by
// byte at offsets the test chooses, in either byte order. Header-only, for tests.
#ifndef CORE_TESTING_TIFF_TIFF_FIXTURE_H_
#define CORE_TESTING_TIFF_TIFF_FIXTURE_H_

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tiff/tiff.h"

namespace core::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One directory entry. A single 1- or 2-byte value is stored at the start of the
// value field; otherwise `value` is written as 32 bits (an in-entry 4-byte value,
// or the offset of out-of-line bytes).
struct Entry {
  std::uint16_t id;
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;
};

class TiffBlock {
 public:
  // A block of `size` zero bytes with the header: byte-order mark, 42 and the
  // offset of IFD0.
  TiffBlock(tiff::ByteOrder order, std::size_t size, std::uint32_t ifd0 = 8)
      : order_(order), b_(size) {
    b_.resize(std::max<std::size_t>(size, 8));
    b_[0] = b_[1] = order == tiff::ByteOrder::kBigEndian ? 'M' : 'I';
    Put16(2, 42);
    Put32(4, ifd0);
  }

  void Put16(std::size_t at, std::uint16_t v) {
    Grow(at + 2);
    tiff::Put16(&b_[at], v, order_);
  }
  void Put32(std::size_t at, std::uint32_t v) {
    Grow(at + 4);
    tiff::Put32(&b_[at], v, order_);
  }
  void PutBytes(std::size_t at, const Bytes& bytes) {
    Grow(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), b_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // Writes a directory at `at`: count, entries, next pointer. Returns the offset
  // just behind it.
  std::size_t Dir(std::size_t at, const std::vector<Entry>& entries, std::uint32_t next) {
    Put16(at, static_cast<std::uint16_t>(entries.size()));
    std::size_t p = at + 2;
    for (const Entry& e : entries) {
      Put16(p, e.id);
      Put16(p + 2, e.type);
      Put32(p + 4, e.count);
      std::uint32_t size = tiff::TypeSize(e.type);
      if (e.count == 1 && size == 1) {
        Put32(p + 8, 0);
        b_[p + 8] = static_cast<std::uint8_t>(e.value);
      } else if (e.count == 1 && size == 2) {
        Put16(p + 8, static_cast<std::uint16_t>(e.value));
        Put16(p + 10, 0);
      } else {
        Put32(p + 8, e.value);
      }
      p += 12;
    }
    Put32(p, next);
    return p + 4;
  }

  const Bytes& bytes() const { return b_; }
  Bytes& bytes() { return b_; }

 private:
  void Grow(std::size_t n) {
    if (b_.size() < n) b_.resize(n);
  }
  tiff::ByteOrder order_;
  Bytes b_;
};

// A JPEG marker segment with a length field: FF, marker, big-endian payload+2, payload.
inline Bytes Segment(std::uint8_t marker, const Bytes& payload) {
  std::size_t n = payload.size() + 2;
  Bytes out = {0xFF, marker, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes SOI() { return {0xFF, 0xD8}; }
inline Bytes EOI() { return {0xFF, 0xD9}; }

// An APP1 EXIF segment holding the TIFF block.
inline Bytes ExifSegment(const Bytes& tiff_block) {
  return Segment(0xE1, Cat({B(std::string_view("Exif\0\0", 6)), tiff_block}));
}

}  // namespace core::testing

#endif  // CORE_TESTING_TIFF_TIFF_FIXTURE_H_
