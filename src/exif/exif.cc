/*
 * Reads EXIF metadata from a stream that begins with a TIFF header, with a raw "Exif\0\0" header,
 * or with JPEG bytes that are scanned for the first APP1 section. Each path yields one block that
 * starts at the TIFF header; the block is shared by the decoded TIFF, Raw and raw_. After
 * decoding, every registered parser runs in order on the Exif object. Tags are stored by name in
 * main_, and a later tag with the same name replaces an earlier one. Sub-IFD pointers are looked
 * up in main_, so the first IFD must be loaded before they are followed.
 */
#include "exif/exif.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/strfmt.h"

namespace core::exif {

constinit const FixedError ErrThumbnailOutOfRange("exif: thumbnail lies outside the exif data",
                                                  ErrorKind::kInvalidData);

namespace {

constinit const FixedError errIntroMarker("exif: failed to find exif intro marker",
                                          ErrorKind::kInvalidData);
constinit const FixedError errRawHeaderRead("exif: unexpected raw exif header read error",
                                            ErrorKind::kInvalidData);
constinit const FixedError errInvalidExif("Invalid exif data", ErrorKind::kInvalidData);

constexpr std::uint8_t kApp1 = 0xE1;
constexpr std::string_view kExifHeader("Exif\0\0", 6);

// The scan for the APP1 section reads through a buffer of this size.
constexpr std::size_t kScanBuffer = 4096;

// The four bytes read to classify the stream, put back in front of the rest.
class PrefixReader final : public io::Reader {
 public:
  // The prefix is a view and is not owned, so the bytes behind it must outlive the reader; in
  // Decode they are a local array.
  PrefixReader(std::span<const std::uint8_t> prefix, io::Reader& rest)
      : prefix_(prefix), rest_(rest) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // An empty buffer returns 0 and consumes nothing from either source.
    if (buf.empty()) return {0, Error()};
    if (!prefix_.empty()) {
      // A buffer smaller than the prefix takes it over several calls; rest_ is read only once the
      // prefix is used up.
      std::size_t n = std::min(buf.size(), prefix_.size());
      std::memcpy(buf.data(), prefix_.data(), n);
      prefix_ = prefix_.subspan(n);
      return {n, Error()};
    }
    return rest_.Read(buf);
  }

 private:
  std::span<const std::uint8_t> prefix_;
  io::Reader& rest_;
};

// Byte-wise reads through a fixed buffer, and bulk reads that first drain the
// buffer and then go straight to the source, so that nothing beyond a section
// is read once its size is known.
class ScanReader {
 public:
  explicit ScanReader(io::Reader& r) : r_(r) {}

  Result<std::uint8_t> ReadByte() {
    // The buffer is refilled only after it is drained. A read of zero bytes with no error is
    // reported as EOF, so the scan in newAppSec cannot spin forever.
    if (pos_ == end_) {
      auto [n, err] = r_.Read(buf_);
      if (n == 0) return {0, err ? err : Error(io::ErrEOF)};
      pos_ = 0, end_ = n;
    }
    return {buf_[pos_++], Error()};
  }

  // Reads until out is full; the first error before that is returned as it is.
  Error Read(std::span<std::uint8_t> out) {
    // Bytes already buffered by ReadByte come first, so byte reads and bulk reads see one
    // continuous stream.
    std::size_t from_buf = std::min(out.size(), end_ - pos_);
    if (from_buf > 0) std::memcpy(out.data(), buf_.data() + pos_, from_buf);
    pos_ += from_buf;
    out = out.subspan(from_buf);
    while (!out.empty()) {
      auto [n, err] = r_.Read(out);
      out = out.subspan(n);
      // An error that arrives together with the last bytes still needed is dropped, because out is
      // already full.
      if (err && !out.empty()) return err;
      if (n == 0 && !err) return io::ErrEOF;  // a source that stalls
    }
    return Error();
  }

 private:
  io::Reader& r_;
  std::array<std::uint8_t, kScanBuffer> buf_;
  std::size_t pos_ = 0, end_ = 0;
};

// The payload of the first section with the marker. The scan looks at raw bytes:
// skip to and past the next 0xFF, take the byte after it as a marker. A length
// field of 2 means an empty section and the scan goes on; 0 or 1 end it with
// an empty payload.
Result<std::vector<std::uint8_t>> newAppSec(std::uint8_t marker, io::Reader& stream) {
  ScanReader br(stream);
  int dataLen = 0;
  // For example, FF D8 FF E1 00 10 passes D8, finds E1, and reads length 16, giving 14 payload
  // bytes. In FF FF E1, the second FF is taken as a marker, so that E1 is skipped.
  while (dataLen == 0) {
    for (;;) {
      auto [c, err] = br.ReadByte();
      if (err) return {{}, err};
      if (c == 0xFF) break;
    }
    auto [c, err] = br.ReadByte();
    if (err) return {{}, err};
    if (c != marker) continue;
    std::uint8_t len[2];
    if (Error e = br.Read(len)) return {{}, e};
    // The length field counts its own two bytes. A field of 0 or 1 gives a negative value, which
    // still ends the loop and is clamped to an empty payload below.
    dataLen = (len[0] << 8 | len[1]) - 2;
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(std::max(dataLen, 0)));  // at most 65533
  if (Error e = br.Read(data)) return {{}, e};
  return {std::move(data), Error()};
}

ParseFailure Fail(const Error& err) { return {err, false}; }

class StandardParser final : public Parser {
 public:
  ParseFailure Parse(Exif& x) override {
    // With no IFD there is nothing to load, and the failure is wrapped with the parser's index.
    if (x.Tiff.Dirs.empty()) return Fail(errInvalidExif);
    x.LoadTags(x.Tiff.Dirs[0], exifFields, false);
    if (x.Tiff.Dirs.size() > 1) x.LoadTags(x.Tiff.Dirs[1], thumbnailFields, false);

    struct Stage {
      std::string_view prefix, pointer;
      FieldMap fields;
    };
    // The stages run in this order. Tags loaded by an earlier stage, such as a pointer found
    // inside the EXIF sub-IFD, are visible to later lookups.
    const Stage stages[] = {
        {"loading EXIF sub-IFD", "ExifIFDPointer", exifFields},
        {"loading GPS sub-IFD", "GPSInfoIFDPointer", gpsFields},
        {"loading Interoperability sub-IFD", "InteroperabilityIFDPointer", interopFields},
    };
    std::string list;
    // Every stage runs even after an earlier one fails. Their messages are joined into one error.
    for (const Stage& s : stages) {
      Error err = x.loadSubDir(s.pointer, s.fields);
      if (!err) continue;
      if (!list.empty()) list += "\n";
      list += Sprintf("%s: %s\n", s.prefix, err);
    }
    if (list.empty()) return {};
    // subDirs true makes Decode return this error as it is, together with the partly loaded Exif.
    return {Error::New(list), true};
  }
};

// Built on the first call, so the standard parser is always first and runs before any registered
// one.
std::vector<Parser*>& parsers() {
  static StandardParser standard;
  static std::vector<Parser*> list{&standard};
  return list;
}

// "II" with 42 stored little-endian, or "MM" with 42 stored big-endian.
bool IsTiffHeader(std::span<const std::uint8_t, 4> h) {
  static constexpr std::uint8_t kII[] = {'I', 'I', 0x2A, 0x00};
  static constexpr std::uint8_t kMM[] = {'M', 'M', 0x00, 0x2A};
  return std::equal(h.begin(), h.end(), kII) || std::equal(h.begin(), h.end(), kMM);
}

}  // namespace

// ---------------------------------------------------------------------------
// Exif

Exif::Exif(tiff::Tiff t, tiff::Buffer raw) : Tiff(std::move(t)), Raw(*raw), raw_(std::move(raw)) {}

Result<tiff::Tag> Exif::Get(std::string_view name) const {
  auto it = main_.find(name);
  if (it == main_.end()) return {{}, Error::New(Sprintf("exif: tag %q is not present", name))};
  return {it->second, Error()};
}

// An id that fieldMap does not name is kept only when showMissing is set, under its hex id; for
// example, id 0x9999 becomes "UnknownTag_9999".
void Exif::LoadTags(const tiff::Dir& dir, FieldMap fieldMap, bool showMissing) {
  for (const tiff::Tag& tag : dir.Tags) {
    std::string_view name = Lookup(fieldMap, tag.Id);
    if (!name.empty()) {
      main_.insert_or_assign(std::string(name), tag);
    } else if (showMissing) {
      main_.insert_or_assign(Sprintf("UnknownTag_%x", tag.Id), tag);
    }
  }
}

Error Exif::Walk(const std::function<Error(std::string_view, const tiff::Tag&)>& visit) const {
  for (const auto& [name, tag] : main_) {
    if (Error err = visit(name, tag)) return err;
  }
  return Error();
}

Error Exif::loadSubDir(std::string_view pointerName, FieldMap fieldMap) {
  auto it = main_.find(pointerName);
  // A missing pointer, or one that is not an integer, means there is no sub-IFD and is not an
  // error.
  if (it == main_.end() || it->second.format() != tiff::Format::IntVal) return Error();
  auto [offset, err] = it->second.Int(0);
  if (err) return err;
  // Offsets are relative to the start of the raw TIFF block.
  tiff::Reader r(raw_);
  if (Error e = r.Seek(offset))
    return Error::New(Sprintf("exif: seek to sub-IFD %s failed: %v", pointerName, e));
  auto [d, derr] = tiff::DecodeDir(r, Tiff.Order);
  if (derr) return Error::New(Sprintf("exif: sub-IFD %s decode failed: %v", pointerName, derr));
  LoadTags(d.dir, fieldMap, false);
  return Error();
}

Result<std::vector<std::uint8_t>> Exif::JpegThumbnail() const {
  auto [startTag, e1] = Get("ThumbJPEGInterchangeFormat");
  if (e1) return {{}, e1};
  auto [start, e2] = startTag.Int(0);
  if (e2) return {{}, e2};
  auto [lengthTag, e3] = Get("ThumbJPEGInterchangeFormatLength");
  if (e3) return {{}, e3};
  auto [length, e4] = lengthTag.Int(0);
  if (e4) return {{}, e4};
  // Both come from the file: read only when the whole range lies in the block.
  if (start < 0 || length < 0 || static_cast<std::uint64_t>(start) > Raw.size() ||
      static_cast<std::uint64_t>(length) > Raw.size() - static_cast<std::uint64_t>(start)) {
    return {{}, ErrThumbnailOutOfRange};
  }
  auto first = Raw.begin() + start;
  return {std::vector<std::uint8_t>(first, first + length), Error()};
}

// The added parsers run after those already listed, in the order given.
void RegisterParsers(std::initializer_list<Parser*> more) {
  auto& list = parsers();
  list.insert(list.end(), more.begin(), more.end());
}

// ---------------------------------------------------------------------------
// Decode

Result<std::unique_ptr<Exif>> Decode(io::Reader& r) {
  std::array<std::uint8_t, 4> head;
  // A stream shorter than four bytes fails here.
  if (auto [n, err] = io::ReadFull(r, head); err) {
    return {nullptr, Error::New(Sprintf("exif: error reading 4 byte header, got %d, %v", n, err))};
  }
  // The header bytes are put back, so each branch below reads from the stream's first byte.
  PrefixReader stream(head, r);

  std::vector<std::uint8_t> block;
  Error readErr;
  if (IsTiffHeader(head)) {
    auto all = io::ReadAll(stream);
    block = std::move(all.value), readErr = all.err;
  } else if (std::memcmp(head.data(), "Exif", 4) == 0) {
    std::array<std::uint8_t, 6> intro;
    // These six bytes include the "Exif" already seen in head.
    if (io::ReadFull(stream, intro).err) return {nullptr, errRawHeaderRead};
    std::string_view got(reinterpret_cast<const char*>(intro.data()), intro.size());
    if (got != kExifHeader) {
      return {nullptr, Error::New(Sprintf("exif: unexpected raw exif header; got %q, want %q", got,
                                          kExifHeader))};
    }
    auto all = io::ReadAll(stream);
    block = std::move(all.value), readErr = all.err;
  } else {
    auto [sec, err] = newAppSec(kApp1, stream);
    if (err) return {nullptr, err};
    // The section must hold at least the six header bytes. They are dropped so that the block
    // starts at the TIFF header.
    if (sec.size() <= 5 || std::memcmp(sec.data(), kExifHeader.data(), kExifHeader.size()) != 0) {
      return {nullptr, errIntroMarker};
    }
    block.assign(sec.begin() + 6, sec.end());
  }

  auto raw = std::make_shared<const std::vector<std::uint8_t>>(std::move(block));
  tiff::Tiff t;
  // A read error discards whatever bytes were read, and the block is not decoded.
  Error terr = readErr ? Error::New("tiff: could not read data") : Error();
  if (!terr) {
    auto decoded = tiff::Decode(raw);
    t = std::move(decoded.value), terr = decoded.err;
  }
  if (terr) return {nullptr, Error::New(Sprintf("exif: decode failed (%v) ", terr))};

  // The Exif is returned even when a parser fails, so callers get the tags loaded before the
  // failure along with the error.
  auto x = std::make_unique<Exif>(std::move(t), std::move(raw));
  const auto& list = parsers();
  for (std::size_t i = 0; i < list.size(); ++i) {
    ParseFailure f = list[i]->Parse(*x);
    if (!f.err) continue;
    // Sub-IFD errors already name their stages, so they are not wrapped with the parser's index.
    if (f.subDirs) return {std::move(x), f.err};
    return {std::move(x), Error::New(Sprintf("exif: parser %v failed (%v)", i, f.err))};
  }
  return {std::move(x), Error()};
}

}  // namespace core::exif
