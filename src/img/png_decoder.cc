// PNG through libspng, reading from the source as a stream.
#include <spng.h>

#include <memory>
#include <string>

#include "img/decoders.h"

namespace core::img::decoders {
namespace {

// deflate cannot expand data more than 1032 times (a 258-byte match costs at
// least 2 bits), so a picture whose unpacked size exceeds 1032 times the whole
// file is damaged or hostile: it is refused before its pixels are allocated.
constexpr std::uint64_t kMaxDeflateExpansion = 1032;

// Ancillary chunks (text, ICC profile, EXIF) that libspng keeps in memory while
// decoding, in total. Real files carry a few megabytes at most.
constexpr std::size_t kMaxChunkCache = std::size_t{64} << 20;
// The largest single chunk accepted: the PNG format's own limit, 2^31 - 1.
constexpr std::size_t kMaxChunkSize = (std::size_t{1} << 31) - 1;

struct Reader {
  Source* source;
  Error read_error;
};

int ReadFn(spng_ctx*, void* user, void* dst, std::size_t length) {
  auto* r = static_cast<Reader*>(user);
  auto [n, err] = r->source->ReadFull({static_cast<std::uint8_t*>(dst), length});
  if (err) {
    r->read_error = err;
    return SPNG_IO_ERROR;
  }
  return n < length ? SPNG_IO_EOF : 0;
}

struct CtxDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxDeleter>;

Error Failure(const Reader& r, int code) {
  if (r.read_error) return r.read_error;
  return Error::New(std::string("png: ") + spng_strerror(code));
}

Result<Ctx> Open(Reader& r) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return {nullptr, Error::New("png: out of memory")};
  spng_set_chunk_limits(ctx.get(), kMaxChunkSize, kMaxChunkCache);
  if (int rc = spng_set_png_stream(ctx.get(), ReadFn, &r)) return {nullptr, Failure(r, rc)};
  return {std::move(ctx), Error()};
}

ColorModel ModelOf(std::uint8_t color_type) {
  switch (color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      return ColorModel::kGray;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      return ColorModel::kRGB;
    case SPNG_COLOR_TYPE_INDEXED:
      return ColorModel::kPaletted;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return ColorModel::kGrayAlpha;
    default:
      return ColorModel::kRGBA;
  }
}

// Keeps the first `keep` of every 4 samples (R and A for grey pictures that
// libspng expanded to RGBA), in place.
void ReduceRGBA(std::vector<std::uint8_t>& px, int keep) {
  const std::size_t n = px.size() / 4;
  for (std::size_t i = 0; i < n; ++i) {
    px[i * keep] = px[i * 4];
    if (keep == 2) px[i * keep + 1] = px[i * 4 + 3];
  }
  px.resize(n * keep);
  px.shrink_to_fit();
}

}  // namespace

DecodeConfigResult PngConfig(Source& src) {
  DecodeConfigResult out;
  out.format = "png";
  Reader r{&src, Error()};
  auto [ctx, err] = Open(r);
  if (err) {
    out.err = err;
    return out;
  }
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) {
    out.err = Failure(r, rc);
    return out;
  }
  out.config = {ModelOf(ihdr.color_type), static_cast<int>(ihdr.width),
                static_cast<int>(ihdr.height)};
  return out;
}

Result<Image> PngDecode(Source& src, std::uint64_t max_pixels) {
  Reader r{&src, Error()};
  auto [ctx, err] = Open(r);
  if (err) return {Image(), err};
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return {Image(), Failure(r, rc)};
  if (std::uint64_t{ihdr.width} * ihdr.height > max_pixels) return {Image(), ErrImageTooLarge};

  std::size_t packed = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &packed))
    return {Image(), Failure(r, rc)};
  if (packed / kMaxDeflateExpansion > src.Size()) {
    return {Image(), Error::New("png: image data too short for its size")};
  }

  spng_trns trns{};
  const int trns_rc = spng_get_trns(ctx.get(), &trns);
  if (trns_rc != 0 && trns_rc != SPNG_ECHUNKAVAIL) return {Image(), Failure(r, trns_rc)};
  const bool has_trns = trns_rc == 0;

  // libspng's output formats, and how many channels we keep of them.
  int fmt = SPNG_FMT_RGBA8;
  int channels = 4;
  int keep = 4;  // < 4: reduce the RGBA output to grey (1) or grey+alpha (2)
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (ihdr.bit_depth <= 8 && !has_trns) {
        fmt = SPNG_FMT_G8;
        channels = keep = 1;
      } else {
        keep = has_trns ? 2 : 1;
      }
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      keep = 2;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
    case SPNG_COLOR_TYPE_INDEXED:
      if (!has_trns) {
        fmt = SPNG_FMT_RGB8;
        channels = keep = 3;
      }
      break;
    default:
      break;
  }

  std::size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), fmt, &size)) return {Image(), Failure(r, rc)};
  Image img;
  img.width = static_cast<int>(ihdr.width);
  img.height = static_cast<int>(ihdr.height);
  img.channels = channels;
  img.pixels.resize(size);
  if (int rc = spng_decode_image(ctx.get(), img.pixels.data(), size, fmt, SPNG_DECODE_TRNS)) {
    return {Image(), Failure(r, rc)};
  }
  if (keep < channels) {
    ReduceRGBA(img.pixels, keep);
    img.channels = keep;
  }
  return {std::move(img), Error()};
}

}  // namespace core::img::decoders
