// JPEG marker segments: a stream split into its leading segments (up to and
// including the first start-of-scan header) and an opaque rest, which begins
// with the entropy-coded data of the first scan and is written back untouched.
// The segment list can be inspected, filtered and extended; the EXIF thumbnail
// can be cut out of it (StripThumbnail, jpg_strip.cc). Nothing here decodes
// picture data.
//
// Serialising an unchanged list gives back the input bytes exactly: a segment
// that the source cannot deliver whole (cut marker, cut length field, short
// payload) is never dropped; the source is moved back to its first byte and it
// becomes part of the rest.
//
// Segments are shared: list operations build new lists of the same segment
// objects, and StripThumbnail edits segments in place. A JPGChunks and its
// source belong to one thread at a time; the source must outlive it and stay
// unread by others until Bytes has been called.
#ifndef CORE_IMG_JPG_META_H_
#define CORE_IMG_JPG_META_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tiff/io.h"

namespace core::img {

using ByteVec = std::vector<std::uint8_t>;

// "invalid chunk start": the bytes at the position do not start a segment.
extern const FixedError ErrInvalidChunkStart;
// A payload longer than a 16-bit length field can describe.
extern const FixedError ErrSegmentTooLarge;

// The largest payload a segment can hold: the length field counts itself.
inline constexpr std::size_t kMaxSegmentPayload = 0xFFFF - 2;
// The most segments read into a list. A real header has a few dozen (an ICC
// profile spreads over at most 255 APP2 segments); the bound keeps a stream of
// repeated two-byte markers from costing a hundred times its size in memory.
// Whatever follows stays in the rest, so serialising is still exact.
inline constexpr std::size_t kMaxSegments = 4096;

struct APP1;

// One marker segment: marker, length field, payload.
class JPGChunk {
 public:
  JPGChunk() = default;
  JPGChunk(ByteVec mark, ByteVec length, ByteVec data)
      : mark_(std::move(mark)), length_(std::move(length)), data_(std::move(data)) {}

  // The marker type: the second marker byte, or 0 when there is none.
  std::uint8_t Type() const { return mark_.size() < 2 ? 0 : mark_[1]; }
  void SetType(std::uint8_t t) { mark_ = {0xFF, t}; }

  const ByteVec& Data() const { return data_; }
  // The payload for editing in place; its size stays.
  std::span<std::uint8_t> MutableData() { return data_; }
  // Keeps the first n payload bytes and recomputes the length field.
  // REQUIRES: n <= Data().size().
  void TruncateData(std::size_t n);
  // Sets the payload and recomputes the length field (empty for an empty
  // payload). A payload over kMaxSegmentPayload is refused with
  // ErrSegmentTooLarge and the segment stays as it was.
  Error SetData(ByteVec d);

  const ByteVec& mark() const { return mark_; }
  const ByteVec& length() const { return length_; }

  // Size of the serialised segment: 2 + length field + payload.
  std::uint32_t Length() const;
  // Marker, length field and payload.
  ByteVec Bytes() const;
  // "<FFE1 32 [69 120 105 102 0 0 ...]>": marker in hex, Length(), first 20 payload bytes.
  std::string String() const;
  // The APP1 view: for marker type 0xE1 with a 0x00 byte in the payload.
  std::optional<APP1> App1() const;

 private:
  ByteVec mark_;
  ByteVec length_;
  ByteVec data_;
};

using JPGChunkPtr = std::shared_ptr<JPGChunk>;

// An APP1 segment as a keyed record: the payload before and after its first 0x00.
struct APP1 {
  std::string Key;
  ByteVec Value;

  // A new segment FF E1, length, Key, 0x00, Value. ErrSegmentTooLarge when it
  // cannot be described by a length field.
  Result<JPGChunkPtr> chunk() const;
};

// Reads one segment at the source's position. Errors: a read error as it is
// (io::ErrEOF when nothing is left, io::ErrUnexpectedEOF for a cut marker or
// length field), or ErrInvalidChunkStart when the bytes do not start a segment
// (not 0xFF, then 0x00 or 0xFF; or a length field below 2) or the payload is
// short. On every error the source is left where the segment began, so no byte
// is consumed without being returned.
Result<JPGChunkPtr> ParserJPGChunkFromReader(io::ReadSeeker& r);

class JPGChunks {
 public:
  // The segments read from the front of the stream, in order.
  std::vector<JPGChunkPtr> Chunks;

  JPGChunks() = default;
  explicit JPGChunks(io::ReadSeeker* r) : r_(r) {}

  // The first segment for which pred is true, with its index; nullptr and -1 when none.
  std::pair<JPGChunkPtr, int> Next(const std::function<bool(const JPGChunk&)>& pred) const;
  // The first segment with an APP1 view whose key is "Exif", or nullptr.
  JPGChunkPtr GetExif() const;
  // The first APP1 view and its segment's index; nullopt and -1 when none.
  std::pair<std::optional<APP1>, int> GetFirstApp1() const;

  // Inserts app1 as a new segment in front of the first APP1 segment, or right
  // after the first segment (start of image) when there is none; an empty list
  // gets it as its only segment. Nothing is replaced.
  Error SetFirstApp1(const APP1& app1);

  // Removes every APP1 segment carrying XMP metadata.
  void StripXMP();

  // Cuts the embedded thumbnail (IFD1 and everything behind it) out of the EXIF
  // segments, in place; writes "get exif <size>" and "get exif after <size>"
  // to standard output. Returns the first TIFF parse error, if any.
  Error StripThumbnail();

  // The serialised segments.
  ByteVec Data() const;
  // The whole stream: the segments, then the rest, read from the source once.
  Result<ByteVec> Bytes();

 private:
  io::ReadSeeker* r_ = nullptr;
  std::optional<ByteVec> left_;
};

// Reads the segment list from the front of the stream. Ends without error at
// bytes that do not start a segment (normally the entropy-coded data after the
// first SOS header) or after kMaxSegments segments; any other read error is
// returned with the segments so far.
Result<JPGChunks> ParseJPGChunksFromReader(io::ReadSeeker& r);

// The embedded EXIF thumbnail of a JPEG stream: exif::Decode, then JpegThumbnail.
// Every error of either is returned.
Result<ByteVec> GetThumbnail(io::Reader& r);

}  // namespace core::img

#endif  // CORE_IMG_JPG_META_H_
