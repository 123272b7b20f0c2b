// The TIFF structure of an EXIF segment as the thumbnail stripper sees it: the
// chain of directories, each with its entry count and next-directory pointer,
// as views into the segment's payload (writing through them edits the segment).
// Entries are not decoded. Used by JPGChunks::StripThumbnail (jpg_meta.h).
#ifndef CORE_IMG_JPG_STRIP_H_
#define CORE_IMG_JPG_STRIP_H_

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "tiff/tiff.h"

namespace core::img {

// "tiff length < 8" and "not tiffBuf".
extern const FixedError ErrTiffTooShort;
extern const FixedError ErrNotTiff;

// One directory. Offsets count from the directory's first byte.
struct IFD {
  std::uint16_t TagCount = 0;
  // Where the 4-byte next-directory pointer lies: TagCount * 12 + 2.
  std::uint16_t EndPosition = 0;
  // The pointer as read, or 0 when it reaches past the bytes from this
  // directory's start to the end of the block.
  std::uint32_t NextIfdOffset = 0;
  // The first NextIfdOffset bytes.
  std::span<std::uint8_t> Data;
  // From the directory's start to the block's end.
  std::span<std::uint8_t> raw;
  tiff::ByteOrder order = tiff::ByteOrder::kLittleEndian;
  // Where the directory starts in the TIFF block (set by parseTiff).
  std::uint32_t offset = 0;

  // Writes value over the next-directory pointer, in place.
  void SetNextIfdOffset(std::uint32_t value);
};

struct Tiff {
  // IFD0 first, then each directory the previous one points to.
  std::vector<IFD> Ifds;
  tiff::ByteOrder Order = tiff::ByteOrder::kLittleEndian;
  std::span<std::uint8_t> raw;
};

// Parses the directory chain of a TIFF block ("MM" is big-endian, anything else
// little-endian). A chain that comes back to a directory already read ends
// there. Any access outside the block is an error that names it.
Result<Tiff> parseTiff(std::span<std::uint8_t> block);

// Parses the directory at the first of bytes. The entries and the pointer must
// lie within bytes.
Result<IFD> parseIFD(std::span<std::uint8_t> bytes, tiff::ByteOrder order);

// True when cutting the block at `cut` keeps IFD0 whole: its entries and
// pointer, the out-of-line values of its entries, and the EXIF, GPS and
// interoperability sub-directories with their values. References that already
// lie outside the block are not counted.
bool cutKeepsIfd0(std::span<const std::uint8_t> block, const Tiff& t, std::uint32_t cut);

}  // namespace core::img

#endif  // CORE_IMG_JPG_STRIP_H_
