/*
 * Copies a GIF while leaving out comment extensions and XMP application extensions, without
 * decoding any image data. The header and global colour table are copied as they are. Each later
 * block is measured by walking its sub-block chain and is then kept or dropped whole. A short
 * input or an unknown block introducer gives an error and no output.
 */
#include "img/gif_meta.h"

#include <cstdint>

namespace core::img {

namespace {

constexpr std::uint8_t kExtension = 0x21;
constexpr std::uint8_t kImage = 0x2C;
constexpr std::uint8_t kTrailer = 0x3B;
constexpr std::uint8_t kComment = 0xFE;
constexpr std::uint8_t kApplication = 0xFF;
constexpr std::string_view kXmpApplication = "XMP DataXMP";

Error cut() { return Error::New("gif: file cut short"); }

std::uint8_t at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Bytes of a colour table announced by a packed-fields byte.
std::size_t colourTable(std::uint8_t packed) {
  // The high bit says a table follows, and the low three bits n give 2^(n+1) entries of 3 bytes:
  // packed 0x87 gives 3 * 256 = 768 bytes.
  return (packed & 0x80) ? 3u * (2u << (packed & 0x07)) : 0;
}

// Moves `pos` past a chain of data sub-blocks and its zero terminator.
Error skipSubBlocks(std::string_view g, std::size_t& pos) {
  while (true) {
    if (pos >= g.size()) return cut();
    const std::size_t n = at(g, pos);
    if (n == 0) {
      ++pos;
      return Error();
    }
    // The loop has just checked that pos < size, so the subtraction cannot wrap; n data bytes must
    // fit after the size byte.
    if (g.size() - pos - 1 < n) return cut();
    pos += 1 + n;
  }
}

}  // namespace

Result<std::string> GifWithoutPrivateBlocks(std::string_view g) {
  if (g.size() < 13 || (g.substr(0, 6) != "GIF87a" && g.substr(0, 6) != "GIF89a")) {
    return {{}, Error::New("gif: not a GIF file")};
  }
  // The packed byte is at offset 10, after the 6-byte signature and the screen width and height.
  std::size_t pos = 13 + colourTable(at(g, 10));
  if (pos > g.size()) return {{}, cut()};
  std::string out(g.substr(0, pos));
  while (true) {
    if (pos >= g.size()) return {{}, cut()};
    const std::size_t start = pos;
    const std::uint8_t kind = at(g, pos);
    if (kind == kTrailer) {
      // Whatever follows the trailer is not part of the picture; kept as it was.
      out += g.substr(start);
      return {std::move(out), Error()};
    }
    bool drop = false;
    if (kind == kExtension) {
      if (g.size() - pos < 2) return {{}, cut()};
      const std::uint8_t label = at(g, pos + 1);
      pos += 2;
      if (label == kComment) drop = true;
      // The application block begins with a size byte equal to the identifier's length, 11,
      // followed by the identifier itself.
      if (label == kApplication && g.size() - pos >= 1 + kXmpApplication.size() &&
          at(g, pos) == kXmpApplication.size() &&
          g.substr(pos + 1, kXmpApplication.size()) == kXmpApplication) {
        drop = true;
      }
      if (Error err = skipSubBlocks(g, pos)) return {{}, err};
    } else if (kind == kImage) {
      if (g.size() - pos < 11) return {{}, cut()};
      // The image descriptor is 10 bytes with its packed byte at offset 9, followed by any local
      // colour table.
      pos += 10 + colourTable(at(g, pos + 9));
      if (pos >= g.size()) return {{}, cut()};
      ++pos;  // LZW minimum code size
      if (Error err = skipSubBlocks(g, pos)) return {{}, err};
    } else {
      return {{}, Error::New("gif: unknown block")};
    }
    if (!drop) out += g.substr(start, pos - start);
  }
}

}  // namespace core::img
