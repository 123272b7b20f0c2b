/*
 * Builds byte-level container fixtures around small JPEGs and PNGs. They are a motion photo, which
 * is a JPEG whose container XMP gives the length of an appended video, an MPF multi-picture file
 * with a second image appended, and an animated PNG assembled from frames encoded one by one.
 * Pixels come from a seeded deterministic pattern, and the encoding goes through testcodec.
 * MpfSecondaries reads back the positions MultiPicture writes, so the two must agree on the MP
 * entry layout.
 */
#include "structure_fixtures.h"

#include <zlib.h>

#include <cstring>

#include "test_codecs.h"

namespace core::img::fixture {

namespace {

// Writes into bytes that already exist, so b must be sized beforehand; big puts the high byte
// first.
void put16(Bytes& b, std::size_t at, std::uint32_t v, bool big) {
  b[at + (big ? 0 : 1)] = static_cast<std::uint8_t>(v >> 8);
  b[at + (big ? 1 : 0)] = static_cast<std::uint8_t>(v);
}

// Splits v into halves, placing the high half first for big-endian and second otherwise.
void put32(Bytes& b, std::size_t at, std::uint32_t v, bool big) {
  put16(b, at + (big ? 0 : 2), v >> 16, big);
  put16(b, at + (big ? 2 : 0), v & 0xFFFF, big);
}

std::uint32_t get32(const Bytes& b, std::size_t at, bool big) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{b[at + i]} << (big ? 24 - 8 * i : 8 * i);
  return v;
}

// The length field counts its own two bytes, so it holds payload.size() + 2, high byte first.
Bytes segment(std::uint8_t marker, const Bytes& payload) {
  Bytes s = {0xFF, marker, 0, 0};
  put16(s, 2, static_cast<std::uint32_t>(payload.size() + 2), true);
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

// Each sample depends on its index, its pixel's column and the seed. For example, width 4, seed 0
// and i = 5 give 35 + 0 + (1 % 4) * 5 = 40; each step of the seed adds 31 to every sample, modulo
// 256.
Bytes rgb(int width, int height, int seed) {
  Bytes samples(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::uint8_t>((i * 7 + seed * 31 + (i / 3) % width * 5) & 0xFF);
  }
  return samples;
}

}  // namespace

Bytes Jpeg(int width, int height, int seed, bool progressive) {
  return testcodec::EncodeJpeg(width, height, testcodec::JpegSpace::kRGB, rgb(width, height, seed),
                               90, progressive);
}

// The first item stands for the JPEG itself, with length 0. Only the second item's length varies,
// and it must equal the number of bytes appended after the JPEG.
Bytes ContainerXmpSegment(std::uint64_t itemLength) {
  const std::string xmp =
      std::string("http://ns.adobe.com/xap/1.0/") + '\0' +
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
      "xmlns:Camera=\"http://ns.example.com/photos/1.0/camera/\" "
      "xmlns:Container=\"http://ns.example.com/photos/1.0/container/\" "
      "xmlns:Item=\"http://ns.example.com/photos/1.0/container/item/\" Camera:MotionPhoto=\"1\">"
      "<Container:Directory><rdf:Seq>"
      "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Mime=\"image/jpeg\" "
      "Item:Semantic=\"Primary\" Item:Length=\"0\" Item:Padding=\"0\"/></rdf:li>"
      "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Mime=\"video/mp4\" "
      "Item:Semantic=\"MotionPhoto\" Item:Length=\"" +
      std::to_string(itemLength) +
      "\"/></rdf:li></rdf:Seq></Container:Directory></rdf:Description></rdf:RDF></x:xmpmeta>";
  return segment(0xE1, Bytes(xmp.begin(), xmp.end()));
}

// The segment goes right after the first two bytes, the SOI, so jpeg needs at least two bytes.
Bytes InsertAfterSoi(const Bytes& jpeg, const Bytes& seg) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), seg.begin(), seg.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// The video follows the JPEG's last byte, so a reader finds it as the final itemLength bytes of
// the file.
Bytes MotionPhoto(const Bytes& jpeg, const Bytes& video) {
  Bytes out = InsertAfterSoi(jpeg, ContainerXmpSegment(video.size()));
  out.insert(out.end(), video.begin(), video.end());
  return out;
}

Bytes MultiPicture(const Bytes& primary, const Bytes& second, bool big) {
  // "MPF\0", TIFF header (8), IFD: count (2), 3 entries (36), next IFD (4), then
  // the MP entries (2 x 16).
  constexpr std::size_t kIfd = 8;
  // 50 is where the MP entry list starts in the TIFF block: right after the three-entry IFD and
  // its next-IFD field, which stays 0.
  constexpr std::size_t kEntries = kIfd + 2 + 3 * 12 + 4;
  Bytes tiff(kEntries + 32, 0);
  tiff[0] = tiff[1] = big ? 'M' : 'I';
  put16(tiff, 2, 42, big);
  put32(tiff, 4, kIfd, big);
  put16(tiff, kIfd, 3, big);
  auto entry = [&](int i, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                   std::uint32_t value) {
    const std::size_t at = kIfd + 2 + 12 * i;
    put16(tiff, at, tag, big);
    put16(tiff, at + 2, type, big);
    put32(tiff, at + 4, count, big);
    // A type 7 value with count 4 fits inline and is copied as four characters; every other value
    // is written as a number in the chosen byte order.
    if (type == 7 && count == 4) {
      std::memcpy(&tiff[at + 8], "0100", 4);
    } else {
      put32(tiff, at + 8, value, big);
    }
  };
  entry(0, 0xB000, 7, 4, 0);          // MPFVersion
  entry(1, 0xB001, 4, 1, 2);          // NumberOfImages
  entry(2, 0xB002, 7, 32, kEntries);  // MPEntry
  Bytes payload = {'M', 'P', 'F', 0};
  payload.insert(payload.end(), tiff.begin(), tiff.end());
  // segSize adds the marker and length bytes to the payload (86 + 4 = 90). primarySize is then the
  // primary's size once the segment is inserted, which is where the second image starts.
  const std::size_t segSize = payload.size() + 4;
  const std::size_t tiffPos = 2 + 8;  // after SOI, marker, length, "MPF\0"
  const std::size_t primarySize = primary.size() + segSize;
  // The first MP entry starts 54 bytes into the payload ("MPF\0" plus 50). Each entry is 16 bytes:
  // attribute, size, offset, then dependent fields left at 0; the primary's offset stays 0.
  const std::size_t e = 4 + kEntries;  // in payload
  put32(payload, e, 0x20030000, big);  // baseline primary
  put32(payload, e + 4, static_cast<std::uint32_t>(primarySize), big);
  put32(payload, e + 8, 0, big);
  put32(payload, e + 16, 0, big);
  put32(payload, e + 20, static_cast<std::uint32_t>(second.size()), big);
  // MP offsets count from the TIFF header at file position 10. For example, a 1000-byte primary
  // gives primarySize 1090 and a stored offset of 1080, which MpfSecondaries turns back into 1090.
  put32(payload, e + 24, static_cast<std::uint32_t>(primarySize - tiffPos), big);
  Bytes out = InsertAfterSoi(primary, segment(0xE2, payload));
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// Walks the header segments after SOI up to SOS. In the first APP2 whose payload starts with "MPF"
// and a NUL, it finds the MP entry tag and returns the absolute offset and size of every entry
// after the first, the primary. It returns an empty list when no such segment or tag comes before
// SOS.
std::vector<Placed> MpfSecondaries(const Bytes& f) {
  std::size_t pos = 2;
  while (pos + 4 < f.size() && f[pos] == 0xFF && f[pos + 1] != 0xDA) {
    const std::size_t len = std::size_t{f[pos + 2]} << 8 | f[pos + 3];
    if (f[pos + 1] == 0xE2 && len > 16 && std::memcmp(&f[pos + 4], "MPF", 4) == 0) {
      const std::size_t tiff = pos + 8;
      const bool big = f[tiff] == 'M';
      const std::size_t ifd = tiff + get32(f, tiff + 4, big);
      const std::size_t count = big ? f[ifd] << 8 | f[ifd + 1] : f[ifd + 1] << 8 | f[ifd];
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = ifd + 2 + 12 * i;
        const std::uint32_t tag = big ? f[at] << 8 | f[at + 1] : f[at + 1] << 8 | f[at];
        if (tag != 0xB002) continue;
        // The tag's count field holds bytes, 16 per image.
        const std::size_t n = get32(f, at + 4, big) / 16;
        const std::size_t list = tiff + get32(f, at + 8, big);
        std::vector<Placed> out;
        for (std::size_t k = 1; k < n; ++k) {
          out.push_back(
              {tiff + get32(f, list + 16 * k + 8, big), get32(f, list + 16 * k + 4, big)});
        }
        return out;
      }
    }
    pos += 2 + len;
  }
  return {};
}

// The 4-byte length goes first. The CRC is computed from offset 4, so it covers type and data but
// not the length.
Bytes PngChunk(const std::string& type, const Bytes& data) {
  Bytes c(4, 0);
  put32(c, 0, static_cast<std::uint32_t>(data.size()), true);
  c.insert(c.end(), type.begin(), type.end());
  c.insert(c.end(), data.begin(), data.end());
  uLong crc = crc32(crc32(0L, Z_NULL, 0), c.data() + 4, static_cast<uInt>(data.size() + 4));
  c.resize(c.size() + 4);
  put32(c, c.size() - 4, static_cast<std::uint32_t>(crc), true);
  return c;
}

Bytes AnimatedPng(int width, int height, int frames) {
  // Encodes one full PNG per seed and keeps its IHDR data and all its IDAT data joined, so each
  // frame can be spliced into one file that uses the first frame's header.
  auto idat = [&](int seed) {
    testcodec::PngParams p{.width = width, .height = height, .color_type = 2};
    p.samples = rgb(width, height, seed);
    const Bytes png = testcodec::EncodePng(p);
    Bytes data;
    Bytes ihdr;
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
      const std::uint32_t len = get32(png, pos, true);
      const std::string type(png.begin() + pos + 4, png.begin() + pos + 8);
      if (type == "IDAT")
        data.insert(data.end(), png.begin() + pos + 8, png.begin() + pos + 8 + len);
      if (type == "IHDR") ihdr.assign(png.begin() + pos + 8, png.begin() + pos + 8 + len);
      pos += 12 + len;
    }
    return std::pair{ihdr, data};
  };
  std::uint32_t seq = 0;
  // An fcTL holding the sequence number, width, height, zero offsets, the delay, and zero dispose
  // and blend bytes. seq is shared with fdAT, so numbers run 0, 1, 2, ... across both chunk kinds
  // in file order.
  auto fctl = [&] {
    Bytes d(26, 0);
    put32(d, 0, seq++, true);
    put32(d, 4, width, true);
    put32(d, 8, height, true);
    put16(d, 20, 1, true);  // delay 1/10 s
    put16(d, 22, 10, true);
    return PngChunk("fcTL", d);
  };
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto append = [&](const Bytes& c) { out.insert(out.end(), c.begin(), c.end()); };
  auto [ihdr, first] = idat(0);
  append(PngChunk("IHDR", ihdr));
  // acTL holds the frame count, then a play count left at 0.
  Bytes actl(8, 0);
  put32(actl, 0, frames, true);
  append(PngChunk("acTL", actl));
  // The first frame's fcTL comes before IDAT, which makes the default image frame 0 of the
  // animation; with frames of 1 nothing else follows.
  append(fctl());
  append(PngChunk("IDAT", first));
  for (int f = 1; f < frames; ++f) {
    append(fctl());
    // fdAT data is its own sequence number followed by that frame's IDAT bytes.
    Bytes fd(4, 0);
    put32(fd, 0, seq++, true);
    const Bytes data = idat(f).second;
    fd.insert(fd.end(), data.begin(), data.end());
    append(PngChunk("fdAT", fd));
  }
  append(PngChunk("IEND", {}));
  return out;
}

// An xorshift over 32-bit state offset by seed. Each byte is the low 8 bits of the state after one
// step, so the same n and seed always give the same bytes.
Bytes Pattern(std::size_t n, int seed) {
  Bytes b(n);
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

}  // namespace core::img::fixture
