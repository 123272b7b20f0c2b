#include "img/jpg_strip.h"

#include <set>
#include <string_view>

#include "base/log.h"
#include "base/strfmt.h"
#include "exif/exif.h"
#include "img/jpg_meta.h"

namespace core::img {

constinit const FixedError ErrTiffTooShort("tiff length < 8", ErrorKind::kInvalidData);
constinit const FixedError ErrNotTiff("not tiffBuf", ErrorKind::kInvalidData);

namespace {

// "Exif" 00 00 in front of the TIFF block.
constexpr std::size_t kExifIntro = 6;
// The TIFF header: byte order, 42, offset of IFD0.
constexpr std::size_t kTiffHeader = 8;
constexpr std::size_t kEntrySize = 12;

constexpr std::uint16_t kExifPointer = 0x8769;
constexpr std::uint16_t kGpsPointer = 0x8825;
constexpr std::uint16_t kInteropPointer = 0xA005;
constexpr std::uint16_t kTypeIfd = 13;  // the TIFF extension type for directory offsets

Error OutOfRange(std::uint64_t at, std::uint64_t n, std::size_t size) {
  return Error::New(Sprintf("tiff: out of range: %d bytes at offset %d of %d", n, at, size));
}

bool IsExifSegment(const JPGChunk& c) {
  static constexpr std::string_view kKey("Exif\0", 5);
  const ByteVec& d = c.Data();
  return c.Type() == 0xE1 && d.size() >= kKey.size() &&
         std::string_view(reinterpret_cast<const char*>(d.data()), kKey.size()) == kKey;
}

// Does the directory at `off`, with its values and the sub-directories it points
// to (EXIF and GPS from IFD0, interoperability from EXIF), lie before `cut`?
bool DirBefore(std::span<const std::uint8_t> b, tiff::ByteOrder o, std::uint64_t off,
               std::uint64_t cut, int level) {
  if (off + 2 > b.size()) return true;  // already outside the block
  std::uint64_t count = tiff::Get16(&b[off], o);
  std::uint64_t end = off + 2 + count * kEntrySize + 4;
  if (end > b.size()) return true;  // already damaged; the cut changes nothing
  if (end > cut) return false;
  for (std::uint64_t e = off + 2; e + kEntrySize <= end; e += kEntrySize) {
    std::uint16_t id = tiff::Get16(&b[e], o);
    std::uint16_t type = tiff::Get16(&b[e + 2], o);
    std::uint64_t size = std::uint64_t{tiff::TypeSize(type)} * tiff::Get32(&b[e + 4], o);
    std::uint32_t value = tiff::Get32(&b[e + 8], o);
    if (size > 4 && value + size <= b.size() && value + size > cut) return false;
    bool pointer = (type == tiff::DTLong || type == kTypeIfd) &&
                   ((level == 0 && (id == kExifPointer || id == kGpsPointer)) ||
                    (level == 1 && id == kInteropPointer));
    if (pointer && !DirBefore(b, o, value, cut, level + 1)) return false;
  }
  return true;
}

}  // namespace

void IFD::SetNextIfdOffset(std::uint32_t value) {
  tiff::Put32(raw.data() + EndPosition, value, order);
}

Result<IFD> parseIFD(std::span<std::uint8_t> bytes, tiff::ByteOrder order) {
  if (bytes.size() < 2) return {{}, OutOfRange(0, 2, bytes.size())};
  IFD d;
  d.TagCount = tiff::Get16(bytes.data(), order);
  std::uint32_t end = std::uint32_t{d.TagCount} * kEntrySize + 2;
  // The pointer must lie where a 16-bit EndPosition can say; a wrapped position
  // would point into the entries and SetNextIfdOffset would overwrite one.
  if (end > 0xFFFF || bytes.size() < std::uint64_t{end} + 4)
    return {{}, OutOfRange(end, 4, bytes.size())};
  d.EndPosition = static_cast<std::uint16_t>(end);
  std::uint32_t next = tiff::Get32(bytes.data() + end, order);
  d.NextIfdOffset = next > bytes.size() ? 0 : next;
  d.Data = bytes.first(d.NextIfdOffset);
  d.raw = bytes;
  d.order = order;
  return {d, Error()};
}

Result<Tiff> parseTiff(std::span<std::uint8_t> block) {
  if (block.size() < kTiffHeader) return {{}, ErrTiffTooShort};
  Tiff t;
  t.raw = block;
  t.Order = block[0] == 'M' && block[1] == 'M' ? tiff::ByteOrder::kBigEndian
                                               : tiff::ByteOrder::kLittleEndian;
  if (tiff::Get16(&block[2], t.Order) != 42) return {{}, ErrNotTiff};

  // A pointer back to a directory already read (IFD1 to IFD0, a directory to
  // itself) ends the chain instead of looping.
  std::set<std::uint32_t> seen;
  std::uint32_t off = tiff::Get32(&block[4], t.Order);
  for (;;) {
    if (off > block.size()) return {{}, OutOfRange(off, 2, block.size())};
    auto [d, err] = parseIFD(block.subspan(off), t.Order);
    if (err) return {{}, err};
    d.offset = off;
    seen.insert(off);
    t.Ifds.push_back(d);
    off = d.NextIfdOffset;
    if (off == 0 || seen.count(off) != 0) break;
  }
  return {std::move(t), Error()};
}

bool cutKeepsIfd0(std::span<const std::uint8_t> block, const Tiff& t, std::uint32_t cut) {
  if (t.Ifds.empty() || cut < kTiffHeader) return false;
  const IFD& ifd0 = t.Ifds[0];
  if (std::uint64_t{ifd0.offset} + ifd0.EndPosition + 4 > cut) return false;
  return DirBefore(block, t.Order, ifd0.offset, cut, 0);
}

Error JPGChunks::StripThumbnail() {
  std::vector<JPGChunkPtr> out;
  out.reserve(Chunks.size());
  for (const JPGChunkPtr& c : Chunks) {
    if (IsExifSegment(*c)) {
      log::Println(Sprintf("get exif %v", c->Length()));
      std::span<std::uint8_t> payload = c->MutableData();
      // A payload too short to hold the intro has an empty TIFF block.
      std::span<std::uint8_t> block =
          payload.size() >= kExifIntro ? payload.subspan(kExifIntro) : payload.first(0);
      auto [t, err] = parseTiff(block);
      if (err) return err;
      if (t.Ifds.size() < 2) return Error();
      std::uint32_t cut = t.Ifds[0].NextIfdOffset;  // where IFD1 starts
      // IFD1 is cut off with everything behind it; when IFD0's own data lies
      // there too, the segment is left as it is rather than damaged.
      if (!cutKeepsIfd0(block, t, cut)) return Error();
      t.Ifds[0].SetNextIfdOffset(0);
      c->TruncateData(kExifIntro + cut);
      log::Println(Sprintf("get exif after %v", c->Length()));
    }
    out.push_back(c);
  }
  Chunks = std::move(out);
  return Error();
}

Result<ByteVec> GetThumbnail(io::Reader& r) {
  auto [x, err] = exif::Decode(r);
  if (err) return {{}, err};
  return x->JpegThumbnail();
}

}  // namespace core::img
