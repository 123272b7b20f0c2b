#include "img/jpeg_structure.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/strfmt.h"

namespace core::img {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kSOI = 0xD8;
constexpr std::uint8_t kEOI = 0xD9;
constexpr std::uint8_t kSOS = 0xDA;
constexpr std::uint8_t kAPP0 = 0xE0;
constexpr std::uint8_t kAPP1 = 0xE1;
constexpr std::uint8_t kAPP2 = 0xE2;

// The identifier that opens an XMP packet in APP1, terminator included.
constexpr std::string_view kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);
constexpr std::string_view kMpfId("MPF\0", 4);
// The bytes in front of an MPF index's TIFF structure: marker, length, "MPF\0".
constexpr std::size_t kMpfTiffOffset = 2 + 2 + 4;
// An MPF index's tag for its list of entries, and the size of one entry.
constexpr std::uint16_t kMpEntryTag = 0xB002;
constexpr std::size_t kMpEntrySize = 16;

Error damaged(std::string_view what) {
  return Error::New(Sprintf("this JPEG is damaged: %s", what), ErrorKind::kInvalidData);
}

bool startsWith(Bytes b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view asText(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::uint16_t get16(Bytes b, std::size_t at, bool big) {
  return big ? static_cast<std::uint16_t>(b[at] << 8 | b[at + 1])
             : static_cast<std::uint16_t>(b[at + 1] << 8 | b[at]);
}

std::uint32_t get32(Bytes b, std::size_t at, bool big) {
  const std::uint32_t hi = get16(b, big ? at : at + 2, big);
  const std::uint32_t lo = get16(b, big ? at + 2 : at, big);
  return hi << 16 | lo;
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) {
    const int shift = big ? 24 - 8 * i : 8 * i;
    b[at + i] = static_cast<std::uint8_t>(v >> shift);
  }
}

// One header segment as the walk finds it.
struct Segment {
  std::uint8_t marker = 0;
  std::size_t start = 0;  // its 0xFF
  std::size_t size = 0;   // marker, length and payload
  Bytes payload;
};

// Reads the MPF index in `seg` (an APP2 segment starting "MPF\0"); `seg.start`
// places it in the file.
Error readMpf(const Segment& seg, MpfIndex& mpf) {
  const Bytes tiff = seg.payload.subspan(kMpfId.size());
  mpf.segment = {seg.start, seg.size};
  mpf.tiff_pos = seg.start + kMpfTiffOffset;
  if (tiff.size() < 8) return damaged("its multi-picture index is cut short");
  if (tiff[0] == 'M' && tiff[1] == 'M') {
    mpf.big_endian = true;
  } else if (tiff[0] != 'I' || tiff[1] != 'I') {
    return damaged("its multi-picture index has no byte order");
  }
  const bool big = mpf.big_endian;
  const std::uint32_t ifd = get32(tiff, 4, big);
  if (ifd > tiff.size() - 2) return damaged("its multi-picture index points outside itself");
  const std::uint16_t count = get16(tiff, ifd, big);
  if (static_cast<std::size_t>(count) * 12 > tiff.size() - ifd - 2) {
    return damaged("its multi-picture index is cut short");
  }
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t e = ifd + 2 + std::size_t{i} * 12;
    if (get16(tiff, e, big) != kMpEntryTag) continue;
    const std::uint32_t bytes = get32(tiff, e + 4, big);
    const std::uint32_t at =
        bytes <= 4 ? static_cast<std::uint32_t>(e + 8) : get32(tiff, e + 8, big);
    if (bytes % kMpEntrySize != 0 || bytes / kMpEntrySize > kMaxMpEntries || at > tiff.size() ||
        bytes > tiff.size() - at) {
      return damaged("its multi-picture index has a malformed entry list");
    }
    for (std::size_t k = 0; k < bytes / kMpEntrySize; ++k) {
      const std::size_t p = at + k * kMpEntrySize;
      mpf.entries.push_back({.attribute = get32(tiff, p, big),
                             .size = get32(tiff, p + 4, big),
                             .offset = get32(tiff, p + 8, big),
                             .entry_pos = mpf.tiff_pos + p});
    }
    return {};
  }
  return damaged("its multi-picture index lists no pictures");
}

// The number after `name` in an XMP item, as an attribute (name="12") or an
// element (<name>12</name>); 0 when absent or not a number.
std::uint64_t xmpNumber(std::string_view item, std::string_view name) {
  const std::size_t at = item.find(name);
  if (at == std::string_view::npos) return 0;
  std::size_t p = at + name.size();
  while (p < item.size() && (item[p] == ' ' || item[p] == '=' || item[p] == '"' ||
                             item[p] == '\'' || item[p] == '>')) {
    ++p;
  }
  std::uint64_t v = 0;
  // Twelve digits are far beyond any file this program reads; more is nonsense.
  for (int digits = 0; p < item.size() && item[p] >= '0' && item[p] <= '9' && digits < 12;
       ++p, ++digits) {
    v = v * 10 + static_cast<std::uint64_t>(item[p] - '0');
  }
  return v;
}

// The bytes a container directory gives to what follows the primary picture:
// every item's length and padding, the primary's own length excepted.
std::uint64_t containerLength(std::string_view xmp) {
  constexpr std::string_view kItem = "Container:Item";
  std::uint64_t total = 0;
  std::size_t at = xmp.find(kItem);
  while (at != std::string_view::npos) {
    const std::size_t next = xmp.find(kItem, at + kItem.size());
    const std::string_view item =
        xmp.substr(at, next == std::string_view::npos ? xmp.npos : next - at);
    if (item.find("Primary") == std::string_view::npos) total += xmpNumber(item, "Item:Length");
    total += xmpNumber(item, "Item:Padding");
    at = next;
  }
  return total;
}

bool isContainerXmp(const Segment& seg) {
  return seg.marker == kAPP1 && startsWith(seg.payload, kXmpId) &&
         asText(seg.payload).find("Container:Directory") != std::string_view::npos;
}

bool isXmp(const Segment& seg) { return seg.marker == kAPP1 && startsWith(seg.payload, kXmpId); }
bool isMpf(const Segment& seg) { return seg.marker == kAPP2 && startsWith(seg.payload, kMpfId); }

// Walks `file` from SOI to the primary picture's EOI. Header segments (those with
// a length field, the scans' SOS headers included) go to `segments` when given.
Result<std::size_t> walk(Bytes file, std::vector<Segment>* segments) {
  const std::size_t n = file.size();
  if (n < 2 || file[0] != 0xFF || file[1] != kSOI) {
    return {0, Error::New("this file is not a JPEG picture (it does not start with one)",
                          ErrorKind::kInvalidData)};
  }
  std::size_t pos = 2;
  bool scanned = false;
  for (;;) {
    if (pos >= n) return {0, damaged("it ends before its end-of-image marker")};
    if (file[pos] != 0xFF) return {0, damaged(Sprintf("no segment starts at byte %v", pos))};
    while (pos < n && file[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= n) return {0, damaged("it ends before its end-of-image marker")};
    const std::size_t start = pos - 1;
    const std::uint8_t marker = file[pos++];
    if (marker == kEOI) {
      if (!scanned) return {0, damaged("it has no picture data")};
      return {pos, {}};
    }
    if (marker == kSOI || marker == 0x00) {
      return {0, damaged(Sprintf("an unexpected marker at byte %v", start))};
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (n - pos < 2) return {0, damaged("a segment is cut short")};
    const std::size_t len = std::size_t{file[pos]} << 8 | file[pos + 1];
    if (len < 2) return {0, damaged(Sprintf("a segment at byte %v has a length below 2", start))};
    if (len > n - pos) return {0, damaged("a segment runs past the end of the file")};
    if (segments != nullptr) {
      segments->push_back({marker, start, len + 2, file.subspan(pos + 2, len - 2)});
    }
    pos += len;
    if (marker != kSOS) continue;
    scanned = true;
    // Entropy-coded data: 0xFF is followed by 0x00 (a stuffed byte), a restart
    // marker, more 0xFF (fill) or the marker that ends the scan.
    for (;;) {
      const void* ff = pos < n ? std::memchr(file.data() + pos, 0xFF, n - pos) : nullptr;
      if (ff == nullptr) return {0, damaged("its picture data is cut short")};
      const std::size_t p = static_cast<const std::uint8_t*>(ff) - file.data();
      if (p + 1 >= n) return {0, damaged("its picture data is cut short")};
      const std::uint8_t next = file[p + 1];
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        pos = p + 2;
      } else if (next == 0xFF) {
        pos = p + 1;
      } else {
        pos = p;
        break;
      }
    }
  }
}

}  // namespace

Result<JpegStructure> ReadJpegStructure(std::span<const std::uint8_t> file) {
  std::vector<Segment> segments;
  auto [end, err] = walk(file, &segments);
  if (err) return {{}, err};
  JpegStructure s;
  s.primary_end = end;
  s.trailer = {end, file.size() - end};
  for (const Segment& seg : segments) {
    if (isMpf(seg) && !s.has_mpf()) {
      if (Error mpfErr = readMpf(seg, s.mpf)) return {{}, mpfErr};
    } else if (isContainerXmp(seg) && s.container_xmp.empty()) {
      s.container_xmp = {seg.start, seg.size};
      s.container_length = containerLength(asText(seg.payload));
    }
  }
  return {std::move(s), {}};
}

bool HasJpegExtras(const JpegStructure& s, std::string* what) {
  if (what != nullptr) {
    if (s.has_mpf() && s.mpf.entries.size() > 1) {
      *what = Sprintf("%v more pictures in %v bytes after the first", s.mpf.entries.size() - 1,
                      s.trailer.size);
    } else if (!s.container_xmp.empty()) {
      *what = Sprintf("%v bytes of a motion photo's video or other items", s.trailer.size);
    } else {
      *what = Sprintf("%v bytes", s.trailer.size);
    }
  }
  return !s.trailer.empty() || s.has_mpf();
}

Result<std::vector<std::uint8_t>> KeepJpegExtras(std::span<const std::uint8_t> original,
                                                 std::span<const std::uint8_t> encoded) {
  // Not a structured binding: clang 14 cannot capture those in the lambda below.
  const Result<JpegStructure> read = ReadJpegStructure(original);
  if (read.err) return {{}, read.err};
  const JpegStructure& orig = read.value;
  if (!HasJpegExtras(orig)) return {{encoded.begin(), encoded.end()}, {}};

  std::vector<Segment> segs;
  auto [encEnd, encErr] = walk(encoded, &segs);
  if (encErr) {
    return {{},
            Error::New(Sprintf("the encoder's result cannot be read: %v", encErr),
                       ErrorKind::kInvalidData)};
  }

  // What keeps the container's items valid: their lengths count from the end of
  // the file, so the trailer must hold all of them.
  const bool keepXmp = !orig.container_xmp.empty() && !orig.trailer.empty();
  if (keepXmp && orig.container_length > orig.trailer.size) {
    return {{},
            Error::New(Sprintf("this JPEG has data after the picture that cannot be kept (its "
                               "container directory describes %v bytes, %v follow the picture)",
                               orig.container_length, orig.trailer.size),
                       ErrorKind::kUnsupported)};
  }
  for (std::size_t i = 0; orig.has_mpf() && i < orig.mpf.entries.size(); ++i) {
    const MpEntry& e = orig.mpf.entries[i];
    if (e.offset == 0) continue;  // the primary picture
    const std::uint64_t at = std::uint64_t{orig.mpf.tiff_pos} + e.offset;
    if (at < orig.primary_end || at > original.size() || e.size > original.size() - at) {
      return {{},
              Error::New(Sprintf("this JPEG has a picture after the first that cannot be kept "
                                 "(its multi-picture index points at bytes %v to %v of a "
                                 "%v-byte file, outside the data after the first picture)",
                                 at, at + e.size, original.size()),
                         ErrorKind::kUnsupported)};
    }
  }

  // The encoder's own XMP and MPF segments give way to the original's: the
  // container must be described as the original describes it, and one index only.
  std::size_t insertAt = 2;
  for (const Segment& seg : segs) {
    if (seg.marker != kAPP0 && seg.marker != kAPP1) break;
    insertAt = seg.start + seg.size;
  }
  std::vector<std::uint8_t> out;
  out.reserve(encEnd + orig.trailer.size + orig.mpf.segment.size + orig.container_xmp.size);
  auto copyEncoded = [&](std::size_t from, std::size_t to) {
    for (const Segment& seg : segs) {
      const std::size_t segEnd = seg.start + seg.size;
      if (segEnd <= from || seg.start >= to) continue;
      const bool drop = (keepXmp && isXmp(seg)) || (orig.has_mpf() && isMpf(seg));
      if (!drop) continue;
      out.insert(out.end(), encoded.begin() + from, encoded.begin() + seg.start);
      from = segEnd;
    }
    out.insert(out.end(), encoded.begin() + from, encoded.begin() + to);
  };
  copyEncoded(0, insertAt);
  if (keepXmp) {
    const auto x = original.subspan(orig.container_xmp.offset, orig.container_xmp.size);
    out.insert(out.end(), x.begin(), x.end());
  }
  std::size_t newSegment = 0;
  if (orig.has_mpf()) {
    newSegment = out.size();
    const auto m = original.subspan(orig.mpf.segment.offset, orig.mpf.segment.size);
    out.insert(out.end(), m.begin(), m.end());
  }
  copyEncoded(insertAt, encEnd);
  const std::size_t newEnd = out.size();
  const auto t = original.subspan(orig.trailer.offset, orig.trailer.size);
  out.insert(out.end(), t.begin(), t.end());

  if (orig.has_mpf()) {
    const std::size_t newTiff = newSegment + kMpfTiffOffset;
    for (std::size_t i = 0; i < orig.mpf.entries.size(); ++i) {
      const MpEntry& e = orig.mpf.entries[i];
      const std::size_t pos = e.entry_pos - orig.mpf.segment.offset + newSegment;
      if (e.offset == 0) {
        if (i == 0) put32(out, pos + 4, static_cast<std::uint32_t>(newEnd), orig.mpf.big_endian);
        continue;
      }
      const std::uint64_t moved =
          std::uint64_t{orig.mpf.tiff_pos} + e.offset - orig.primary_end + newEnd - newTiff;
      if (newEnd > std::numeric_limits<std::uint32_t>::max() ||
          moved > std::numeric_limits<std::uint32_t>::max()) {
        return {{},
                Error::New("this JPEG has a picture after the first that cannot be kept (its "
                           "new position does not fit the multi-picture index)",
                           ErrorKind::kUnsupported)};
      }
      put32(out, pos + 8, static_cast<std::uint32_t>(moved), orig.mpf.big_endian);
    }
  }
  // An index whose entry list overlaps its own other fields is changed by the
  // rewrite above: the result must read back as a whole JPEG, or it is not kept.
  if (ReadJpegStructure(out).err) {
    return {{},
            Error::New("this JPEG has a picture after the first that cannot be kept (its "
                       "multi-picture index cannot be rewritten)",
                       ErrorKind::kUnsupported)};
  }
  return {std::move(out), {}};
}

}  // namespace core::img
