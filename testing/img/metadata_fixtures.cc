/*
 * Builds photos loaded with metadata and reads back what a file carries. MetadataExif uses Tiff to
 * lay out a little-endian TIFF block from lists of Entry values, then patches IFD1's thumbnail
 * offset into it. MakeMetadataPhoto puts that block, an XMP packet, a made-up profile and the
 * marker texts into a synthetic JPEG right after its SOI, and into a PNG right after IHDR.
 * ReadCarried walks JPEG segments, PNG chunks or WebP RIFF chunks without any codec, so tests can
 * compare what a result carries with the exif and icc strings MakeMetadataPhoto returns.
 */
#include "testing/img/metadata_fixtures.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <map>

#include "testing/img/compress_fixtures.h"
#include "testing/test_images.h"

namespace core::img::fixtures {

namespace {

// Appends the low 16 bits of v, low byte first; le32 builds on it by writing the low half, then
// the high half.
void le16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void le32(std::string& s, std::uint32_t v) {
  le16(s, v & 0xFFFF);
  le16(s, v >> 16);
}
void be32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Reads n bytes starting at `at` as a big-endian number; each caller first checks that at + n
// stays inside s.
std::uint32_t getBe(const std::string& s, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
std::uint32_t getLe32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// One directory entry; `value` holds the bytes (little-endian), `pointer` names
// the directory (by index) whose offset the entry holds instead.
struct Entry {
  std::uint16_t id;
  std::uint16_t type;
  std::uint32_t count;
  std::string value;
  // When pointer is set, value is ignored and the four-byte offset of dirs[pointer] is written in
  // its place; the entry's type and count stay as given.
  int pointer = -1;
};
// The count includes the terminating NUL. For example, "Model 7" gives count 8 and 8 value bytes,
// which is too long to sit inline.
Entry Ascii(std::uint16_t id, const std::string& text) {
  return {id, 2, static_cast<std::uint32_t>(text.size() + 1), text + std::string(1, '\0')};
}
Entry Short(std::uint16_t id, std::uint16_t v) {
  std::string s;
  le16(s, v);
  return {id, 3, 1, s};
}
Entry Long(std::uint16_t id, std::uint32_t v) {
  std::string s;
  le32(s, v);
  return {id, 4, 1, s};
}
// Numerator, then denominator, 8 bytes in all, so a rational always goes into the directory's
// out-of-line data.
Entry Rational(std::uint16_t id, std::uint32_t num, std::uint32_t den) {
  std::string s;
  le32(s, num);
  le32(s, den);
  return {id, 5, 1, s};
}

// A little-endian TIFF block of directories laid out one after the other, each
// followed by its out-of-line values. dirs[0] is IFD0, the last one (when `chain`)
// IFD1, so that the thumbnail's directory and data come after everything of IFD0.
std::string Tiff(std::vector<std::vector<Entry>> dirs, bool chain, const std::string& tail,
                 std::uint32_t* tailOffset) {
  // The first pass only measures, so that every directory's offset is known before any entry
  // points at it. Each directory takes 2 + 12 per entry + 4 bytes, plus its long values padded to
  // even length. For MetadataExif's IFD0 that is 78 + 8 + 8 + 16 = 110 bytes starting at 8, which
  // puts the EXIF directory at 118.
  std::vector<std::uint32_t> offsets;
  std::uint32_t at = 8;
  for (auto& d : dirs) {
    offsets.push_back(at);
    at += 2 + 12 * static_cast<std::uint32_t>(d.size()) + 4;
    for (auto& e : d) {
      // Values of up to 4 bytes sit in the entry itself and take no extra room. This rounding must
      // match the pad byte added in the second pass, or every later offset shifts.
      if (e.value.size() > 4) at += static_cast<std::uint32_t>((e.value.size() + 1) & ~1u);
    }
  }
  *tailOffset = at;
  // An 8-byte little-endian TIFF header whose first directory is at offset 8, the value the first
  // pass started from.
  std::string t("II*\0\x08\0\0\0", 8);
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    std::string data;
    // This directory's out-of-line values follow right after its next-directory field, in entry
    // order.
    std::uint32_t dataAt = offsets[i] + 2 + 12 * static_cast<std::uint32_t>(dirs[i].size()) + 4;
    le16(t, static_cast<std::uint32_t>(dirs[i].size()));
    for (auto& e : dirs[i]) {
      le16(t, e.id);
      le16(t, e.type);
      le32(t, e.count);
      std::string v = e.value;
      // A pointer entry has an empty value, so the first pass counts it as inline; here it
      // receives its target's offset from that pass.
      if (e.pointer >= 0) {
        v.clear();
        le32(v, offsets[e.pointer]);
      }
      if (v.size() <= 4) {
        t += v + std::string(4 - v.size(), '\0');
      } else {
        le32(t, dataAt + static_cast<std::uint32_t>(data.size()));
        data += v;
        if (v.size() & 1) data += '\0';
      }
    }
    // Only IFD0 links onward, straight to the last directory, and every other next field is 0. The
    // EXIF and GPS directories are reached only through IFD0's pointer entries.
    le32(t, chain && i == 0 ? offsets.back() : 0);
    t += data;
  }
  return t + tail;
}

// The big-endian length counts its own two bytes, so a 10-byte payload gives 00 0C. A payload must
// stay below 65534 bytes to fit.
std::string Segment(unsigned char marker, const std::string& payload) {
  std::string s = {'\xFF', static_cast<char>(marker)};
  s += static_cast<char>((payload.size() + 2) >> 8);
  s += static_cast<char>((payload.size() + 2) & 0xFF);
  return s + payload;
}

// The CRC covers the four type bytes and the data but not the length; type must be exactly four
// characters.
std::string PngChunk(const std::string& type, const std::string& data) {
  std::string c;
  be32(c, static_cast<std::uint32_t>(data.size()));
  c += type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  be32(c, static_cast<std::uint32_t>(crc));
  return c;
}

// The output buffer is sized by compressBound, then trimmed to the length compress reports.
std::string Deflate(const std::string& raw) {
  uLongf len = compressBound(raw.size());
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
           raw.size());
  z.resize(len);
  return z;
}

// Output is capped at 1 MiB. Any stream that fails to uncompress, including one that would grow
// past the cap, gives an empty string.
std::string Inflate(const std::string& z) {
  std::string out(1 << 20, '\0');
  uLongf len = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                 reinterpret_cast<const Bytef*>(z.data()), z.size()) != Z_OK) {
    return "";
  }
  out.resize(len);
  return out;
}

const char kXmp[] =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmp:Rating=\"4\"><dc:subject><rdf:Bag><rdf:li>holiday-keyword</rdf:li></rdf:Bag>"
    "</dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>";

// Only the first 24 bytes are fixed; the rest is filler computed from each byte's position, so
// every call returns the same profile and round-trip comparisons can be exact.
std::string Profile() {
  // A profile-shaped block: size, a header of 128 bytes, then tag data.
  std::string p;
  be32(p, 560);
  p += "lcms";
  p += std::string("\x02\x10\0\0mntrRGB XYZ ", 16);
  while (p.size() < 560) p += static_cast<char>(p.size() * 7);
  return p;
}

}  // namespace

// The two pointer entries carry no value: their indexes 1 and 2 name the EXIF and GPS directories
// in the list passed to Tiff below.
std::string MetadataExif(int orientation) {
  std::vector<Entry> ifd0 = {Ascii(0x010F, kMakeMark),
                             Ascii(0x0110, "Model 7"),
                             Short(0x0112, static_cast<std::uint16_t>(orientation)),
                             Ascii(0x013B, kArtistMark),
                             {0x8769, 4, 1, "", 1},
                             {0x8825, 4, 1, "", 2}};
  // The thumbnail offset starts as 0 because it is known only after layout. The length is
  // kThumbMark's text without its NUL, 14 bytes.
  std::vector<Entry> ifd1 = {Long(0x0201, 0), Long(0x0202, sizeof(kThumbMark) - 1)};
  std::vector<Entry> exif = {Rational(0x829A, 1, 125), Ascii(0x9003, "2024:05:01 10:00:00"),
                             Ascii(0xA431, kSerialMark)};
  std::vector<Entry> gps = {Ascii(0x0012, kGpsMark), Rational(0x0002, 52, 1)};
  std::uint32_t thumbAt = 0;
  std::string t = Tiff({ifd0, exif, gps, ifd1}, true, kThumbMark, &thumbAt);
  // Point IFD1's thumbnail offset at the tail.
  std::string fixedIfd1;
  le32(fixedIfd1, thumbAt);
  // IFD0 has six entries, so its next-directory field sits at 8 + 2 + 72 = 82 and holds IFD1's
  // offset. Adding 2 skips IFD1's count and adding 8 more reaches the value of its first entry,
  // the offset placeholder.
  const std::uint32_t ifd1At = getLe32(t, 8 + 2 + 12 * 6);
  t.replace(ifd1At + 2 + 8, 4, fixedIfd1);
  return t;
}

// Both files come from the same synthetic pixels. m.icc and m.exif are kept so that tests can
// compare what a result carries byte for byte.
MetadataPhoto MakeMetadataPhoto(int width, int height) {
  MetadataPhoto m;
  m.icc = Profile();
  m.exif = MetadataExif(6);
  const auto rgb = testimg::SyntheticPhoto(width, height, 3).pixels;

  const std::string base = EncodeJpeg(rgb, width, height, 95);
  // The metadata segments go right after SOI, ahead of everything the encoder wrote, in the order
  // APP1 EXIF, APP1 XMP, APP2, APP13, COM.
  std::string head = base.substr(0, 2);
  head += Segment(0xE1, std::string("Exif\0\0", 6) + m.exif);
  head += Segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + kXmp);
  // The two bytes after the name mark this as chunk 1 of 1. ReadCarried keys reassembly on the
  // first of them and skips both.
  head += Segment(0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + m.icc);
  head += Segment(0xED, std::string("Photoshop 3.0\0", 14) + kIptcMark);
  head += Segment(0xFE, kCommentMark);
  m.jpeg = head + base.substr(2);

  std::string png = EncodePng(rgb, width, height);
  std::string chunks;
  // iCCP data is the profile name, its NUL, one compression-method byte of 0, then the zlib
  // stream; ReadCarried skips past the name's NUL and that byte.
  chunks += PngChunk("iCCP", std::string("prof\0\0", 6) + Deflate(m.icc));
  chunks += PngChunk("eXIf", m.exif);
  chunks += PngChunk("pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\x01", 9));
  chunks += PngChunk("tIME", std::string("\x07\xe8\x05\x01\x0a\0\0", 7));
  chunks += PngChunk("tEXt", std::string("Author\0", 7) + kPngTextMark);
  // A 17-byte keyword and its NUL, then the compression flag, the method, an empty language and an
  // empty translated keyword: 22 bytes before the packet, the offset ReadCarried reads XMP from.
  chunks += PngChunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + kXmp);
  chunks += PngChunk("iTXt", std::string("Description\0\0\0\0\0", 16) + kPngItxtMark);
  // 8 signature bytes plus the 25-byte IHDR chunk (13 data bytes with length, type and CRC) give
  // 33. This holds only if EncodePng writes IHDR first.
  png.insert(33, chunks);  // right after IHDR
  m.png = png;
  return m;
}

// Each branch checks a signature, then walks the file. A segment or chunk that runs past the end
// returns early with ok still false, keeping the types gathered so far.
Carried ReadCarried(const std::string& f) {
  Carried c;
  if (f.size() > 4 && f.compare(0, 2, "\xFF\xD8") == 0) {
    std::map<int, std::string> icc;
    std::size_t at = 2;
    // The walk stops at SOS or at the first byte that is not 0xFF, so only the headers before the
    // scan are read.
    while (at + 4 <= f.size() && static_cast<unsigned char>(f[at]) == 0xFF) {
      const int marker = static_cast<unsigned char>(f[at + 1]);
      if (marker == 0xDA) break;
      const std::uint32_t len = getBe(f, at + 2, 2);
      if (len < 2 || at + 2 + len > f.size()) return c;
      const std::string payload = f.substr(at + 4, len - 2);
      c.types.push_back(marker == 0xFE ? "COM" : "APP" + std::to_string(marker - 0xE0));
      if (marker == 0xE1 && payload.compare(0, 6, std::string("Exif\0\0", 6)) == 0) {
        if (c.exif.empty()) c.exif = payload.substr(6);
      } else if (marker == 0xE1 && payload.compare(0, 29, "http://ns.adobe.com/xap/1.0/") == 0) {
        if (c.xmp.empty()) c.xmp = payload.substr(29);
      } else if (marker == 0xE2 && payload.compare(0, 12, std::string("ICC_PROFILE\0", 12)) == 0) {
        // ICC parts are keyed by their sequence byte and joined in key order below, so segments
        // out of order still reassemble; a repeated sequence number keeps the last part.
        icc[static_cast<unsigned char>(payload[12])] = payload.substr(14);
      }
      at += 2 + len;
    }
    for (auto& [seq, part] : icc) c.icc += part;
    c.ok = true;
  } else if (f.size() > 8 && f.compare(0, 4, "\x89PNG") == 0) {
    std::size_t at = 8;
    while (at + 12 <= f.size()) {
      const std::uint32_t len = getBe(f, at, 4);
      if (at + 12 + len > f.size()) return c;
      const std::string type = f.substr(at + 4, 4);
      const std::string data = f.substr(at + 8, len);
      c.types.push_back(type);
      // In PNG the first eXIf is kept, while a later iCCP or XMP iTXt replaces an earlier one.
      if (type == "eXIf" && c.exif.empty()) c.exif = data;
      if (type == "iCCP") c.icc = Inflate(data.substr(data.find('\0') + 2));
      if (type == "iTXt" && data.compare(0, 18, std::string("XML:com.adobe.xmp\0", 18)) == 0) {
        c.xmp = data.substr(22);
      }
      at += 12 + len;
    }
    c.ok = true;
  } else if (f.size() > 12 && f.compare(0, 4, "RIFF") == 0 && f.compare(8, 4, "WEBP") == 0) {
    std::size_t at = 12;
    while (at + 8 <= f.size()) {
      const std::string type = f.substr(at, 4);
      // WebP chunk sizes are little-endian and leave out the 8-byte chunk header; an odd size is
      // followed by a pad byte, hence len & 1. A later chunk of the same kind replaces an earlier
      // one.
      const std::uint32_t len = getLe32(f, at + 4);
      if (at + 8 + len > f.size()) return c;
      c.types.push_back(type);
      if (type == "EXIF") c.exif = f.substr(at + 8, len);
      if (type == "ICCP") c.icc = f.substr(at + 8, len);
      if (type == "XMP ") c.xmp = f.substr(at + 8, len);
      at += 8 + len + (len & 1);
    }
    c.ok = true;
  }
  return c;
}

}  // namespace core::img::fixtures
