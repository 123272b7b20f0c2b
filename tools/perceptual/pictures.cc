/*
 * Turns PNG and GIF bytes into the RGBA pictures a Comparison reads. DecodePng gives the whole
 * buffer to spng and decodes it once to RGBA8, refusing a picture above kMaxPixels before
 * allocating anything. A GIF is read through GifFrames: Open points giflib at the caller's span
 * through ReadGif and allocates a transparent canvas. Each Next first undoes the previous frame as
 * its disposal asks, then reads records up to the next image and draws its non-transparent pixels
 * onto that same canvas, which it returns. AddGifFrames steps two readers in lockstep and adds
 * each pair of canvases to the comparison.
 */
#include "tools/perceptual/pictures.h"

#include <gif_lib.h>
#include <spng.h>

#include <algorithm>
#include <string>
#include <vector>

#include "img/gif_interlace.h"

namespace core::perceptual {
namespace {

// Ancillary chunks are of no use here: spng keeps at most this much of them
// (per chunk and in all) instead of whatever a file declares.
constexpr std::size_t kMaxChunkBytes = std::size_t{1} << 24;

// LZW cannot produce more than 2731 pixels per byte (a 12-bit code names a
// string shorter than 4096 pixels): a frame that declares more pixels than the
// rest of the file could produce is refused before anything is decoded.
constexpr std::uint64_t kMaxLzwPixelsPerByte = 2731;

struct SpngDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

Error SpngError(int code) { return Error::New(std::string("png: ") + spng_strerror(code)); }

struct GifDeleter {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    // The close status is dropped: this runs only on destruction, where there is no caller to
    // report it to.
    DGifCloseFile(gif, &ignored);
  }
};

}  // namespace

Result<Rgba> DecodePng(std::span<const std::uint8_t> png) {
  std::unique_ptr<spng_ctx, SpngDeleter> ctx(spng_ctx_new(0));
  if (!ctx) return {Rgba(), Error::New("png: out of memory")};
  // The limits are set before the buffer is attached, so they hold for every chunk spng reads.
  spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkBytes);
  if (int e = spng_set_png_buffer(ctx.get(), png.data(), png.size()); e)
    return {Rgba(), SpngError(e)};
  spng_ihdr ihdr{};
  if (int e = spng_get_ihdr(ctx.get(), &ihdr); e) return {Rgba(), SpngError(e)};
  // The product is taken in 64 bits so that two 32-bit sides cannot wrap; 65536 x 65536 gives
  // 2^32, far above the 2^26 limit. The check comes before the size query and the allocation, so a
  // header declaring a huge picture costs nothing.
  if (std::uint64_t{ihdr.width} * ihdr.height > kMaxPixels)
    return {Rgba(), Error::New("png: too large to compare")};
  std::size_t size = 0;
  if (int e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size); e)
    return {Rgba(), SpngError(e)};
  Rgba out{static_cast<int>(ihdr.width), static_cast<int>(ihdr.height), {}};
  out.pixels.resize(size);
  // SPNG_DECODE_TRNS applies a tRNS chunk to alpha: a palette entry listed with alpha 0 decodes
  // with alpha 0 instead of 255.
  if (int e =
          spng_decode_image(ctx.get(), out.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
      e) {
    return {Rgba(), SpngError(e)};
  }
  return {std::move(out), Error()};
}

// Everything a reader keeps between calls to Next. giflib holds its address as UserData, so it
// lives on the heap behind a unique_ptr and never moves.
struct GifFrames::State {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  std::unique_ptr<GifFileType, GifDeleter> gif;
  Rgba canvas;
  // Each frame counts the whole canvas, not its own rectangle, because each frame shown is the
  // whole canvas.
  std::uint64_t frame_pixels = 0;  // canvas pixels of the frames shown so far
  // What the last frame shown asks to be done before the next one is drawn.
  int disposal = DISPOSAL_UNSPECIFIED;
  int left = 0, top = 0, right = 0, bottom = 0;  // its rectangle, within the canvas
  std::vector<std::uint8_t> saved;               // the canvas before it (disposal 3)
};

namespace {

int ReadGif(GifFileType* gif, GifByteType* dst, int length) {
  auto* s = static_cast<GifFrames::State*>(gif->UserData);
  if (length <= 0) return 0;
  // Copies at most what remains after pos, so a read past the end gets a short count, 0 at the
  // end, instead of reading outside the span.
  const std::size_t n = std::min(static_cast<std::size_t>(length), s->bytes.size() - s->pos);
  std::copy_n(s->bytes.data() + s->pos, n, dst);
  s->pos += n;
  return static_cast<int>(n);
}

Error GifError(int code) {
  const char* text = GifErrorString(code);
  return Error::New(std::string("gif: ") + (text != nullptr ? text : "unknown error"));
}

}  // namespace

GifFrames::GifFrames(std::unique_ptr<State> state) : state_(std::move(state)) {}
GifFrames::~GifFrames() = default;
int GifFrames::width() const { return state_->canvas.width; }
int GifFrames::height() const { return state_->canvas.height; }

// The canvas starts all zeros, transparent black: what a pixel no frame has covered shows.
Result<std::unique_ptr<GifFrames>> GifFrames::Open(std::span<const std::uint8_t> gif) {
  auto state = std::make_unique<State>();
  state->bytes = gif;
  int code = 0;
  state->gif.reset(DGifOpen(state.get(), ReadGif, &code));
  if (!state->gif) return {nullptr, GifError(code)};
  const GifFileType* g = state->gif.get();
  if (g->SWidth <= 0 || g->SHeight <= 0) return {nullptr, Error::New("gif: empty canvas")};
  if (std::uint64_t(g->SWidth) * std::uint64_t(g->SHeight) > kMaxPixels)
    return {nullptr, Error::New("gif: too large to compare")};
  state->canvas.width = g->SWidth;
  state->canvas.height = g->SHeight;
  state->canvas.pixels.assign(std::size_t(g->SWidth) * std::size_t(g->SHeight) * 4, 0);
  return {std::unique_ptr<GifFrames>(new GifFrames(std::move(state))), Error()};
}

Error GifFrames::Next(const Rgba** frame, bool* done) {
  State& s = *state_;
  GifFileType* g = s.gif.get();
  Rgba& canvas = s.canvas;
  const std::size_t row_bytes = std::size_t(canvas.width) * 4;
  // The previous frame's disposal runs here, at the start of the next call, because the canvas
  // returned must keep showing that frame until the caller asks again. Background disposal clears
  // its clipped rectangle to transparent black; previous disposal restores the copy saved before
  // it was drawn.
  if (s.disposal == DISPOSE_BACKGROUND) {
    for (int y = s.top; y < s.bottom; ++y)
      std::fill_n(canvas.pixels.data() + y * row_bytes + std::size_t(s.left) * 4,
                  std::size_t(s.right - s.left) * 4, 0);
  } else if (s.disposal == DISPOSE_PREVIOUS) {
    canvas.pixels = s.saved;
  }
  // Reset so that the disposal is applied once, even if this call then ends at the terminator or
  // fails.
  s.disposal = DISPOSAL_UNSPECIFIED;

  // Reset on every call, so that one frame's control block never carries over to the next; an
  // image without one draws every pixel and leaves no disposal behind.
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return GifError(g->Error);
    if (type == TERMINATE_RECORD_TYPE) {
      *done = true;
      return Error();
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return GifError(g->Error);
      // Only the graphics control extension is parsed; ext[0] is its block length and the fields
      // follow.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr &&
          DGifExtensionToGCB(ext[0], ext + 1, &gcb) != GIF_OK) {
        return Error::New("gif: damaged graphics control block");
      }
      // Every sub-block must be read, also of extensions not parsed, to reach the next record; ext
      // becomes null after the last.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return GifError(g->Error);
      }
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) break;
  }

  if (DGifGetImageDesc(g) == GIF_ERROR) return GifError(g->Error);
  const GifImageDesc& desc = g->Image;
  // A frame's own colour table takes precedence over the global one.
  const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : g->SColorMap;
  if (map == nullptr || map->Colors == nullptr) return Error::New("gif: no color table");
  if (desc.Width <= 0 || desc.Height <= 0) return Error::New("gif: empty frame");
  const std::uint64_t pixels = std::uint64_t(desc.Width) * std::uint64_t(desc.Height);
  if (pixels > kMaxPixels) return Error::New("gif: frame too large to compare");
  // With 10 bytes left, at most 11 * 2731 = 30041 pixels are admitted, so a 200 x 200 frame
  // (40000) is refused before LZW decoding starts.
  if (pixels > (s.bytes.size() - s.pos + 1) * kMaxLzwPixelsPerByte)
    return Error::New("gif: frame larger than its data");
  // Counted before drawing: on a 1024 x 1024 canvas, 1024 frames reach the 2^30 limit and the next
  // one is refused.
  s.frame_pixels += std::uint64_t(canvas.width) * std::uint64_t(canvas.height);
  if (s.frame_pixels > kMaxFramePixels) return Error::New("gif: too many frames to compare");

  // The frame's rectangle clipped to the canvas, in 64 bits because Left plus Width can exceed
  // int; a later background disposal clears exactly this.
  s.left = std::clamp(desc.Left, 0, canvas.width);
  s.top = std::clamp(desc.Top, 0, canvas.height);
  s.right = static_cast<int>(
      std::clamp<std::int64_t>(std::int64_t(desc.Left) + desc.Width, 0, canvas.width));
  s.bottom = static_cast<int>(
      std::clamp<std::int64_t>(std::int64_t(desc.Top) + desc.Height, 0, canvas.height));
  // The canvas is copied only when this frame asks to be undone, and before it is drawn.
  if (gcb.DisposalMode == DISPOSE_PREVIOUS) s.saved = canvas.pixels;

  // Every line is read even when it falls outside the canvas, since giflib decodes the stream in
  // order; clipping happens after each read.
  std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
  for (int i = 0; i < desc.Height; ++i) {
    if (DGifGetLine(g, line.data(), desc.Width) == GIF_ERROR) return GifError(g->Error);
    // An interlaced frame delivers its rows in pass order; InterlacedRow maps the i-th line read
    // to its row within the frame.
    const int row = desc.Interlace ? img::InterlacedRow(i, desc.Height) : i;
    const std::int64_t y = std::int64_t(desc.Top) + row;
    if (row < 0 || y < 0 || y >= canvas.height) continue;
    std::uint8_t* out = canvas.pixels.data() + std::size_t(y) * row_bytes;
    for (int x = 0; x < desc.Width; ++x) {
      const std::int64_t cx = std::int64_t(desc.Left) + x;
      if (cx < 0 || cx >= canvas.width) continue;
      const int index = line[static_cast<std::size_t>(x)];
      // A transparent index leaves what earlier frames put there; without a transparent colour the
      // value is NO_TRANSPARENT_COLOR, which no index 0-255 equals.
      if (index == gcb.TransparentColor) continue;
      std::uint8_t* p = out + std::size_t(cx) * 4;
      if (index < map->ColorCount) {
        p[0] = map->Colors[index].Red;
        p[1] = map->Colors[index].Green;
        p[2] = map->Colors[index].Blue;
      } else {
        p[0] = p[1] = p[2] = 0;  // outside the table: shown black
      }
      // GIF has no partial transparency: every pixel drawn is fully opaque.
      p[3] = 255;
    }
  }
  s.disposal = gcb.DisposalMode;
  *frame = &canvas;
  *done = false;
  return Error();
}

// Both readers are advanced before done is compared, so a frame-count mismatch shows as one done
// and the other not. Each pair is added before either reader advances again, since the next call
// to Next changes the canvas both pointers refer to.
Error AddGifFrames(std::span<const std::uint8_t> original, std::span<const std::uint8_t> result,
                   Comparison* comparison) {
  auto [a, a_err] = GifFrames::Open(original);
  if (a_err) return a_err;
  auto [b, b_err] = GifFrames::Open(result);
  if (b_err) return b_err;
  if (a->width() != b->width() || a->height() != b->height())
    return Error::New("gif: the canvases differ in size");
  const Rgba* fa = nullptr;
  const Rgba* fb = nullptr;
  for (;;) {
    bool a_done = false;
    bool b_done = false;
    if (Error e = a->Next(&fa, &a_done); e) return e;
    if (Error e = b->Next(&fb, &b_done); e) return e;
    if (a_done != b_done) return Error::New("gif: the frame counts differ");
    if (a_done) return Error();
    if (Error e = comparison->Add(*fa, *fb); e) return e;
  }
}

}  // namespace core::perceptual
