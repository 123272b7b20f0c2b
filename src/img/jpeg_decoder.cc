// JPEG through libjpeg(-turbo). libjpeg reports fatal errors by calling an
// error_exit hook that must not return, so every libjpeg call runs inside
// Guarded(), which catches that exit with setjmp/longjmp. Rules that keep this
// well-defined: all state lives in the heap-allocated Decoder (reached through
// a pointer that never changes after setjmp), and no code between setjmp and a
// libjpeg call holds an object with a destructor (the callbacks included).
// clang-format off
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <array>
#include <csetjmp>
#include <memory>
#include <string>

#include "img/decoders.h"

namespace core::img::decoders {
namespace {

// Input is read in pieces of this size: the header of a typical file fits in
// one, and markers the probe does not need (EXIF, ICC) are skipped, not read.
constexpr std::size_t kReadChunk = 4096;

// Memory libjpeg may take for its own buffers. A progressive picture keeps all
// its coefficients until the last scan, 2 bytes per sample: for the largest
// picture we decode (kMaxDecodePixels, three full-resolution components) that
// is 768 MiB. Beyond this libjpeg fails instead of allocating.
constexpr long kMaxJpegMemory = 1L << 30;

struct Decoder {
  explicit Decoder(Source& s) : source(&s) {}

  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr jerr{};
  jpeg_source_mgr src{};
  std::jmp_buf jump{};
  Source* source;
  Error read_error;
  char message[JMSG_LENGTH_MAX] = {};
  std::array<JOCTET, kReadChunk> buf{};

  // Results, filled inside Guarded().
  Image image;
  std::vector<JSAMPLE> cmyk_row;
  bool too_large = false;
  bool stalled = false;

  // Reads the next piece into buf; 0 at the end or on a read error (kept in read_error).
  std::size_t ReadPiece() {
    auto [n, err] = source->Read(buf);
    if (err) read_error = err;
    return err ? 0 : n;
  }

  Error Failure() const {
    if (read_error) return read_error;
    return Error::New(std::string("jpeg: ") + message);
  }
};

Decoder* Of(j_common_ptr cinfo) { return static_cast<Decoder*>(cinfo->client_data); }
Decoder* Of(j_decompress_ptr cinfo) { return static_cast<Decoder*>(cinfo->client_data); }

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  Decoder* d = Of(cinfo);
  (*cinfo->err->format_message)(cinfo, d->message);
  std::longjmp(d->jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  // Data that ends before the picture does is an error here. libjpeg would only
  // warn and paint the rest grey, which would pass a truncated file as decoded.
  const int code = cinfo->err->msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) ErrorExit(cinfo);
  cinfo->err->num_warnings++;
}

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
  Decoder* d = Of(cinfo);
  const std::size_t n = d->ReadPiece();
  if (n == 0) {
    // The usual end-of-data handling: a fake EOI marker, then the warning,
    // which EmitMessage turns into an error.
    d->buf[0] = 0xFF;
    d->buf[1] = JPEG_EOI;
    d->src.next_input_byte = d->buf.data();
    d->src.bytes_in_buffer = 2;
    WARNMS(cinfo, JWRN_JPEG_EOF);
    return TRUE;
  }
  d->src.next_input_byte = d->buf.data();
  d->src.bytes_in_buffer = n;
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long num_bytes) {
  if (num_bytes <= 0) return;
  Decoder* d = Of(cinfo);
  const auto skip = static_cast<std::size_t>(num_bytes);
  if (skip <= d->src.bytes_in_buffer) {
    d->src.next_input_byte += skip;
    d->src.bytes_in_buffer -= skip;
    return;
  }
  d->source->Skip(skip - d->src.bytes_in_buffer);
  d->src.next_input_byte = d->buf.data();
  d->src.bytes_in_buffer = 0;
}

// Runs body with libjpeg's fatal errors caught; false when one happened.
template <typename Body>
bool Guarded(Decoder* d, Body&& body) {
  if (setjmp(d->jump) != 0) return false;
  body();
  return true;
}

// Creates the decompressor and attaches the source. Inside Guarded() only.
void Start(Decoder* d) {
  jpeg_create_decompress(&d->cinfo);
  d->cinfo.mem->max_memory_to_use = kMaxJpegMemory;
  d->src.init_source = InitSource;
  d->src.fill_input_buffer = FillInputBuffer;
  d->src.skip_input_data = SkipInputData;
  d->src.resync_to_restart = jpeg_resync_to_restart;
  d->src.term_source = TermSource;
  d->cinfo.src = &d->src;
}

std::unique_ptr<Decoder> NewDecoder(Source& src) {
  auto d = std::make_unique<Decoder>(src);
  d->cinfo.err = jpeg_std_error(&d->jerr);
  d->jerr.error_exit = ErrorExit;
  d->jerr.emit_message = EmitMessage;
  d->cinfo.client_data = d.get();
  return d;
}

ColorModel ModelOf(J_COLOR_SPACE space) {
  switch (space) {
    case JCS_GRAYSCALE:
      return ColorModel::kGray;
    case JCS_RGB:
      return ColorModel::kRGB;
    case JCS_CMYK:
    case JCS_YCCK:
      return ColorModel::kCMYK;
    default:
      return ColorModel::kYCbCr;
  }
}

// CMYK samples to RGB. Files written by Adobe software store the inks inverted
// (255 = no ink), which the Adobe marker announces.
void CmykToRgb(const JSAMPLE* in, std::uint8_t* out, int width, bool inverted) {
  for (int x = 0; x < width; ++x, in += 4, out += 3) {
    int c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    out[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
    out[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    out[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

// The scanline loop, inside Guarded(). The output grows row by row as rows are
// decoded, so a header that declares a huge picture over little data allocates
// only what the data actually produced before it ran out.
void ReadRows(Decoder* d) {
  jpeg_decompress_struct& cinfo = d->cinfo;
  const std::size_t stride = d->image.stride();
  const bool cmyk = cinfo.out_color_space == JCS_CMYK;
  if (cmyk) d->cmyk_row.resize(static_cast<std::size_t>(cinfo.output_width) * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    d->image.pixels.resize(d->image.pixels.size() + stride);
    std::uint8_t* dst = d->image.pixels.data() + d->image.pixels.size() - stride;
    JSAMPROW row = cmyk ? d->cmyk_row.data() : dst;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
      d->stalled = true;
      return;
    }
    if (cmyk)
      CmykToRgb(d->cmyk_row.data(), dst, static_cast<int>(cinfo.output_width),
                cinfo.saw_Adobe_marker);
  }
}

}  // namespace

DecodeConfigResult JpegConfig(Source& src) {
  auto d = NewDecoder(src);
  DecodeConfigResult out;
  out.format = "jpeg";
  const bool ok = Guarded(d.get(), [d = d.get()] {
    Start(d);
    jpeg_read_header(&d->cinfo, TRUE);
  });
  if (ok) {
    out.config.color_model = ModelOf(d->cinfo.jpeg_color_space);
    out.config.width = static_cast<int>(d->cinfo.image_width);
    out.config.height = static_cast<int>(d->cinfo.image_height);
  } else {
    out.err = d->Failure();
  }
  jpeg_destroy_decompress(&d->cinfo);
  return out;
}

Result<Image> JpegDecode(Source& src, std::uint64_t max_pixels) {
  auto d = NewDecoder(src);
  const bool ok = Guarded(d.get(), [d = d.get(), max_pixels] {
    Start(d);
    jpeg_read_header(&d->cinfo, TRUE);
    jpeg_decompress_struct& cinfo = d->cinfo;
    if (std::uint64_t{cinfo.image_width} * cinfo.image_height > max_pixels) {
      d->too_large = true;
      return;
    }
    switch (cinfo.jpeg_color_space) {
      case JCS_GRAYSCALE:
        cinfo.out_color_space = JCS_GRAYSCALE;
        d->image.channels = 1;
        break;
      case JCS_CMYK:
      case JCS_YCCK:
        cinfo.out_color_space = JCS_CMYK;
        d->image.channels = 3;
        break;
      default:
        cinfo.out_color_space = JCS_RGB;
        d->image.channels = 3;
        break;
    }
    jpeg_start_decompress(&cinfo);
    d->image.width = static_cast<int>(cinfo.output_width);
    d->image.height = static_cast<int>(cinfo.output_height);
    ReadRows(d);
  });
  // The rest of the stream after the last row (normally just EOI) is not read:
  // destroying aborts the decompressor.
  jpeg_destroy_decompress(&d->cinfo);
  if (!ok) return {Image(), d->Failure()};
  if (d->too_large) return {Image(), ErrImageTooLarge};
  if (d->stalled) return {Image(), Error::New("jpeg: decoder stalled")};
  return {std::move(d->image), Error()};
}

}  // namespace core::img::decoders
