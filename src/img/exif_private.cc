/*
 * Builds a reduced copy of a TIFF block from an EXIF segment and reads its orientation.
 * PrivateExif checks the header, reads IFD0, follows the EXIF sub-directory pointer once, and
 * filters each directory through a fixed list of tag ids. It then writes a new block: an 8-byte
 * header, IFD0 at offset 8, and the EXIF directory directly behind it. The pointer to that
 * directory is computed from dirSize before writeDir runs, so the two must agree on layout.
 * ExifOrientation shares readHeader and readDir but looks only at IFD0.
 */
#include "img/exif_private.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "tiff/tiff.h"

namespace core::img {

namespace {

constexpr std::uint16_t kOrientation = 0x0112;
// Not in kSafeIfd0, so keep drops it; PrivateExif adds it back only when the EXIF directory keeps
// at least one tag.
constexpr std::uint16_t kExifIfdPointer = 0x8769;

// IFD0 tags kept: Make, Model, Orientation, XResolution, YResolution,
// ResolutionUnit, Software, DateTime, YCbCrPositioning.
constexpr std::uint16_t kSafeIfd0[] = {0x010F, 0x0110, 0x0112, 0x011A, 0x011B,
                                       0x0128, 0x0131, 0x0132, 0x0213};
// EXIF directory tags kept: exposure time, F-number, exposure program, ISO,
// EXIF version, the original and digitised dates with their offsets, shutter
// speed, aperture, exposure bias, metering mode, flash, focal length, colour
// space, exposure mode, white balance, 35 mm focal length, scene type, lens
// make and model.
constexpr std::uint16_t kSafeExif[] = {
    0x829A, 0x829D, 0x8822, 0x8827, 0x9000, 0x9003, 0x9004, 0x9010, 0x9011, 0x9012, 0x9201, 0x9202,
    0x9204, 0x9207, 0x9209, 0x920A, 0xA001, 0xA402, 0xA403, 0xA405, 0xA406, 0xA433, 0xA434};

struct Header {
  tiff::ByteOrder order = tiff::ByteOrder::kLittleEndian;
  std::uint32_t ifd0 = 0;
};

// Needs 8 bytes: a two-byte order mark ("II" or "MM", a mixed pair is refused), 42 in that order,
// and IFD0's 32-bit offset, which is not checked against the block here.
Result<Header> readHeader(std::span<const std::uint8_t> b) {
  if (b.size() < 8) return {{}, Error::New("exif: TIFF block shorter than its header")};
  Header h;
  if (b[0] == 'I' && b[1] == 'I') {
    h.order = tiff::ByteOrder::kLittleEndian;
  } else if (b[0] == 'M' && b[1] == 'M') {
    h.order = tiff::ByteOrder::kBigEndian;
  } else {
    return {{}, Error::New("exif: no TIFF byte order mark")};
  }
  if (tiff::Get16(b.data() + 2, h.order) != 42) return {{}, Error::New("exif: no TIFF marker")};
  h.ifd0 = tiff::Get32(b.data() + 4, h.order);
  return {h, Error()};
}

Result<tiff::Dir> readDir(const tiff::Buffer& buf, std::uint32_t offset, tiff::ByteOrder order) {
  tiff::Reader r(buf);
  // An offset at or past the block's end is refused before the seek.
  if (offset >= buf->size()) return {{}, Error::New("exif: directory offset outside the block")};
  if (Error err = r.Seek(offset)) return {{}, err};
  auto [d, err] = tiff::DecodeDir(r, order);
  if (err) return {{}, err};
  return {std::move(d.dir), Error()};
}

// One entry to write: the tag as read, or the EXIF pointer with its new value.
struct Entry {
  std::uint16_t id = 0;
  tiff::DataType type = 0;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> value;  // TypeSize(type) * count bytes, in the block's order
};

// Only the first tag with a listed id is kept; repeats are dropped. The result is sorted by
// ascending id, the order TIFF expects, so tags 0x0132, 0x010F and 0x010F give 0x010F and 0x0132.
std::vector<Entry> keep(const tiff::Dir& dir, std::span<const std::uint16_t> safe) {
  std::vector<Entry> out;
  for (const tiff::Tag& t : dir.Tags) {
    if (std::find(safe.begin(), safe.end(), t.Id) == safe.end()) continue;
    if (std::any_of(out.begin(), out.end(), [&t](const Entry& e) { return e.id == t.Id; })) {
      continue;
    }
    out.push_back({t.Id, t.Type, t.Count, {t.Val.begin(), t.Val.end()}});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  return out;
}

// Bytes a directory takes: entries, next pointer and out-of-line values (each
// starting on an even offset).
std::uint32_t dirSize(const std::vector<Entry>& entries) {
  // 2 bytes for the count, 12 per entry, 4 for the next pointer, plus every value over 4 bytes
  // rounded up to even. For three entries with one 5-byte value: 2 + 36 + 4 + 6 = 48.
  std::uint32_t size = 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  for (const Entry& e : entries) {
    if (e.value.size() > 4) size += static_cast<std::uint32_t>((e.value.size() + 1) & ~1u);
  }
  return size;
}

void writeDir(std::vector<std::uint8_t>& out, const std::vector<Entry>& entries,
              tiff::ByteOrder order) {
  const auto start = static_cast<std::uint32_t>(out.size());
  // Out-of-line values start right after the fixed part, in entry order, the same order dirSize
  // counts them in.
  std::uint32_t data = start + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  // Zero-filled, so the padding byte after odd values, unused bytes of inline values and the next
  // pointer are all 0. No later resize happens, so the pointers below stay valid.
  out.resize(start + dirSize(entries), 0);
  tiff::Put16(out.data() + start, static_cast<std::uint16_t>(entries.size()), order);
  std::uint8_t* p = out.data() + start + 2;
  for (const Entry& e : entries) {
    tiff::Put16(p, e.id, order);
    tiff::Put16(p + 2, e.type, order);
    tiff::Put32(p + 4, e.count, order);
    // Values of 4 bytes or fewer sit in the entry itself, left-aligned.
    if (e.value.size() <= 4) {
      std::copy(e.value.begin(), e.value.end(), p + 8);
    } else {
      tiff::Put32(p + 8, data, order);
      std::copy(e.value.begin(), e.value.end(), out.begin() + data);
      data += static_cast<std::uint32_t>((e.value.size() + 1) & ~1u);
    }
    p += 12;
  }
  // The next-directory pointer stays 0: no IFD1, so no thumbnail.
}

}  // namespace

Result<std::vector<std::uint8_t>> PrivateExif(std::span<const std::uint8_t> block) {
  auto [h, herr] = readHeader(block);
  if (herr) return {{}, herr};
  auto buf = std::make_shared<const std::vector<std::uint8_t>>(block.begin(), block.end());
  auto [ifd0, err] = readDir(buf, h.ifd0, h.order);
  if (err) return {{}, err};

  std::vector<Entry> top = keep(ifd0, kSafeIfd0);
  std::vector<Entry> exif;
  // Only the first EXIF pointer is followed. A negative or oversized offset, or an unreadable
  // sub-directory, drops the EXIF directory, but IFD0's kept tags are still written.
  for (const tiff::Tag& t : ifd0.Tags) {
    if (t.Id != kExifIfdPointer) continue;
    auto [offset, oerr] = t.Int(0);
    if (oerr || offset < 0 || offset > 0xFFFFFFFF) break;
    auto [sub, serr] = readDir(buf, static_cast<std::uint32_t>(offset), h.order);
    if (!serr) exif = keep(sub, kSafeExif);
    break;
  }
  if (!exif.empty()) {
    // A 4-byte placeholder, filled once IFD0's final size is known; the sort puts the entry back
    // in id order.
    top.push_back({kExifIfdPointer, tiff::DTLong, 1, std::vector<std::uint8_t>(4)});
    std::sort(top.begin(), top.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  }

  std::vector<std::uint8_t> out(8);
  out[0] = out[1] = h.order == tiff::ByteOrder::kBigEndian ? 'M' : 'I';
  tiff::Put16(out.data() + 2, 42, h.order);
  // IFD0 is written straight after the 8-byte header.
  tiff::Put32(out.data() + 4, 8, h.order);
  if (!exif.empty()) {
    for (Entry& e : top) {
      // The EXIF directory follows IFD0, so its offset is 8 + dirSize(top): with four inline IFD0
      // entries that is 8 + 2 + 48 + 4 = 62.
      if (e.id == kExifIfdPointer) tiff::Put32(e.value.data(), 8 + dirSize(top), h.order);
    }
  }
  writeDir(out, top, h.order);
  if (!exif.empty()) writeDir(out, exif, h.order);
  return {std::move(out), Error()};
}

// Only the first Orientation tag in IFD0 counts: if it is outside 1 to 8, the result is 0 even
// when a later one is valid.
int ExifOrientation(std::span<const std::uint8_t> block) {
  auto [h, herr] = readHeader(block);
  if (herr) return 0;
  auto buf = std::make_shared<const std::vector<std::uint8_t>>(block.begin(), block.end());
  auto [ifd0, err] = readDir(buf, h.ifd0, h.order);
  if (err) return 0;
  for (const tiff::Tag& t : ifd0.Tags) {
    if (t.Id != kOrientation) continue;
    auto [v, verr] = t.Int(0);
    if (verr || v < 1 || v > 8) return 0;
    return static_cast<int>(v);
  }
  return 0;
}

}  // namespace core::img
