/*
 * Decodes a PNG into 8-bit RGBA with its gamma, has libimagequant build a palette for it, remaps
 * the picture to palette indices with or without dithering, and writes those indices as a palette
 * PNG. Quantisation owns the libimagequant attribute, image and result, and keeps a pointer to the
 * Picture it was made from, so that Picture must outlive it. Make must succeed before colours,
 * Remap or RemapToPng is called. Remap may be called more than once with different dithering, and
 * it reads the palette again after each remap.
 */
#include "tools/pngquant_mod/quantise.h"

#include <libdeflate.h>
#include <libimagequant.h>
#include <spng.h>

#include <algorithm>
#include <string>

#include "tools/png_recompress/png_file.h"

namespace core::pngquant {

namespace {

// The message carries libimagequant's numeric error code, so a failure can be traced to the
// library call that returned it.
Error LiqError(const char* what, liq_error e) {
  return Error::New(std::string("quantisation: ") + what + " failed (libimagequant error " +
                    std::to_string(static_cast<int>(e)) + ")");
}

// Writes big-endian, the byte order PNG uses for IHDR's width and height.
void Put32(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 24);
  at[1] = static_cast<std::uint8_t>(v >> 16);
  at[2] = static_cast<std::uint8_t>(v >> 8);
  at[3] = static_cast<std::uint8_t>(v);
}

// Picks the smallest PNG palette bit depth that holds the count: 3 colours give 2 bits, 5 give 4
// bits, and 17 give 8 bits.
int BitsFor(unsigned colours) {
  if (colours <= 2) return 1;
  if (colours <= 4) return 2;
  if (colours <= 16) return 4;
  return 8;
}

}  // namespace

// Returns nullopt when the PNG does not decode, when width × height (computed in 64 bits) is above
// max_pixels, or when the gamma ends up outside (0, 1].
std::optional<Picture> DecodePicture(std::span<const std::uint8_t> png, std::uint64_t max_pixels) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == nullptr) return std::nullopt;
  std::optional<Picture> out;
  spng_ihdr ihdr{};
  std::size_t size = 0;
  if (spng_set_png_buffer(ctx, png.data(), png.size()) == 0 && spng_get_ihdr(ctx, &ihdr) == 0 &&
      std::uint64_t{ihdr.width} * ihdr.height <= max_pixels &&
      spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    Picture p;
    p.width = ihdr.width;
    p.height = ihdr.height;
    p.rgba.resize(size);
    if (spng_decode_image(ctx, p.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) == 0) {
      std::uint8_t intent = 0;
      std::uint32_t gama = 0;
      // An sRGB chunk wins over gAMA: gAMA is read only when sRGB is absent, and then a stored
      // 45455 becomes 0.45455; otherwise the Picture's default gamma stays.
      if (spng_get_srgb(ctx, &intent) != 0 && spng_get_gama_int(ctx, &gama) == 0) {
        p.gamma = gama / 100000.0;
      }
      // The library takes gammas in (0, 1]; others are left to the system tool.
      if (p.gamma > 0 && p.gamma <= 1) out = std::move(p);
    }
  }
  spng_ctx_free(ctx);
  return out;
}

// Shrinks a large picture to about max_pixels by keeping whole bands of kSampleTile rows. Each
// group of k source bands becomes one output band, built tile column by tile column from those
// bands in rotation. With k = 2, output band 0 takes its columns from source bands 0, 1, 0, … and
// output band 1 from bands 3, 2, 3, …. When max_pixels is 0, all bands fold into one.
Picture SamplePicture(const Picture& p, std::size_t max_pixels) {
  const std::uint64_t pixels = std::uint64_t{p.width} * p.height;
  const std::uint32_t t = kSampleTile;
  const std::uint64_t bands = (std::uint64_t{p.height} + t - 1) / t;
  const std::uint64_t k = max_pixels == 0 ? bands : (pixels + max_pixels - 1) / max_pixels;
  if (k <= 1 || bands < 2) return p;
  Picture s;
  s.width = p.width;
  s.gamma = p.gamma;
  const std::uint64_t out_bands = (bands + k - 1) / k;
  s.height = static_cast<std::uint32_t>(out_bands * t);
  s.rgba.resize(std::size_t{s.width} * s.height * 4);
  const std::size_t stride = std::size_t{p.width} * 4;
  for (std::uint64_t b = 0; b < out_bands; ++b) {
    for (std::uint32_t x0 = 0; x0 < p.width; x0 += t) {
      // Tile column x0 / t of this output band comes from one of the k source
      // bands in turn, a different one in each output band.
      const std::uint64_t src_band = std::min(bands - 1, b * k + (x0 / t + b) % k);
      const std::size_t bytes = std::size_t{std::min(t, p.width - x0)} * 4;
      for (std::uint32_t y = 0; y < t; ++y) {
        // Rows and bands past the end are clamped to the last ones, so a short final band repeats
        // the picture's bottom row instead of reading outside it.
        const std::uint64_t sy = std::min<std::uint64_t>(p.height - 1, src_band * t + y);
        const std::uint8_t* from = p.rgba.data() + sy * stride + std::size_t{x0} * 4;
        std::uint8_t* to = s.rgba.data() + (b * t + y) * stride + std::size_t{x0} * 4;
        std::copy(from, from + bytes, to);
      }
    }
  }
  return s;
}

// Any of the three handles may be null when Make stopped early, and each one is released only if
// it was created.
Quantisation::~Quantisation() {
  if (result_ != nullptr) liq_result_destroy(result_);
  if (image_ != nullptr) liq_image_destroy(image_);
  if (attr_ != nullptr) liq_attr_destroy(attr_);
}

// When the quality range cannot be met, Make returns a null pointer with an empty Error. Other
// failures return null with a message. The palette of a picture larger than sample_pixels is built
// from SamplePicture, while image_ always wraps the whole picture for the later remap.
Result<std::unique_ptr<Quantisation>> Quantisation::Make(const Picture& picture,
                                                         const QuantiseSettings& settings) {
  std::unique_ptr<Quantisation> q(new Quantisation());
  q->picture_ = &picture;
  q->attr_ = liq_attr_create();
  if (q->attr_ == nullptr) return {nullptr, Error::New("quantisation: out of memory")};
  if (liq_error e = liq_set_speed(q->attr_, settings.speed); e != LIQ_OK) {
    return {nullptr, LiqError("speed", e)};
  }
  if (liq_error e = liq_set_quality(q->attr_, settings.min_quality, settings.max_quality);
      e != LIQ_OK) {
    return {nullptr, LiqError("quality", e)};
  }
  const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
  q->image_ = liq_image_create_rgba(q->attr_, picture.rgba.data(), w, h, picture.gamma);
  if (q->image_ == nullptr) return {nullptr, Error::New("quantisation: image not accepted")};

  liq_error e = LIQ_OK;
  if (std::uint64_t{picture.width} * picture.height > settings.sample_pixels) {
    const Picture sample = SamplePicture(picture, settings.sample_pixels);
    liq_image* s =
        liq_image_create_rgba(q->attr_, sample.rgba.data(), static_cast<int>(sample.width),
                              static_cast<int>(sample.height), sample.gamma);
    if (s == nullptr) return {nullptr, Error::New("quantisation: sample not accepted")};
    // Only the palette comes from the sample, so its liq_image can be destroyed as soon as
    // quantisation returns.
    e = liq_image_quantize(s, q->attr_, &q->result_);
    liq_image_destroy(s);
  } else {
    e = liq_image_quantize(q->image_, q->attr_, &q->result_);
  }
  // A quality that cannot be reached is not treated as an error, so callers must test the pointer
  // and not only the Error.
  if (e == LIQ_QUALITY_TOO_LOW) return {nullptr, Error()};
  if (e != LIQ_OK) return {nullptr, LiqError("palette", e)};
  // The indices stand for colours in the input's own encoding.
  if (liq_error g = liq_set_output_gamma(q->result_, picture.gamma); g != LIQ_OK) {
    return {nullptr, LiqError("gamma", g)};
  }
  return {std::move(q), Error()};
}

// Valid only on a Quantisation that Make returned, because result_ is null otherwise.
int Quantisation::colours() const { return static_cast<int>(liq_get_palette(result_)->count); }

Result<Indexed> Quantisation::Remap(bool dither) {
  Indexed out{.width = picture_->width, .height = picture_->height};
  // Dithering is all or nothing here: level 1.0 when asked for and 0.0 otherwise.
  if (liq_error e = liq_set_dithering_level(result_, dither ? 1.0f : 0.0f); e != LIQ_OK) {
    return {{}, LiqError("dithering", e)};
  }
  out.indices.resize(std::size_t{out.width} * out.height);
  if (liq_error e =
          liq_write_remapped_image(result_, image_, out.indices.data(), out.indices.size());
      e != LIQ_OK) {
    return {{}, LiqError("remap", e)};
  }
  // Read after the remap, which may refine the palette.
  const liq_palette* pal = liq_get_palette(result_);
  for (unsigned i = 0; i < pal->count; ++i) {
    const liq_color& c = pal->entries[i];
    out.palette.push_back({c.r, c.g, c.b, c.a});
  }
  return {std::move(out), Error()};
}

Result<std::vector<std::uint8_t>> Quantisation::RemapToPng(bool dither) {
  auto [indexed, err] = Remap(dither);
  if (err) return {{}, err};
  return PalettePng(indexed, kWriteDeflateLevel);
}

// Expands indices back into RGBA, 4 bytes per pixel, in the same order as the indices.
std::vector<std::uint8_t> IndexedRgba(const Indexed& indexed) {
  std::vector<std::uint8_t> rgba(indexed.indices.size() * 4);
  std::uint8_t* to = rgba.data();
  for (const std::uint8_t i : indexed.indices) {
    // An index past the palette cannot come from the quantiser; a reader would
    // refuse such a file, and it shows here as transparent black.
    if (i < indexed.palette.size()) std::copy_n(indexed.palette[i].data(), 4, to);
    to += 4;
  }
  return rgba;
}

Result<std::vector<std::uint8_t>> PalettePng(const Indexed& indexed, int deflate_level) {
  const std::uint32_t w = indexed.width, h = indexed.height;
  const auto n = static_cast<unsigned>(indexed.palette.size());
  const int bits = BitsFor(n);

  // Rows of packed indices, each behind filter type 0: palette indices do not
  // predict from their neighbours, and the route filters again anyway.
  const std::size_t row_bytes = (std::size_t{w} * static_cast<std::size_t>(bits) + 7) / 8;
  // Each row has one extra leading byte for the filter type, left at 0. The zero fill is also
  // needed because packed indices are OR-ed into place.
  std::vector<std::uint8_t> raw((row_bytes + 1) * h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = raw.data() + y * (row_bytes + 1) + 1;
    const std::uint8_t* src = indexed.indices.data() + std::size_t{y} * w;
    if (bits == 8) {
      std::copy(src, src + w, row);
      continue;
    }
    const int per_byte = 8 / bits;
    for (std::uint32_t x = 0; x < w; ++x) {
      // The leftmost pixel goes into the high bits. For example, with 2 bits x = 5 lands in byte 1
      // at shift 8 − 2 × (1 + 1) = 4.
      const int shift = 8 - bits * (1 + static_cast<int>(x % static_cast<std::uint32_t>(per_byte)));
      row[x / static_cast<std::uint32_t>(per_byte)] |= static_cast<std::uint8_t>(src[x] << shift);
    }
  }
  libdeflate_compressor* c = libdeflate_alloc_compressor(deflate_level);
  if (c == nullptr) return {{}, Error::New("quantisation: out of memory")};
  std::vector<std::uint8_t> z(libdeflate_zlib_compress_bound(c, raw.size()));
  // libdeflate returns 0 when the output does not fit, which leaves z empty and is reported as a
  // failure.
  z.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), z.data(), z.size()));
  libdeflate_free_compressor(c);
  if (z.empty()) return {{}, Error::New("quantisation: deflate failed")};

  std::vector<std::uint8_t> png(std::begin(pngre::kSignature), std::end(pngre::kSignature));
  std::uint8_t ihdr[13] = {};
  Put32(ihdr, w);
  Put32(ihdr + 4, h);
  ihdr[8] = static_cast<std::uint8_t>(bits);
  ihdr[9] = 3;  // palette
  pngre::AppendChunk(png, "IHDR", ihdr);
  std::vector<std::uint8_t> plte, trns;
  // tRNS is cut after the last entry that is not fully opaque. For example, alphas 255, 128, 255,
  // 255 keep two bytes, and an all-opaque palette writes no tRNS at all.
  unsigned last_translucent = 0;
  for (unsigned i = 0; i < n; ++i) {
    const std::array<std::uint8_t, 4>& col = indexed.palette[i];
    plte.insert(plte.end(), {col[0], col[1], col[2]});
    trns.push_back(col[3]);
    if (col[3] != 255) last_translucent = i + 1;
  }
  trns.resize(last_translucent);
  pngre::AppendChunk(png, "PLTE", plte);
  if (!trns.empty()) pngre::AppendChunk(png, "tRNS", trns);
  // Splits the zlib stream into IDAT chunks no longer than 0x7FFFFFFF bytes, the largest length a
  // PNG chunk allows.
  for (std::size_t pos = 0; pos < z.size(); pos += 0x7FFFFFFF) {
    pngre::AppendChunk(png, "IDAT",
                       std::span<const std::uint8_t>(z).subspan(
                           pos, std::min<std::size_t>(0x7FFFFFFF, z.size() - pos)));
  }
  pngre::AppendChunk(png, "IEND", {});
  return {std::move(png), Error()};
}

}  // namespace core::pngquant
