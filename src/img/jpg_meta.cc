/*
 * Splits the leading marker segments of a JPEG read from a seekable source into JPGChunk objects,
 * edits them and writes them back. ParseJPGChunksFromReader reads segments until bytes do not
 * start a segment, which after SOS is normally the entropy-coded data, and rewinds the source to
 * where those bytes began. The JPGChunks list keeps the source, and Bytes later reads everything
 * left in it once and appends it after the serialised segments, so the source must not be moved
 * between parsing and Bytes. APP1 payloads are treated as a key and a value split at the first
 * NUL.
 */
#include "img/jpg_meta.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "base/strfmt.h"

namespace core::img {

// Also returned for a segment cut short by the end of input; ParseJPGChunksFromReader compares
// with == against it to end the list without error.
constinit const FixedError ErrInvalidChunkStart("invalid chunk start", ErrorKind::kInvalidData);
constinit const FixedError ErrSegmentTooLarge("jpeg: segment payload too large",
                                              ErrorKind::kInvalidData);

namespace {

constexpr std::uint8_t kSOI = 0xD8;
constexpr std::uint8_t kEOI = 0xD9;
constexpr std::uint8_t kAPP1 = 0xE1;

// Every XMP namespace identifier begins with its publisher's URL prefix; an
// APP1 payload that starts with it carries an XMP packet.
constexpr std::string_view kXmpPrefix = "http://ns.adobe.com/";
static_assert(kXmpPrefix.size() == 20);

// String() shows this many payload bytes.
constexpr std::size_t kStringPreview = 20;

// An empty payload gives no length field at all, so the chunk serialises as a bare marker like
// SOI; otherwise the two big-endian bytes count themselves, so a 14-byte payload gives 16, that is
// {0x00, 0x10}.
ByteVec LengthField(std::size_t payload) {
  if (payload == 0) return {};
  std::size_t n = payload + 2;
  return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// Moves the source back over bytes already taken from it.
Error Back(io::ReadSeeker& r, std::size_t n) {
  // A zero count skips the seek; otherwise it seeks by the negative count from the current
  // position.
  if (n == 0) return Error();
  return r.Seek(-static_cast<std::int64_t>(n), io::Whence::kCurrent).err;
}

// Everything left in the source. The size that seeking reports lets the rest be
// read in one piece; the reads still decide how much there really is.
Result<ByteVec> ReadRest(io::ReadSeeker& r) {
  // When the position cannot be found, or the end lies at or before it, the whole rest is read
  // piece by piece instead.
  auto here = r.Seek(0, io::Whence::kCurrent);
  if (here.err) return io::ReadAll(r);
  auto end = r.Seek(0, io::Whence::kEnd);
  // The position is restored before the end's error is looked at; when this seek fails the
  // position is lost, so it is an error.
  if (Error e = r.Seek(here.value, io::Whence::kStart).err) return {{}, e};
  if (end.err || end.value <= here.value) return io::ReadAll(r);

  ByteVec out(static_cast<std::size_t>(end.value - here.value));
  auto [got, err] = io::ReadFull(r, out);
  // Unexpected EOF only means the source was shorter than reported, and what was read is kept.
  if (err && err != io::ErrUnexpectedEOF) return {{}, err};
  out.resize(got);
  if (!err) {  // the source may have grown since
    auto [more, merr] = io::ReadAll(r);
    if (merr) return {{}, merr};
    out.insert(out.end(), more.begin(), more.end());
  }
  return {std::move(out), Error()};
}

}  // namespace

// ---------------------------------------------------------------------------
// JPGChunk

Error JPGChunk::SetData(ByteVec d) {
  // Checked before anything changes, so a refused payload leaves the chunk as it was.
  if (d.size() > kMaxSegmentPayload) return ErrSegmentTooLarge;
  length_ = LengthField(d.size());
  data_ = std::move(d);
  return Error();
}

void JPGChunk::TruncateData(std::size_t n) {
  data_.resize(std::min(n, data_.size()));
  length_ = LengthField(data_.size());
}

// Two marker bytes plus the length field plus the payload: a 14-byte payload gives 18, and SOI
// gives 2.
std::uint32_t JPGChunk::Length() const {
  return static_cast<std::uint32_t>(2 + length_.size() + data_.size());
}

ByteVec JPGChunk::Bytes() const {
  ByteVec out;
  out.reserve(mark_.size() + length_.size() + data_.size());
  out.insert(out.end(), mark_.begin(), mark_.end());
  out.insert(out.end(), length_.begin(), length_.end());
  out.insert(out.end(), data_.begin(), data_.end());
  return out;
}

// The marker is shown in uppercase hex, then Length(), then up to kStringPreview payload bytes in
// decimal.
std::string JPGChunk::String() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "<";
  for (std::uint8_t b : mark_) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  s += Sprintf(" %v [", Length());
  std::size_t n = std::min(data_.size(), kStringPreview);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s.push_back(' ');
    s += std::to_string(data_[i]);
  }
  s += "]>";
  return s;
}

// With no NUL in the payload there is no key, and the segment is not reported as an APP1. For
// "Exif" followed by two NULs, the key is "Exif" and the value starts at the second NUL.
std::optional<APP1> JPGChunk::App1() const {
  if (Type() != kAPP1) return std::nullopt;
  auto zero = std::find(data_.begin(), data_.end(), 0);
  if (zero == data_.end()) return std::nullopt;
  return APP1{std::string(data_.begin(), zero), ByteVec(zero + 1, data_.end())};
}

// Rebuilds key, NUL, value, the layout App1 splits; a payload over the segment limit is refused by
// SetData.
Result<JPGChunkPtr> APP1::chunk() const {
  ByteVec payload;
  payload.reserve(Key.size() + 1 + Value.size());
  payload.insert(payload.end(), Key.begin(), Key.end());
  payload.push_back(0);
  payload.insert(payload.end(), Value.begin(), Value.end());
  auto c = std::make_shared<JPGChunk>();
  c->SetType(kAPP1);
  if (Error err = c->SetData(std::move(payload))) return {nullptr, err};
  return {std::move(c), Error()};
}

// ---------------------------------------------------------------------------
// Parsing

Result<JPGChunkPtr> ParserJPGChunkFromReader(io::ReadSeeker& r) {
  std::uint8_t mark[2];
  if (auto [n, err] = io::ReadFull(r, mark); err) {
    if (Error e = Back(r, n)) return {nullptr, e};
    return {nullptr, err};
  }
  // 0xFF00 is a stuffed byte and 0xFFFF a fill byte, not markers; both bytes are put back so the
  // rest of the file starts with them.
  if (mark[0] != 0xFF || mark[1] == 0x00 || mark[1] == 0xFF) {
    if (Error e = Back(r, 2)) return {nullptr, e};
    return {nullptr, ErrInvalidChunkStart};
  }
  // SOI and EOI stand alone, with no length field and no payload.
  if (mark[1] == kSOI || mark[1] == kEOI) {
    return {std::make_shared<JPGChunk>(ByteVec{mark[0], mark[1]}, ByteVec{}, ByteVec{}), Error()};
  }

  std::uint8_t len[2];
  if (auto [n, err] = io::ReadFull(r, len); err) {
    if (Error e = Back(r, 2 + n)) return {nullptr, e};
    return {nullptr, err};
  }
  // Big-endian, counting its own two bytes.
  std::size_t field = static_cast<std::size_t>(len[0] << 8 | len[1]);
  if (field < 2) {  // cannot count even itself: not a segment
    if (Error e = Back(r, 4)) return {nullptr, e};
    return {nullptr, ErrInvalidChunkStart};
  }

  ByteVec data(field - 2);  // at most 65533 bytes
  auto [got, err] = io::ReadFull(r, data);
  if (err) {
    // Rewinds over marker, length and the partial payload, so the source sits at the segment's
    // start; only unexpected EOF turns into the quiet stop, any other read error is passed on.
    if (Error e = Back(r, 4 + got)) return {nullptr, e};
    if (err != io::ErrUnexpectedEOF) return {nullptr, err};
    log::Println(Sprintf("data short, total %v, needed %v\n", got, data.size()));
    return {nullptr, ErrInvalidChunkStart};
  }
  return {std::make_shared<JPGChunk>(ByteVec{mark[0], mark[1]}, ByteVec{len[0], len[1]},
                                     std::move(data)),
          Error()};
}

Result<JPGChunks> ParseJPGChunksFromReader(io::ReadSeeker& r) {
  JPGChunks list(&r);
  // Reaching kMaxSegments stops without error; whatever follows stays in the source for Bytes.
  while (list.Chunks.size() < kMaxSegments) {
    auto [c, err] = ParserJPGChunkFromReader(r);
    if (err == ErrInvalidChunkStart) break;
    // Any other error returns the segments read so far along with it.
    if (err) return {std::move(list), err};
    list.Chunks.push_back(std::move(c));
  }
  return {std::move(list), Error()};
}

// ---------------------------------------------------------------------------
// JPGChunks

std::pair<JPGChunkPtr, int> JPGChunks::Next(
    const std::function<bool(const JPGChunk&)>& pred) const {
  for (std::size_t i = 0; i < Chunks.size(); ++i) {
    if (pred(*Chunks[i])) return {Chunks[i], static_cast<int>(i)};
  }
  // No match gives a null chunk and index -1.
  return {nullptr, -1};
}

JPGChunkPtr JPGChunks::GetExif() const {
  return Next([](const JPGChunk& c) {
           auto app = c.App1();
           return app && app->Key == "Exif";
         })
      .first;
}

std::pair<std::optional<APP1>, int> JPGChunks::GetFirstApp1() const {
  for (std::size_t i = 0; i < Chunks.size(); ++i) {
    if (auto app = Chunks[i]->App1()) return {std::move(app), static_cast<int>(i)};
  }
  return {std::nullopt, -1};
}

// The new segment goes in front of the first APP1, which stays in the list behind it. With no
// APP1, or an APP1 as chunk 0, the index becomes 1, just after SOI: [SOI, DQT] becomes [SOI, new,
// DQT].
Error JPGChunks::SetFirstApp1(const APP1& app1) {
  auto [seg, err] = app1.chunk();
  if (err) return err;
  int at = GetFirstApp1().second;
  if (at < 1) at = 1;
  std::size_t pos = std::min(static_cast<std::size_t>(at), Chunks.size());
  std::vector<JPGChunkPtr> out;
  out.reserve(Chunks.size() + 1);
  out.insert(out.end(), Chunks.begin(), Chunks.begin() + static_cast<std::ptrdiff_t>(pos));
  out.push_back(std::move(seg));
  out.insert(out.end(), Chunks.begin() + static_cast<std::ptrdiff_t>(pos), Chunks.end());
  Chunks = std::move(out);
  return Error();
}

// Removes every APP1 whose payload starts with kXmpPrefix; the other chunks keep their order and
// are shared, not copied.
void JPGChunks::StripXMP() {
  std::vector<JPGChunkPtr> out;
  out.reserve(Chunks.size());
  for (const JPGChunkPtr& c : Chunks) {
    const ByteVec& d = c->Data();
    bool xmp = c->Type() == kAPP1 && d.size() >= kXmpPrefix.size() &&
               std::memcmp(d.data(), kXmpPrefix.data(), kXmpPrefix.size()) == 0;
    if (!xmp) out.push_back(c);
  }
  Chunks = std::move(out);
}

// Writes each chunk's marker, length field and payload in list order; Length() gives the reserve
// size.
ByteVec JPGChunks::Data() const {
  ByteVec out;
  std::size_t total = 0;
  for (const JPGChunkPtr& c : Chunks) total += c->Length();
  out.reserve(total);
  for (const JPGChunkPtr& c : Chunks) {
    out.insert(out.end(), c->mark().begin(), c->mark().end());
    out.insert(out.end(), c->length().begin(), c->length().end());
    out.insert(out.end(), c->Data().begin(), c->Data().end());
  }
  return out;
}

Result<ByteVec> JPGChunks::Bytes() {
  // The rest of the source is read on the first call and cached, so later calls do not read again;
  // a list with no source gets an empty tail. On a read error nothing is cached, and the next call
  // tries again.
  if (!left_) {
    if (r_ == nullptr) {
      left_.emplace();
    } else {
      auto [rest, err] = ReadRest(*r_);
      if (err) return {{}, err};
      left_ = std::move(rest);
    }
  }
  ByteVec out = Data();
  out.insert(out.end(), left_->begin(), left_->end());
  return {std::move(out), Error()};
}

}  // namespace core::img
