/*
 * Copies metadata from an original picture into a re-encoded result of the same or another format.
 * Formats are told apart by their leading signature. JPEG-to-JPEG and PNG-to-PNG edit the result's
 * own segment or chunk list. A WebP result is rebuilt from the metadata found in an original of
 * any format, and a GIF result is only stripped, in private mode. The mode decides the EXIF block:
 * kept whole, cut before IFD1, or passed through PrivateExif. Every carried result is read back by
 * checkKept, which refuses it if the original's orientation or ICC profile did not survive.
 */
#include "img/carry_metadata.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "img/exif_private.h"
#include "img/formats.h"
#include "img/gif_meta.h"
#include "img/jpg_meta.h"
#include "img/jpg_strip.h"
#include "img/png_meta.h"
#include "img/webp_meta.h"
#include "tiff/io.h"

namespace core::img {

namespace {

// An ICC profile or XMP packet inflated from a PNG chunk is bounded: real
// profiles are a few kilobytes to a megabyte, and a chunk that inflates past this
// is refused rather than allowed to fill memory.
constexpr std::size_t kMaxInflated = 32u << 20;

// Each key is matched at the start of a segment payload. The explicit lengths count the embedded
// NUL bytes, which a plain literal would cut off.
constexpr std::string_view kExifIntro{"Exif\0\0", 6};
constexpr std::string_view kXmpKey{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kIccKey{"ICC_PROFILE\0", 12};
constexpr std::string_view kMpfKey{"MPF\0", 4};
constexpr std::string_view kPngXmpKeyword = "XML:com.adobe.xmp";

constexpr std::uint8_t kAPP0 = 0xE0, kAPP1 = 0xE1, kAPP2 = 0xE2, kAPP14 = 0xEE, kAPP15 = 0xEF;
constexpr std::uint8_t kCOM = 0xFE;

// A view over the string's bytes, no copy: the string must outlive the span. asString below
// copies.
std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string asString(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The size check comes first, so memcmp never reads past a short payload.
bool startsWith(const ByteVec& d, std::string_view prefix) {
  return d.size() >= prefix.size() && std::memcmp(d.data(), prefix.data(), prefix.size()) == 0;
}
bool isExif(const JPGChunk& c) { return c.Type() == kAPP1 && startsWith(c.Data(), kExifIntro); }
bool isIcc(const JPGChunk& c) { return c.Type() == kAPP2 && startsWith(c.Data(), kIccKey); }
bool isMpf(const JPGChunk& c) { return c.Type() == kAPP2 && startsWith(c.Data(), kMpfKey); }
bool isApp(const JPGChunk& c) { return c.Type() >= kAPP0 && c.Type() <= kAPP15; }

// Metadata a picture carries, in the forms WebP and the checks want.
struct Found {
  std::string icc;   // the whole profile
  std::string exif;  // the TIFF block
  std::string xmp;   // the main packet
};

// Inflates a whole zlib stream 16 KiB at a time until ::inflate stops returning Z_OK. Z_STREAM_END
// is success. Input ending early or empty stops the loop with Z_BUF_ERROR and is reported as
// unreadable. Output past kMaxInflated forces Z_MEM_ERROR, though up to one buffer more may be
// appended before the check. inflateEnd runs on every path after a successful init.
Result<std::string> inflate(std::span<const std::uint8_t> in) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {{}, Error::New("zlib: cannot start inflating")};
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  std::array<char, 16384> buf;
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = buf.size();
    rc = ::inflate(&z, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - z.avail_out);
    if (out.size() > kMaxInflated) rc = Z_MEM_ERROR;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return {{}, Error::New("png: compressed chunk data cannot be read")};
  return {std::move(out), Error()};
}

// --- JPEG ---

struct Jpeg {
  // The reader lives on the heap so its address stays fixed when the Jpeg is moved. It views the
  // caller's bytes, which must outlive the Jpeg.
  std::unique_ptr<io::BytesReader> reader;  // the source the rest is read from
  JPGChunks chunks;
};

Result<Jpeg> parseJpeg(std::string_view bytes) {
  Jpeg j;
  j.reader = std::make_unique<io::BytesReader>(asBytes(bytes));
  auto [chunks, err] = ParseJPGChunksFromReader(*j.reader);
  if (err) return {{}, err};
  j.chunks = std::move(chunks);
  return {std::move(j), Error()};
}

// Keeps the first EXIF and the first XMP segment, minus their keys. ICC parts carry a sequence
// byte after the key and one more byte that is skipped. The map joins them in sequence order, so
// parts seen as 2 then 1 give part 1 + part 2, and emplace keeps the first of a repeated number.
Found foundInJpeg(const JPGChunks& j) {
  Found f;
  std::map<int, std::string> icc;  // by sequence number
  for (const JPGChunkPtr& c : j.Chunks) {
    const ByteVec& d = c->Data();
    if (isExif(*c) && f.exif.empty()) {
      f.exif = asString(std::span(d).subspan(kExifIntro.size()));
    } else if (c->Type() == kAPP1 && startsWith(d, kXmpKey) && f.xmp.empty()) {
      f.xmp = asString(std::span(d).subspan(kXmpKey.size()));
    } else if (isIcc(*c) && d.size() >= kIccKey.size() + 2) {
      icc.emplace(d[kIccKey.size()], asString(std::span(d).subspan(kIccKey.size() + 2)));
    }
  }
  for (const auto& [seq, part] : icc) f.icc += part;
  return f;
}

// The payload becomes prefix followed by payload. Any error from SetData is passed back in place
// of a segment.
Result<JPGChunkPtr> segment(std::uint8_t type, std::string_view prefix,
                            std::span<const std::uint8_t> payload) {
  auto c = std::make_shared<JPGChunk>();
  c->SetType(type);
  ByteVec d(prefix.begin(), prefix.end());
  d.insert(d.end(), payload.begin(), payload.end());
  if (Error err = c->SetData(std::move(d))) return {nullptr, err};
  return {c, Error()};
}

// The TIFF block without IFD1 and what lies behind it, when IFD0 stays whole.
std::string withoutThumbnail(std::string block) {
  // The span views block's own storage, so the parse and the edits made through it act on the
  // string that is then cut. A parse error or a single IFD returns the block unchanged.
  std::span<std::uint8_t> b(reinterpret_cast<std::uint8_t*>(block.data()), block.size());
  auto [t, err] = parseTiff(b);
  if (err || t.Ifds.size() < 2) return block;
  // IFD1's offset becomes the new length: with IFD1 at 340, the block keeps bytes 0 to 339 and
  // loses IFD1 and anything stored after it.
  const std::uint32_t cut = t.Ifds[0].NextIfdOffset;
  if (!cutKeepsIfd0(b, t, cut)) return block;
  t.Ifds[0].SetNextIfdOffset(0);
  block.resize(cut);
  return block;
}

// The EXIF block the mode keeps of the original's; empty for none.
std::string exifFor(MetadataMode mode, const std::string& exif) {
  // No EXIF stays none in every mode.
  if (exif.empty()) return exif;
  switch (mode) {
    case MetadataMode::kAll:
      return exif;
    case MetadataMode::kDefault:
      return withoutThumbnail(exif);
    case MetadataMode::kPrivate: {
      auto [safe, err] = PrivateExif(asBytes(exif));
      // When PrivateExif fails the EXIF is dropped entirely, not kept whole.
      return err ? std::string() : asString(safe);
    }
  }
  return {};
}

// Where new leading segments go: behind the run of APPn and COM segments that
// follows the start of image.
std::size_t afterLeadingApps(const std::vector<JPGChunkPtr>& chunks) {
  // Index 0 is skipped as the start of image; an empty list gives 0.
  std::size_t i = chunks.empty() ? 0 : 1;
  while (i < chunks.size() && (isApp(*chunks[i]) || chunks[i]->Type() == kCOM)) ++i;
  return i;
}

// The segments that "all" carries over from the original beside the result's
// own, and that "private" removes: COM and the APPn segments other than EXIF,
// ICC profile and multi-picture index.
bool isExtraMetadata(const JPGChunk& c) {
  if (c.Type() == kCOM) return true;
  if (!isApp(c) || isExif(c) || isIcc(c) || isMpf(c)) return false;
  // The encoder writes its own JFIF and Adobe segments: the Adobe one says how
  // the encoded colours are to be read, so the original's must not replace it.
  return c.Type() != kAPP0 && c.Type() != kAPP14;
}

Result<std::string> carryJpeg(std::string_view original, std::string_view result,
                              MetadataMode mode) {
  auto [o, oerr] = parseJpeg(original);
  if (oerr) return {{}, oerr};
  auto [r, rerr] = parseJpeg(result);
  if (rerr) return {{}, rerr};
  const Found had = foundInJpeg(o.chunks);
  std::vector<JPGChunkPtr>& out = r.chunks.Chunks;
  // Taken before anything is erased, so they describe the encoder's own output.
  const bool hasExif = std::any_of(out.begin(), out.end(), [](auto& c) { return isExif(*c); });
  const bool hasIcc = std::any_of(out.begin(), out.end(), [](auto& c) { return isIcc(*c); });
  bool changed = false;

  if (mode == MetadataMode::kPrivate) {
    std::erase_if(out, [](const JPGChunkPtr& c) { return isExtraMetadata(*c); });
    changed = true;
  }
  const std::string exif = exifFor(mode, had.exif);
  // In default mode the result's EXIF stays unless it has none and the original had one. In all
  // and private modes any result EXIF is always replaced by the mode's block, or removed when that
  // block is empty.
  if (mode != MetadataMode::kDefault || (!hasExif && !exif.empty())) {
    std::erase_if(out, [](const JPGChunkPtr& c) { return isExif(*c); });
    if (!exif.empty()) {
      auto [seg, err] = segment(kAPP1, kExifIntro, asBytes(exif));
      if (err) return {{}, err};
      // Right behind the start of image and a JFIF segment, where readers look.
      std::size_t at = out.empty() ? 0 : 1;
      if (at < out.size() && out[at]->Type() == kAPP0) ++at;
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), seg);
    }
    changed = true;
  }
  std::vector<JPGChunkPtr> extra;
  // The original's ICC parts are copied in their order only when the result has none, in every
  // mode.
  if (!hasIcc) {
    for (const JPGChunkPtr& c : o.chunks.Chunks) {
      if (isIcc(*c)) extra.push_back(c);
    }
  }
  if (mode == MetadataMode::kAll) {
    for (const JPGChunkPtr& c : o.chunks.Chunks) {
      if (!isExtraMetadata(*c)) continue;
      // A segment is skipped only when one of the same type and identical bytes is already there.
      const bool there = std::any_of(out.begin(), out.end(), [&c](const JPGChunkPtr& k) {
        return k->Type() == c->Type() && k->Data() == c->Data();
      });
      if (!there) extra.push_back(c);
    }
  }
  if (!extra.empty()) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(afterLeadingApps(out)), extra.begin(),
               extra.end());
    changed = true;
  }
  // With nothing changed the result's own bytes are returned instead of being re-serialised.
  if (!changed) return {std::string(result), Error()};
  auto [bytes, err] = r.chunks.Bytes();
  if (err) return {{}, err};
  return {asString(bytes), Error()};
}

// --- PNG ---

bool isPngText(const std::string& type) {
  return type == "tEXt" || type == "zTXt" || type == "iTXt";
}

// Takes the first eXIf, iCCP and XMP-keyword iTXt chunk. Malformed or uninflatable ones are
// skipped rather than failing, so the error is never set.
Result<Found> foundInPng(const std::vector<PNGChunk>& chunks) {
  Found f;
  for (const PNGChunk& c : chunks) {
    const std::string type = c.TypeName();
    const auto d = c.Data();
    if (type == "eXIf" && f.exif.empty()) {
      f.exif = asString(d);
    } else if (type == "iCCP" && f.icc.empty()) {
      // name, 0, compression method, zlib stream
      const auto nul = std::find(d.begin(), d.end(), 0);
      // Needs the NUL and the compression-method byte; an empty zlib stream after them fails in
      // inflate and is skipped.
      if (d.end() - nul < 2) continue;
      // A profile that cannot be inflated is no profile to keep: readers ignore it too.
      if (auto [icc, err] = inflate(std::span(nul + 2, d.end())); !err) f.icc = std::move(icc);
    } else if (type == "iTXt" && f.xmp.empty()) {
      // keyword, 0, compressed flag, method, language, 0, translated keyword, 0, text
      const auto nul = std::find(d.begin(), d.end(), 0);
      // The keyword must be the XMP one, and the NUL must be followed by at least the flag and
      // method bytes.
      if (std::string_view(reinterpret_cast<const char*>(d.data()), nul - d.begin()) !=
              kPngXmpKeyword ||
          d.end() - nul < 3) {
        continue;
      }
      const bool compressed = nul[1] != 0;
      // The language tag ends at the next NUL from nul + 3, then the translated keyword at the one
      // after. A missing NUL skips the chunk.
      const auto lang = std::find(nul + 3, d.end(), 0);
      const auto text = lang == d.end() ? d.end() : std::find(lang + 1, d.end(), 0);
      if (text == d.end()) continue;
      std::span<const std::uint8_t> packet(text + 1, d.end());
      if (!compressed) {
        f.xmp = asString(packet);
      } else if (auto [x, err] = inflate(packet); !err) {
        f.xmp = std::move(x);
      }
    }
  }
  return {std::move(f), Error()};
}

bool hasPng(const std::vector<PNGChunk>& chunks, std::string_view type) {
  return FindPNGChunk(chunks, type).has_value();
}

Result<std::string> carryPng(std::string_view original, std::string_view result,
                             MetadataMode mode) {
  auto [o, oerr] = ParsePNGChunks(asBytes(original));
  if (oerr) return {{}, oerr};
  auto [r, rerr] = ParsePNGChunks(asBytes(result));
  if (rerr) return {{}, rerr};
  bool changed = false;

  std::vector<PNGChunk> extra;
  // An existing iCCP or sRGB in the result already states its colour space, so the original's
  // profile is added only when both are missing.
  if (!hasPng(r, "iCCP") && !hasPng(r, "sRGB")) {
    if (auto i = FindPNGChunk(o, "iCCP")) extra.push_back(o[*i]);
  }
  if (mode == MetadataMode::kPrivate) {
    // changed tracks actual removals; a result without text or eXIf chunks counts as unchanged
    // here.
    const auto before = r.size();
    std::erase_if(
        r, [](const PNGChunk& c) { return isPngText(c.TypeName()) || c.TypeName() == "eXIf"; });
    changed = r.size() != before;
    if (auto i = FindPNGChunk(o, "eXIf")) {
      const std::string safe = exifFor(mode, asString(o[*i].Data()));
      if (!safe.empty()) {
        auto [c, err] = NewPNGChunk("eXIf", std::vector<std::uint8_t>(safe.begin(), safe.end()));
        if (err) return {{}, err};
        extra.push_back(std::move(c));
      }
    }
  } else {
    // Outside private mode an original eXIf is added only when the result has none.
    if (auto i = FindPNGChunk(o, "eXIf"); i && !hasPng(r, "eXIf")) {
      const std::string exif = exifFor(mode, asString(o[*i].Data()));
      auto [c, err] = NewPNGChunk("eXIf", std::vector<std::uint8_t>(exif.begin(), exif.end()));
      if (err) return {{}, err};
      extra.push_back(std::move(c));
    }
    std::vector<std::string> types;
    // In all mode each type is copied only when the result has none of it, and then every chunk of
    // that type in the original's order.
    if (mode == MetadataMode::kAll) types = {"pHYs", "tIME", "tEXt", "zTXt", "iTXt"};
    for (const std::string& type : types) {
      if (hasPng(r, type)) continue;
      for (const PNGChunk& c : o) {
        if (c.TypeName() == type) extra.push_back(c);
      }
    }
  }
  // Every carried chunk goes in ahead of the image data; an insertion error aborts the whole
  // carry.
  for (PNGChunk& c : extra) {
    if (Error err = InsertPNGChunkBeforeImageData(r, std::move(c))) return {{}, err};
    changed = true;
  }
  if (!changed) return {std::string(result), Error()};
  return {asString(PNGFileBytes(r)), Error()};
}

// --- any format ---

enum class Kind { kJpeg, kPng, kWebp, kGif, kOther };

// JPEG needs FF D8 FF, PNG its 8-byte signature, GIF either version header. Anything else,
// including streams shorter than a signature, is kOther.
Kind kindOf(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return Kind::kJpeg;
  if (b.size() >= 8 && std::memcmp(b.data(), kPNGSignature.data(), 8) == 0) return Kind::kPng;
  if (LooksLikeWebp(b)) return Kind::kWebp;
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a"))
    return Kind::kGif;
  return Kind::kOther;
}

// GIF and unknown formats yield empty metadata with no error.
Result<Found> found(std::string_view bytes) {
  switch (kindOf(bytes)) {
    case Kind::kJpeg: {
      auto [j, err] = parseJpeg(bytes);
      if (err) return {{}, err};
      return {foundInJpeg(j.chunks), Error()};
    }
    case Kind::kPng: {
      auto [chunks, err] = ParsePNGChunks(asBytes(bytes));
      if (err) return {{}, err};
      return foundInPng(chunks);
    }
    case Kind::kWebp: {
      auto [w, err] = ReadWebpMetadata(bytes);
      if (err) return {{}, err};
      return {{std::move(w.icc), std::move(w.exif), std::move(w.xmp)}, Error()};
    }
    case Kind::kGif:
    case Kind::kOther:
      break;
  }
  return {Found{}, Error()};
}

// The original may be any format, since only found's metadata is used. ICC is always kept, EXIF by
// mode, XMP only in all. When all three end up empty the result is returned untouched.
Result<std::string> carryWebp(std::string_view original, std::string_view result,
                              MetadataMode mode) {
  auto [had, err] = found(original);
  if (err) return {{}, err};
  WebpMetadata meta;
  meta.icc = had.icc;
  meta.exif = exifFor(mode, had.exif);
  if (mode == MetadataMode::kAll) meta.xmp = had.xmp;
  if (meta.icc.empty() && meta.exif.empty() && meta.xmp.empty()) {
    return {std::string(result), Error()};
  }
  return WebpWithMetadata(result, meta);
}

// The picture must look as the original does: the same orientation and the
// same ICC profile.
Error checkKept(const Found& had, std::string_view final) {
  auto [now, err] = found(final);
  if (err) return Error::New("the result's metadata cannot be read: " + err.text());
  // An orientation of 0 in the original is not checked; any other value must reappear unchanged.
  const int orientation = ExifOrientation(asBytes(had.exif));
  if (orientation != 0 && ExifOrientation(asBytes(now.exif)) != orientation) {
    return Error::New("the result would lose the picture's EXIF orientation");
  }
  // The profile must match byte for byte, not just be present.
  if (!had.icc.empty() && now.icc != had.icc) {
    return Error::New("the result would lose the picture's ICC colour profile");
  }
  return Error();
}

}  // namespace

Result<MetadataMode> ParseMetadataMode(std::string_view text) {
  // Empty text means default. An unknown word returns default together with the error.
  if (text.empty() || text == "default") return {MetadataMode::kDefault, Error()};
  if (text == "all") return {MetadataMode::kAll, Error()};
  if (text == "private") return {MetadataMode::kPrivate, Error()};
  return {MetadataMode::kDefault, Error::New("metadata must be default, all or private, not \"" +
                                             std::string(text) + "\"")};
}

Result<std::string> CarryMetadata(std::string_view original, std::string_view result,
                                  MetadataMode mode) {
  const Kind from = kindOf(original);
  const Kind to = kindOf(result);
  // When either side is of an unknown format the result passes through unchanged and unchecked.
  if (to == Kind::kOther || from == Kind::kOther) return {std::string(result), Error()};

  Result<std::string> carried;
  if (to == Kind::kWebp) {
    carried = carryWebp(original, result, mode);
  } else if (to == Kind::kJpeg && from == Kind::kJpeg) {
    carried = carryJpeg(original, result, mode);
  } else if (to == Kind::kPng && from == Kind::kPng) {
    carried = carryPng(original, result, mode);
  } else if (to == Kind::kGif && mode == MetadataMode::kPrivate) {
    carried = GifWithoutPrivateBlocks(result);
  } else {
    carried = {std::string(result), Error()};
  }
  if (carried.err) {
    return {{}, Error::New("the metadata cannot be carried over: " + carried.err.text())};
  }
  // The original is parsed again here, for the check against the carried bytes.
  auto [had, err] = found(original);
  if (err) return {{}, Error::New("the original's metadata cannot be read: " + err.text())};
  if (Error lost = checkKept(had, carried.value)) return {{}, lost};
  return carried;
}

}  // namespace core::img
