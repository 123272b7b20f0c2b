/*
 * Encodes test JPEGs with libjpeg, PNGs with libspng and GIFs with giflib, straight into memory.
 * Library failures become an empty result. libjpeg's error exit longjmps back into EncodeJpeg.
 * libspng return codes are chained so each step runs only after the previous one succeeded. The
 * GIF writer carries an ok flag that skips the remaining puts but still closes the file, and its
 * output reaches the caller's buffer through GifWrite.
 */
#include "testing/test_codecs.h"

// clang-format off
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
// clang-format on

#include <gif_lib.h>
#include <spng.h>

#include <bit>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace core::img::testcodec {
namespace {

// mgr must be the first member: libjpeg keeps only a pointer to it, and JpegErrorExit casts that
// pointer back to the whole struct to reach jump.
struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErr*>(cinfo->err)->jump, 1);
}

// Smallest power of two, never below 2, that holds n entries: 1 or 2 give 2, 5 gives 8, 256 gives
// 256.
int PowerOfTwoAtLeast(std::size_t n) {
  int p = 2;
  while (static_cast<std::size_t>(p) < n) p *= 2;
  return p;
}

ColorMapObject* MakeMap(const std::vector<std::array<std::uint8_t, 3>>& palette) {
  if (palette.empty()) return nullptr;
  // The map size is rounded up to a power of two; entries past the palette stay value-initialised
  // black.
  std::vector<GifColorType> colors(static_cast<std::size_t>(PowerOfTwoAtLeast(palette.size())));
  for (std::size_t i = 0; i < palette.size(); ++i)
    colors[i] = {palette[i][0], palette[i][1], palette[i][2]};
  return GifMakeMapObject(static_cast<int>(colors.size()), colors.data());
}

// giflib output callback: appends each block to the Bytes given to EGifOpen and reports the whole
// length as written.
int GifWrite(GifFileType* gif, const GifByteType* data, int len) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + len);
  return len;
}

}  // namespace

Bytes EncodeJpeg(int width, int height, JpegSpace space, const std::vector<std::uint8_t>& samples,
                 int quality, bool progressive) {
  // All state on the heap, reached through a pointer that does not change after setjmp.
  struct Encoder {
    jpeg_compress_struct cinfo{};
    JpegErr err{};
    unsigned char* mem = nullptr;
    unsigned long mem_size = 0;
  };
  auto owner = std::make_unique<Encoder>();
  Encoder* e = owner.get();
  e->cinfo.err = jpeg_std_error(&e->err.mgr);
  e->err.mgr.error_exit = JpegErrorExit;
  // Reached again through longjmp on any libjpeg error; mem may already hold a partial output
  // buffer, so it is freed here.
  if (setjmp(e->err.jump) != 0) {
    jpeg_destroy_compress(&e->cinfo);
    std::free(e->mem);
    return {};
  }
  jpeg_create_compress(&e->cinfo);
  // libjpeg allocates and grows mem itself; it is released with free once copied out.
  jpeg_mem_dest(&e->cinfo, &e->mem, &e->mem_size);
  jpeg_compress_struct& cinfo = e->cinfo;
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = space == JpegSpace::kGray ? 1 : space == JpegSpace::kRGB ? 3 : 4;
  cinfo.in_color_space = space == JpegSpace::kGray  ? JCS_GRAYSCALE
                         : space == JpegSpace::kRGB ? JCS_RGB
                                                    : JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // samples must hold height rows of stride bytes each, without padding; e.g. 4x2 RGB needs 24
  // bytes.
  const std::size_t stride =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(cinfo.input_components);
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's row type is non-const, hence the cast.
    JSAMPROW row = const_cast<JSAMPLE*>(samples.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(e->mem, e->mem + e->mem_size);
  std::free(e->mem);
  return out;
}

Bytes EncodePng(const PngParams& params) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (ctx == nullptr) return {};
  // Output collects in an internal buffer that spng_get_png_buffer hands over after the final
  // encode.
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(params.width);
  ihdr.height = static_cast<std::uint32_t>(params.height);
  ihdr.color_type = static_cast<std::uint8_t>(params.color_type);
  ihdr.bit_depth = static_cast<std::uint8_t>(params.bit_depth);
  ihdr.interlace_method = params.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  int rc = spng_set_ihdr(ctx, &ihdr);
  if (rc == 0 && !params.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(params.palette.size());
    for (std::size_t i = 0; i < params.palette.size(); ++i) {
      plte.entries[i] = {params.palette[i][0], params.palette[i][1], params.palette[i][2], 0};
    }
    rc = spng_set_plte(ctx, &plte);
  }
  if (rc == 0 && (!params.palette_alpha.empty() || params.has_trns_color)) {
    spng_trns trns{};
    // trns_color[0] serves as the grey value for colour type 0 and as red for type 2.
    trns.gray = params.trns_color[0];
    trns.red = params.trns_color[0];
    trns.green = params.trns_color[1];
    trns.blue = params.trns_color[2];
    trns.n_type3_entries = static_cast<std::uint32_t>(params.palette_alpha.size());
    for (std::size_t i = 0; i < params.palette_alpha.size(); ++i)
      trns.type3_alpha[i] = params.palette_alpha[i];
    rc = spng_set_trns(ctx, &trns);
  }
  // libspng takes 16-bit samples in host order; the params holds them in PNG (big-endian) order.
  std::vector<std::uint8_t> samples = params.samples;
  // Swapping each byte pair turns big-endian 0x12 0x34 into 0x34 0x12, the host order on
  // little-endian machines.
  if (params.bit_depth == 16 && std::endian::native == std::endian::little) {
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) std::swap(samples[i], samples[i + 1]);
  }
  if (rc == 0) {
    rc = spng_encode_image(ctx, samples.data(), samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  }
  Bytes out;
  if (rc == 0) {
    std::size_t len = 0;
    // The returned buffer belongs to the caller and is released with free.
    void* buf = spng_get_png_buffer(ctx, &len, &rc);
    if (buf != nullptr) {
      out.assign(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
      std::free(buf);
    }
  }
  // The context is freed on every path after creation, including failed steps, which leave out
  // empty.
  spng_ctx_free(ctx);
  return out;
}

Bytes EncodeGif(int screen_width, int screen_height,
                const std::vector<std::array<std::uint8_t, 3>>& palette,
                const std::vector<GifFrame>& frames) {
  Bytes out;
  int code = 0;
  GifFileType* gif = EGifOpen(&out, GifWrite, &code);
  if (gif == nullptr) return {};
  // true selects the GIF89a header, which the graphics control extensions below belong to.
  EGifSetGifVersion(gif, true);
  ColorMapObject* global = MakeMap(palette);
  // Colour resolution 8 and background index 0 are fixed; a failed screen descriptor skips every
  // frame.
  bool ok = EGifPutScreenDesc(gif, screen_width, screen_height, 8, 0, global) == GIF_OK;
  for (const GifFrame& f : frames) {
    if (!ok) break;
    // A graphics control extension is written only for frames with a transparent index.
    if (f.transparent >= 0) {
      GraphicsControlBlock gcb{};
      gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
      gcb.TransparentColor = f.transparent;
      GifByteType ext[4];
      const std::size_t len = EGifGCBToExtension(&gcb, ext);
      ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) == GIF_OK;
    }
    ColorMapObject* local = MakeMap(f.palette);
    ok = ok &&
         EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, local) == GIF_OK;
    GifFreeMapObject(local);
    // Interlaced frames are stored in pass order.
    std::vector<int> order;
    // Rows go out in the four interlace passes: every 8th from 0, every 8th from 4, every 4th from
    // 2, every 2nd from 1; a 5-row frame is written as rows 0, 4, 2, 1, 3.
    if (f.interlaced) {
      for (int start : {0, 4, 2, 1}) {
        const int step = start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2;
        for (int y = start; y < f.height; y += step) order.push_back(y);
      }
    } else {
      for (int y = 0; y < f.height; ++y) order.push_back(y);
    }
    for (int y : order) {
      if (!ok) break;
      // indices is in display order, so row y starts at y * width whatever the write order.
      auto* row =
          const_cast<GifPixelType*>(f.indices.data() + static_cast<std::size_t>(y) * f.width);
      ok = EGifPutLine(gif, row, f.width) == GIF_OK;
    }
  }
  GifFreeMapObject(global);
  // Closing releases gif and runs even after a failed put; a close error also empties the result.
  if (EGifCloseFile(gif, &code) != GIF_OK) ok = false;
  return ok ? out : Bytes();
}

}  // namespace core::img::testcodec
