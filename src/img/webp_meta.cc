/*
 * Splits a WebP file into chunks, reads its metadata and rebuilds it in the extended layout.
 * parseChunks checks the RIFF header and returns the chunks as views into the caller's bytes, so
 * those bytes must outlive the result. ReadWebpMetadata keeps the first ICCP, EXIF and XMP
 * payloads. WebpWithMetadata reuses the file's VP8X chunk or builds one from the first image
 * chunk's header via canvasOf. It then merges the given metadata over the file's own, sets the
 * flag bits to match and reassembles the chunks in container order inside a new RIFF header.
 */
#include "img/webp_meta.h"

#include <cstring>
#include <utility>
#include <vector>

#include "img/formats.h"

namespace core::img {

namespace {

// VP8X flag bits.
constexpr std::uint8_t kFlagIcc = 0x20;
constexpr std::uint8_t kFlagAlpha = 0x10;
constexpr std::uint8_t kFlagExif = 0x08;
constexpr std::uint8_t kFlagXmp = 0x04;

// The RIFF size field is 32 bits and counts "WEBP" and the chunks: a result
// that would not fit is refused rather than written with a wrapped size.
constexpr std::uint64_t kMaxRiffSize = 0xFFFFFFFFull - 8;

// Bytes are read as unsigned char so that values of 0x80 and above do not sign-extend.
std::uint32_t le24(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16);
}
std::uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}
void put24(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 3; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Both views point into the bytes given to parseChunks.
struct Chunk {
  std::string_view type;
  std::string_view payload;
};

Error damaged(const char* what) { return Error::New(std::string("webp: ") + what); }

Result<std::vector<Chunk>> parseChunks(std::string_view f) {
  if (!LooksLikeWebp(f)) {
    return {{}, damaged("not a WebP file")};
  }
  // The size field may claim less than the file holds (trailing bytes are not
  // part of the container) but never more.
  const std::uint64_t riff = le32(f.data() + 4);
  // Computed in 64 bits so that riff + 8 cannot wrap; riff < 4 would not even cover "WEBP". For a
  // 100-byte file with riff 92, the chunk area is bytes 12 to 99.
  if (riff + 8 > f.size() || riff < 4) return {{}, damaged("RIFF size does not match the file")};
  f = f.substr(12, riff - 4);
  std::vector<Chunk> chunks;
  while (!f.empty()) {
    if (f.size() < 8) return {{}, damaged("chunk header cut short")};
    const std::uint64_t size = le32(f.data() + 4);
    // Cannot underflow, because the check above guarantees at least 8 bytes.
    if (size > f.size() - 8) return {{}, damaged("chunk runs past the end of the file")};
    chunks.push_back({f.substr(0, 4), f.substr(8, size)});
    const std::uint64_t padded = size + (size & 1);
    // Odd payloads are followed by a pad byte: size 5 advances 14 bytes. The clamp accepts a final
    // chunk whose pad byte is missing.
    f = f.substr(std::min<std::uint64_t>(f.size(), 8 + padded));
  }
  return {std::move(chunks), Error()};
}

void appendChunk(std::string& out, std::string_view type, std::string_view payload) {
  out += type;
  put32(out, static_cast<std::uint32_t>(payload.size()));
  out += payload;
  // The pad byte is not counted in the size field.
  if (payload.size() & 1) out += '\0';
}

struct Canvas {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool alpha = false;
};

// The canvas of a simple file from its one image chunk.
Result<Canvas> canvasOf(const Chunk& c) {
  const std::string_view p = c.payload;
  if (c.type == "VP8 ") {
    // Frame tag (3 bytes), start code 9d 01 2a, then 14-bit width and height.
    if (p.size() < 10 || std::memcmp(p.data() + 3, "\x9d\x01\x2a", 3) != 0) {
      return {{}, damaged("VP8 header cannot be read")};
    }
    // Width is bytes 6–7 and height bytes 8–9, masked to 14 bits. p.size() >= 10 keeps both reads
    // in range.
    return {{le24(p.data() + 6) & 0x3FFF, (le32(p.data() + 6) >> 16) & 0x3FFF, false}, Error()};
  }
  if (c.type == "VP8L") {
    // Signature 0x2f, then 14 bits width - 1, 14 bits height - 1, 1 bit alpha.
    if (p.size() < 5 || static_cast<unsigned char>(p[0]) != 0x2F) {
      return {{}, damaged("VP8L header cannot be read")};
    }
    const std::uint32_t bits = le32(p.data() + 1);
    // The fields hold size minus one, so a low 14 bits of 119 gives width 120. Bit 28 is the alpha
    // hint.
    return {{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, ((bits >> 28) & 1) != 0}, Error()};
  }
  return {{}, damaged("no image chunk")};
}

}  // namespace

Result<WebpMetadata> ReadWebpMetadata(std::string_view webp) {
  auto [chunks, err] = parseChunks(webp);
  if (err) return {{}, err};
  WebpMetadata meta;
  for (const Chunk& c : chunks) {
    std::string* field = c.type == "ICCP"   ? &meta.icc
                         : c.type == "EXIF" ? &meta.exif
                         : c.type == "XMP " ? &meta.xmp
                                            : nullptr;
    // The empty() check keeps the first chunk of each type, although a chunk with an empty payload
    // lets a later one take its place.
    if (field != nullptr && field->empty()) *field = std::string(c.payload);
  }
  return {std::move(meta), Error()};
}

Result<std::string> WebpWithMetadata(std::string_view webp, const WebpMetadata& meta) {
  auto [chunks, err] = parseChunks(webp);
  if (err) return {{}, err};
  if (chunks.empty()) return {{}, damaged("no image chunk")};

  std::string vp8x;
  std::size_t first = 0;
  if (chunks[0].type == "VP8X") {
    // Flags, three reserved bytes, then 24-bit width-1 and height-1 need 10 bytes.
    if (chunks[0].payload.size() < 10) return {{}, damaged("VP8X chunk cut short")};
    vp8x = std::string(chunks[0].payload);
    first = 1;
  } else {
    auto [canvas, cerr] = canvasOf(chunks[0]);
    if (cerr) return {{}, cerr};
    // Zero is refused because width - 1 would wrap in the synthesized VP8X.
    if (canvas.width == 0 || canvas.height == 0) return {{}, damaged("empty canvas")};
    vp8x.push_back(static_cast<char>(canvas.alpha ? kFlagAlpha : 0));
    vp8x.append(3, '\0');
    put24(vp8x, canvas.width - 1);
    put24(vp8x, canvas.height - 1);
  }

  // Kept chunks keep their order; the three metadata chunks go where the
  // container wants them.
  std::string_view icc = meta.icc, exif = meta.exif, xmp = meta.xmp;
  std::vector<Chunk> rest;
  for (std::size_t i = first; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    if (c.type == "ICCP") {
      // A non-empty field of meta wins; the file's chunk is used only when that field is empty.
      // Later duplicates in the file are dropped.
      if (icc.empty()) icc = c.payload;
    } else if (c.type == "EXIF") {
      if (exif.empty()) exif = c.payload;
    } else if (c.type == "XMP ") {
      if (xmp.empty()) xmp = c.payload;
    } else {
      rest.push_back(c);
    }
  }
  // Only the three metadata bits are recomputed; the other bits, such as alpha, stay as read.
  std::uint8_t flags = static_cast<std::uint8_t>(vp8x[0]) & ~(kFlagIcc | kFlagExif | kFlagXmp);
  if (!icc.empty()) flags |= kFlagIcc;
  if (!exif.empty()) flags |= kFlagExif;
  if (!xmp.empty()) flags |= kFlagXmp;
  vp8x[0] = static_cast<char>(flags);

  std::string body = "WEBP";
  appendChunk(body, "VP8X", vp8x);
  if (!icc.empty()) appendChunk(body, "ICCP", icc);
  for (const Chunk& c : rest) appendChunk(body, c.type, c.payload);
  if (!exif.empty()) appendChunk(body, "EXIF", exif);
  if (!xmp.empty()) appendChunk(body, "XMP ", xmp);
  // Checked before the size is cast to 32 bits below.
  if (body.size() > kMaxRiffSize) return {{}, damaged("result larger than a RIFF file can hold")};

  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return {std::move(out), Error()};
}

}  // namespace core::img
