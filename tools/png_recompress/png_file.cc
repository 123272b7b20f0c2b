/*
 * Turns the bytes of a PNG file into a PngFile and writes chunks back out. ParsePng walks the
 * chunks after the signature, checks each one's length, type letters and CRC, reads IHDR into the
 * header, joins the IDAT payloads into one zlib stream and files every other chunk as before or
 * after the image data. After IEND, PassesOf lays out the passes, and Unpack inflates the stream
 * into a buffer of exactly the size the passes imply and unfilters it pass by pass into the
 * raster's rows. AppendChunk and ChunkCrc serve the writer and use the same CRC over type then
 * data.
 */
#include "tools/png_recompress/png_file.h"

#include <libdeflate.h>

#include <cstring>
#include <memory>

#include "tools/png_recompress/filters.h"

namespace core::pngre {

namespace {

// Deflate cannot expand data by more than a factor of 1032 (258-byte matches
// coded in 2 bits): a header promising more than that from the stored stream
// is damaged, and is refused before any memory is set aside for it.
constexpr std::uint64_t kMaxInflateRatio = 1032;
// PNG limits chunk lengths to 2^31 - 1.
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;

// Big-endian read; p must point to four readable bytes.
std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// The bit depths PNG allows for each colour type; an unknown colour type is refused here, so
// Channels never sees one.
bool ValidDepth(int colour, int depth) {
  switch (colour) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Sizes the inflated stream from the passes before inflating it. For a non-interlaced 3x2 8-bit
// RGB image, RowBytes is 9, so filtered_size is 2 * (9 + 1) = 20 and raster_size is 18.
Error Unpack(const std::vector<std::uint8_t>& zdata, Raster& r) {
  const Header& h = r.header;
  std::uint64_t filtered_size = 0, raster_size = 0;
  for (const Pass& p : r.passes) {
    // Each step stays far below 2^64: a row is at most 2^34 bytes, a pass at
    // most 2^31 rows, and the sums are checked against the limit as they grow.
    const std::uint64_t rb = h.RowBytes(p.width);
    if (rb > kMaxRasterBytes) return Error::New("image too large");
    raster_size += std::uint64_t{p.height} * rb;
    filtered_size += std::uint64_t{p.height} * (rb + 1);
    if (raster_size > kMaxRasterBytes) return Error::New("image too large");
  }
  // Refused before the allocation below. For example, 100 bytes of zlib data allow at most 103200
  // filtered bytes.
  if (filtered_size > zdata.size() * kMaxInflateRatio) return Error::New("image data too short");

  std::vector<std::uint8_t> filtered(filtered_size);
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(libdeflate_alloc_decompressor());
  if (!d) return Error::New("out of memory");
  std::size_t in_used = 0;
  // With no actual-size pointer, libdeflate succeeds only if the stream fills the buffer exactly,
  // which is how the short and long cases below are told apart.
  const libdeflate_result res = libdeflate_zlib_decompress_ex(
      d.get(), zdata.data(), zdata.size(), filtered.data(), filtered.size(), &in_used, nullptr);
  switch (res) {
    case LIBDEFLATE_SUCCESS:
      break;
    case LIBDEFLATE_SHORT_OUTPUT:
      return Error::New("image data too short");
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return Error::New("image data too long");
    default:
      return Error::New("damaged image data (zlib stream)");
  }

  r.rows.resize(raster_size);
  std::size_t in_pos = 0, out_pos = 0;
  for (const Pass& p : r.passes) {
    const std::size_t rb = h.RowBytes(p.width);
    const std::size_t n = p.height * (rb + 1);
    // Each pass's filtered rows carry one filter byte each, so in_pos advances by rb + 1 per row
    // and out_pos by rb.
    if (Error e = UnfilterPass({filtered.data() + in_pos, n}, rb, p.height, h.FilterStride(),
                               r.rows.data() + out_pos);
        e) {
      return e;
    }
    in_pos += n;
    out_pos += p.height * rb;
  }
  return {};
}

}  // namespace

int Header::Channels() const {
  switch (colour) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

// Adam7 pass i samples columns x0, x0 + dx, and so on, so its width is ceil((width - x0) / dx).
// Width 5 gives pass 1 (x0 4, dx 8) one column, and width 3 gives it (3 + 7 - 4) / 8 = 0, so that
// pass is dropped. Because dx - 1 >= x0 in every pass, the sum never goes below zero.
std::vector<Pass> PassesOf(const Header& h) {
  if (!h.interlaced) return {{h.width, h.height}};
  static constexpr int kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kY0[7] = {0, 0, 4, 0, 2, 0, 1};
  static constexpr int kDx[7] = {8, 8, 4, 4, 2, 2, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
  std::vector<Pass> passes;
  for (int i = 0; i < 7; ++i) {
    const std::uint64_t w = (std::uint64_t{h.width} + kDx[i] - 1 - kX0[i]) / kDx[i];
    const std::uint64_t ht = (std::uint64_t{h.height} + kDy[i] - 1 - kY0[i]) / kDy[i];
    if (w != 0 && ht != 0)
      passes.push_back({static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(ht)});
  }
  return passes;
}

std::uint32_t ChunkCrc(std::string_view type, std::span<const std::uint8_t> data) {
  // The CRC runs over the four type bytes first and then continues over the data.
  const std::uint32_t crc = libdeflate_crc32(0, type.data(), type.size());
  // libdeflate_crc32 answers 0 for a null buffer, as zlib's crc32 does, and an
  // empty span's data may be null.
  return data.empty() ? crc : libdeflate_crc32(crc, data.data(), data.size());
}

// The length is written as 32 bits, so data must stay below 2^32 bytes. Serialise splits IDAT data
// at kMaxIdat to respect this.
void AppendChunk(std::vector<std::uint8_t>& out, std::string_view type,
                 std::span<const std::uint8_t> data) {
  auto put32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  put32(static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put32(ChunkCrc(type, data));
}

Result<PngFile> ParsePng(std::span<const std::uint8_t> png) {
  PngFile f;
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) {
    return {{}, Error::New("not a PNG file (no PNG signature)")};
  }
  std::vector<std::uint8_t> zdata;
  bool seen_header = false, seen_palette = false, seen_end = false;
  int data_state = 0;  // 0 before IDAT, 1 inside the IDAT run, 2 after it
  std::size_t pos = 8;
  while (!seen_end) {
    // pos never passes png.size(), so this subtraction cannot wrap. Twelve bytes is the smallest
    // chunk: length, type and CRC.
    if (png.size() - pos < 12) return {{}, Error::New("truncated PNG file (no IEND chunk)")};
    const std::uint32_t len = Be32(&png[pos]);
    if (len > kMaxChunkLength) return {{}, Error::New("bad chunk length")};
    // Written as a subtraction so that pos + 12 + len cannot overflow.
    if (png.size() - pos - 12 < len)
      return {{}, Error::New("truncated PNG file (chunk runs past the end)")};
    Chunk c;
    c.type.assign(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    for (char ch : c.type) {
      if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) {
        return {{}, Error::New("bad chunk type")};
      }
    }
    c.data = png.subspan(pos + 8, len);
    if (ChunkCrc(c.type, c.data) != Be32(&png[pos + 8 + len])) {
      return {{}, Error::New("CRC error in chunk " + c.type)};
    }
    pos += 12 + static_cast<std::size_t>(len);

    if (!seen_header) {
      // IHDR's 13 bytes are width, height, depth, colour, and the compression, filter and
      // interlace methods.
      if (c.type != "IHDR" || len != 13) return {{}, Error::New("the first chunk is not IHDR")};
      Header& h = f.header;
      h.width = Be32(c.data.data());
      h.height = Be32(c.data.data() + 4);
      h.depth = c.data[8];
      h.colour = c.data[9];
      if (h.width == 0 || h.height == 0 || h.width > kMaxChunkLength ||
          h.height > kMaxChunkLength) {
        return {{}, Error::New("bad image size in IHDR")};
      }
      if (!ValidDepth(h.colour, h.depth))
        return {{}, Error::New("bad colour type or bit depth in IHDR")};
      if (c.data[10] != 0 || c.data[11] != 0 || c.data[12] > 1) {
        return {{}, Error::New("unknown compression, filter or interlace method in IHDR")};
      }
      h.interlaced = c.data[12] == 1;
      seen_header = true;
      continue;
    }
    if (c.type == "IHDR") return {{}, Error::New("second IHDR chunk")};
    if (c.type == "IEND") {
      seen_end = true;
      continue;
    }
    if (c.type == "IDAT") {
      if (data_state == 2) return {{}, Error::New("IDAT chunks not consecutive")};
      data_state = 1;
      zdata.insert(zdata.end(), c.data.begin(), c.data.end());
      continue;
    }
    // Any other chunk closes the IDAT run, so a later IDAT is refused as not consecutive.
    if (data_state == 1) data_state = 2;
    if (c.type == "PLTE") {
      if (seen_palette || data_state != 0) return {{}, Error::New("misplaced PLTE chunk")};
      // A palette holds 1 to 256 three-byte entries.
      if (len == 0 || len % 3 != 0 || len > 768) return {{}, Error::New("bad PLTE chunk length")};
      seen_palette = true;
    }
    (data_state == 0 ? f.before_data : f.after_data).push_back(c);
  }
  if (data_state == 0) return {{}, Error::New("no IDAT chunk")};
  if (f.header.colour == 3 && !seen_palette)
    return {{}, Error::New("palette image without PLTE chunk")};

  // The raster keeps its own header copy, which a reduced raster can replace without touching the
  // file's header.
  f.raster.header = f.header;
  f.raster.passes = PassesOf(f.header);
  if (Error e = Unpack(zdata, f.raster); e) return {{}, e};
  return {std::move(f), {}};
}

}  // namespace core::pngre
