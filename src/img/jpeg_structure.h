// The structure of a JPEG file as far as keeping it whole is concerned: where the
// primary picture ends, what follows it, and the segments that describe what
// follows (an MPF index in APP2, an XMP container directory in APP1).
//
// ReadJpegStructure walks the marker segments and the entropy-coded data of every
// scan (stuffed 0xFF 0x00 bytes, restart markers and fill bytes included) up to
// the end-of-image marker of the primary picture. Everything after that marker is
// the trailer: a motion photo's video, the secondary pictures that an MPF index
// points at, or anything else a camera appended.
//
// KeepJpegExtras builds the final result of a re-encode: the encoder's picture,
// then the original's trailer byte for byte, with the original's MPF index
// carried over (its offsets rewritten for the new primary) and the XMP segment
// that describes a container kept whenever a trailer is kept. Where something
// cannot be kept valid it refuses (kind kUnsupported) and names what would be
// lost; it never returns a result with part of the original missing.
//
// Errors: damaged input (no end-of-image marker, a segment or a scan cut short, a
// file that does not start with SOI) has kind kInvalidData.
//
// Thread safety: pure functions over caller-owned bytes.
#ifndef CORE_IMG_JPEG_STRUCTURE_H_
#define CORE_IMG_JPEG_STRUCTURE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace core::img {

// A part of the file: `offset` and `size` in bytes from the file's start.
struct ByteRange {
  std::size_t offset = 0;
  std::size_t size = 0;
  bool empty() const { return size == 0; }
};

// One entry of an MPF index.
struct MpEntry {
  std::uint32_t attribute = 0;
  std::uint32_t size = 0;
  // Relative to the start of the MPF header's TIFF structure; 0 for the primary picture.
  std::uint32_t offset = 0;
  // Where the entry's 16 bytes lie in the file (for rewriting).
  std::size_t entry_pos = 0;
};

struct MpfIndex {
  ByteRange segment;         // the whole APP2 segment, marker included
  std::size_t tiff_pos = 0;  // where its TIFF structure starts in the file
  bool big_endian = false;
  std::vector<MpEntry> entries;
};

struct JpegStructure {
  // SOI up to and including the primary picture's EOI.
  std::size_t primary_end = 0;
  // Everything after primary_end (empty when nothing follows).
  ByteRange trailer;
  // The APP2 "MPF" index, when there is one (segment.size == 0 otherwise).
  MpfIndex mpf;
  // The APP1 XMP segment that describes a container directory (empty when none).
  ByteRange container_xmp;
  // The lengths the container directory gives to its items after the primary
  // (Item:Length, plus Item:Padding), summed.
  std::uint64_t container_length = 0;
  bool has_mpf() const { return !mpf.segment.empty(); }
};

// Limits on outside input.
// A segment's length field has 16 bits, so no segment is larger; MPF entries are
// 16 bytes each, so an index inside one segment lists at most about 4000. Real
// files list a handful (primary, gain map, depth map).
inline constexpr std::size_t kMaxMpEntries = 64;

Result<JpegStructure> ReadJpegStructure(std::span<const std::uint8_t> file);

// The bytes to keep as the result: `encoded` (the encoder's JPEG, whose own
// structure is read too) with the original's trailer, MPF index and container
// XMP carried over as described above. When the original has no trailer and no
// MPF index the result is `encoded` unchanged.
Result<std::vector<std::uint8_t>> KeepJpegExtras(std::span<const std::uint8_t> original,
                                                 std::span<const std::uint8_t> encoded);

// True when the original holds something that only a JPEG result can carry (a
// trailer or an MPF index); what it is, in words, goes to `what`.
bool HasJpegExtras(const JpegStructure& s, std::string* what = nullptr);

}  // namespace core::img

#endif  // CORE_IMG_JPEG_STRUCTURE_H_
