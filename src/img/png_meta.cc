/*
 * Reads, edits and writes PNG chunks. A parsed chunk keeps views into the caller's buffer, so that
 * buffer must outlive it; SetData replaces the view with data the chunk owns. Any change to the
 * type or data marks the chunk dirty. CRC() then recomputes and stores the checksum, while
 * AppendTo computes a fresh one for output without storing it. ParsePNGChunks splits a file after
 * its signature into chunks that PNGFileBytes can join back byte for byte, and new chunks can be
 * placed in front of the image data.
 */
#include "img/png_meta.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/strfmt.h"

namespace core::img {

constinit const FixedError ErrPNGChunkLength("LEN ERROR", ErrorKind::kInvalidData);
constinit const FixedError ErrPNGTypeTooLong("type too long", ErrorKind::kInvalidData);
constinit const FixedError ErrPNGTypeTooShort("type too short", ErrorKind::kInvalidData);
constinit const FixedError ErrPNGSignature("png: not a PNG file", ErrorKind::kInvalidData);
constinit const FixedError ErrPNGNoImageData("png: no PLTE or IDAT chunk", ErrorKind::kInvalidData);

namespace {

// Chunk overhead on the wire: length, type and CRC fields.
constexpr std::uint64_t kChunkOverhead = 12;

// Big-endian read: the bytes 00 00 00 0D give 13.
std::uint32_t LoadBE32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

std::array<std::uint8_t, 4> StoreBE32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

bool TypeIs(const PNGChunk& c, std::string_view type) { return c.TypeName() == type; }

}  // namespace

// The four stored bytes, taken as they are; nothing checks that they are letters.
std::string PNGChunk::TypeName() const { return std::string(typ_.begin(), typ_.end()); }

// Only exactly four bytes are accepted. The data is left as it is, but the stored CRC goes stale,
// so the chunk is marked dirty.
Error PNGChunk::SetType(std::string_view t) {
  if (t.size() > 4) return ErrPNGTypeTooLong;
  if (t.size() < 4) return ErrPNGTypeTooShort;
  std::memcpy(typ_.data(), t.data(), 4);
  dirty_ = true;
  return Error();
}

void PNGChunk::SetData(std::vector<std::uint8_t> d) {
  // A PNG length field holds at most 2^31-1; larger data cannot be a chunk and
  // is kept to the 32 bits of the field like any other length.
  dataLength_ = StoreBE32(static_cast<std::uint32_t>(d.size()));
  // The data is held through a shared pointer, so copies of the chunk share it and data_ stays
  // valid for each of them.
  owned_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(d));
  data_ = std::span<const std::uint8_t>(*owned_);
  dirty_ = true;
}

// CRC-32 over the type and then the data; the length field is not included, as PNG specifies.
std::uint32_t PNGChunk::ComputeCRC() const {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, typ_.data(), 4);
  // zlib takes a uInt length; feed large data in pieces.
  std::span<const std::uint8_t> rest = data_;
  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest.size(), 1u << 30);
    crc = crc32(crc, rest.data(), static_cast<uInt>(n));
    rest = rest.subspan(n);
  }
  return static_cast<std::uint32_t>(crc);
}

// Compares a freshly computed CRC with the stored one, so a chunk changed without a later CRC()
// call reads as invalid.
bool PNGChunk::IsValid() const { return ComputeCRC() == LoadBE32(crc_.data()); }

// Recomputes only when dirty; a parsed, unchanged chunk returns the CRC it was read with.
std::array<std::uint8_t, 4> PNGChunk::CRC() {
  if (dirty_) {
    RefreshCRC();
    dirty_ = false;
  }
  return crc_;
}

void PNGChunk::RefreshCRC() { crc_ = StoreBE32(ComputeCRC()); }

void PNGChunk::AppendTo(std::vector<std::uint8_t>& out) const {
  // Being const, this cannot clear dirty_, so a dirty chunk gets a correct CRC on the wire while
  // crc_ stays stale.
  const std::array<std::uint8_t, 4> crc = dirty_ ? StoreBE32(ComputeCRC()) : crc_;
  out.insert(out.end(), dataLength_.begin(), dataLength_.end());
  out.insert(out.end(), typ_.begin(), typ_.end());
  out.insert(out.end(), data_.begin(), data_.end());
  out.insert(out.end(), crc.begin(), crc.end());
}

std::vector<std::uint8_t> PNGChunk::Bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(data_.size() + kChunkOverhead);
  AppendTo(out);
  return out;
}

// The size on the wire: 3 data bytes give 3 + 12 = 15.
std::uint32_t PNGChunk::Length() const {
  return static_cast<std::uint32_t>(data_.size() + kChunkOverhead);
}

std::string PNGChunk::String() const {
  std::string bytes = "[";
  for (std::size_t i = 0; i < data_.size(); ++i) {
    if (i > 0) bytes.push_back(' ');
    bytes += std::to_string(data_[i]);
  }
  bytes.push_back(']');
  // For example, an sRGB chunk with the single byte 0 gives "<sRGB {1} [0]>".
  return Sprintf("<%s {%v} %v>", TypeName(), data_.size(), bytes);
}

// Parses the chunk at the first byte; trailing bytes are ignored. Neither the type nor the CRC is
// checked. A declared length of 13 needs at least 25 bytes.
Result<PNGChunk> ParsePNGChunk(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return {PNGChunk(), ErrPNGChunkLength};
  // 64-bit sum: a declared length near 2^32 must not wrap around.
  const std::uint64_t len = LoadBE32(bytes.data());
  if (bytes.size() < len + kChunkOverhead) return {PNGChunk(), ErrPNGChunkLength};
  PNGChunk c;
  std::memcpy(c.dataLength_.data(), bytes.data(), 4);
  std::memcpy(c.typ_.data(), bytes.data() + 4, 4);
  c.data_ = bytes.subspan(8, len);
  std::memcpy(c.crc_.data(), bytes.data() + 8 + len, 4);
  c.dirty_ = false;
  return {std::move(c), Error()};
}

// Skips the first 8 bytes without checking the signature. The walk stops at the first sRGB, gAMA
// or iCCP chunk, and returns false on the first chunk that fails to parse.
bool PNGExistColorProfile(std::span<const std::uint8_t> bytes) {
  // Signed arithmetic: for buffers shorter than two bytes "length minus one" is
  // negative and the walk does not start.
  const std::int64_t end = static_cast<std::int64_t>(bytes.size()) - 1;
  std::int64_t pos = 8;
  while (pos < end) {
    auto [chunk, err] = ParsePNGChunk(bytes.subspan(static_cast<std::size_t>(pos)));
    if (err) return false;
    const std::string type = chunk.TypeName();
    if (type == "sRGB" || type == "gAMA" || type == "iCCP") return true;
    pos += static_cast<std::int64_t>(chunk.Data().size() + kChunkOverhead);
  }
  return false;
}

// Any leftover bytes too short for a whole chunk fail the parse. The chunks view `file`, and
// nothing checks the chunk order or that IEND is present.
Result<std::vector<PNGChunk>> ParsePNGChunks(std::span<const std::uint8_t> file) {
  if (file.size() < kPNGSignature.size() ||
      !std::equal(kPNGSignature.begin(), kPNGSignature.end(), file.begin())) {
    return {{}, ErrPNGSignature};
  }
  std::vector<PNGChunk> chunks;
  std::span<const std::uint8_t> rest = file.subspan(kPNGSignature.size());
  while (!rest.empty()) {
    auto [chunk, err] = ParsePNGChunk(rest);
    if (err) return {{}, err};
    rest = rest.subspan(chunk.Data().size() + kChunkOverhead);
    chunks.push_back(std::move(chunk));
  }
  return {std::move(chunks), Error()};
}

Result<PNGChunk> NewPNGChunk(std::string_view type, std::vector<std::uint8_t> data) {
  PNGChunk c;
  if (Error err = c.SetType(type)) return {PNGChunk(), err};
  c.SetData(std::move(data));
  // Stores the CRC and clears the dirty mark, so the new chunk is valid as returned.
  c.CRC();
  return {std::move(c), Error()};
}

std::optional<std::size_t> FindPNGChunk(std::span<const PNGChunk> chunks, std::string_view type) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Returns the index of the first chunk of that type.
    if (TypeIs(chunks[i], type)) return i;
  }
  return std::nullopt;
}

Error InsertPNGChunkBeforeImageData(std::vector<PNGChunk>& chunks, PNGChunk chunk) {
  // The new chunk goes in front of the first PLTE or IDAT, whichever comes first; without either,
  // the list is left unchanged.
  auto it = std::find_if(chunks.begin(), chunks.end(),
                         [](const PNGChunk& c) { return TypeIs(c, "PLTE") || TypeIs(c, "IDAT"); });
  if (it == chunks.end()) return ErrPNGNoImageData;
  chunks.insert(it, std::move(chunk));
  return Error();
}

std::vector<std::uint8_t> PNGFileBytes(std::span<const PNGChunk> chunks) {
  // The total is taken from each chunk's Length, so the output is allocated only once.
  std::size_t total = kPNGSignature.size();
  for (const PNGChunk& c : chunks) total += c.Length();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), kPNGSignature.begin(), kPNGSignature.end());
  for (const PNGChunk& c : chunks) c.AppendTo(out);
  return out;
}

}  // namespace core::img
