// PNG chunks: a view of one chunk (length, type, data, CRC) that can be changed
// and serialised again with a correct CRC, the colour-profile probe, and the
// whole-file helpers that tools use to put chunks back into a PNG.
//
// On the wire a chunk is: 4-byte big-endian data length L, 4 type letters, L data
// bytes, and the CRC-32 of the type and data bytes (big-endian).
//
// Ownership: a chunk returned by ParsePNGChunk or ParsePNGChunks refers to the
// caller's buffer for its data; that buffer must outlive the chunk and every copy
// of it. Data given to SetData (or NewPNGChunk) is owned by the chunk; copies of
// a chunk share it. A chunk belongs to one thread at a time.
#ifndef CORE_IMG_PNG_META_H_
#define CORE_IMG_PNG_META_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace core::img {

// "LEN ERROR": the chunk does not fit in the given bytes.
extern const FixedError ErrPNGChunkLength;
// "type too long" / "type too short": SetType with other than four bytes.
extern const FixedError ErrPNGTypeTooLong;
extern const FixedError ErrPNGTypeTooShort;
// "png: not a PNG file": a whole-file helper got bytes without the PNG signature.
extern const FixedError ErrPNGSignature;
// "png: no PLTE or IDAT chunk": nothing to insert a colour chunk before.
extern const FixedError ErrPNGNoImageData;

// The eight bytes every PNG file starts with.
inline constexpr std::array<std::uint8_t, 8> kPNGSignature = {0x89, 'P',  'N',  'G',
                                                              '\r', '\n', 0x1A, '\n'};

class PNGChunk {
 public:
  PNGChunk() = default;

  // The four type bytes as text ("IHDR").
  std::string TypeName() const;
  // Sets the type; anything but exactly four bytes fails with ErrPNGTypeTooLong or
  // ErrPNGTypeTooShort and leaves the chunk unchanged.
  Error SetType(std::string_view t);
  // Replaces the data (the chunk owns it from now on) and its length; marks the chunk dirty.
  void SetData(std::vector<std::uint8_t> d);
  std::span<const std::uint8_t> Data() const { return data_; }
  // The stored CRC matches the type and data. A dirty chunk compares against the
  // stale stored CRC until CRC() or RefreshCRC() runs.
  bool IsValid() const;
  bool IsDirty() const { return dirty_; }
  // The CRC bytes, recomputed first (and the dirty flag cleared) when dirty.
  std::array<std::uint8_t, 4> CRC();
  // Stores the CRC of the current type and data.
  void RefreshCRC();
  // Length, type, data and CRC. A dirty chunk is written with a freshly computed
  // CRC, but the chunk itself (stored CRC, dirty flag) is left unchanged.
  std::vector<std::uint8_t> Bytes() const;
  // Appends Bytes() to out.
  void AppendTo(std::vector<std::uint8_t>& out) const;
  // Size of the serialised chunk: data length + 12.
  std::uint32_t Length() const;
  // For logs: "<IHDR {13} [0 0 2 128 ...]>" (type, data length, every data byte).
  std::string String() const;

 private:
  friend Result<PNGChunk> ParsePNGChunk(std::span<const std::uint8_t> bytes);

  std::uint32_t ComputeCRC() const;

  std::array<std::uint8_t, 4> dataLength_{};
  std::array<std::uint8_t, 4> typ_{};
  std::array<std::uint8_t, 4> crc_{};
  std::span<const std::uint8_t> data_;
  // Backs data_ once SetData has run; shared by copies so data_ stays valid.
  std::shared_ptr<const std::vector<std::uint8_t>> owned_;
  bool dirty_ = false;
};

// Reads the chunk at the start of bytes. Fails with ErrPNGChunkLength when fewer
// than 4 bytes are given or the declared length does not fit. Does not check the CRC.
Result<PNGChunk> ParsePNGChunk(std::span<const std::uint8_t> bytes);

// True when the PNG file in bytes holds an sRGB, gAMA or iCCP chunk anywhere in
// its chunk sequence (also behind IEND). Walks from offset 8 without checking the
// signature or CRCs; a chunk that does not fit ends the walk. Never fails, never copies.
bool PNGExistColorProfile(std::span<const std::uint8_t> bytes);

// --- Whole files ---

// Splits a PNG file into its chunks, in order, up to the end of the buffer
// (chunks behind IEND included). Fails with ErrPNGSignature without the
// signature and with ErrPNGChunkLength when the last chunk is cut short.
Result<std::vector<PNGChunk>> ParsePNGChunks(std::span<const std::uint8_t> file);

// A chunk of the given type owning data, with its CRC computed (not dirty).
Result<PNGChunk> NewPNGChunk(std::string_view type, std::vector<std::uint8_t> data);

// Index of the first chunk of the given type, if any.
std::optional<std::size_t> FindPNGChunk(std::span<const PNGChunk> chunks, std::string_view type);

// Inserts chunk right before the first PLTE or IDAT chunk, the place where colour
// information (iCCP, sRGB, gAMA, cHRM) must stand. Fails with ErrPNGNoImageData
// when the list holds neither, leaving the list unchanged.
Error InsertPNGChunkBeforeImageData(std::vector<PNGChunk>& chunks, PNGChunk chunk);

// The signature followed by every chunk's Bytes(): a PNG file with correct CRCs
// for changed chunks.
std::vector<std::uint8_t> PNGFileBytes(std::span<const PNGChunk> chunks);

}  // namespace core::img

#endif  // CORE_IMG_PNG_META_H_
