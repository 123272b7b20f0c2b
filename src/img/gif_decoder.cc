// GIF through giflib's record-level API: only the first frame is decoded, row
// by row, straight onto the canvas.
#include <gif_lib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "img/decoders.h"
#include "img/gif_interlace.h"

namespace core::img::decoders {
namespace {

// LZW cannot produce more than 2731 pixels per byte: a code of w bits names a
// table entry below 2^w, whose string is shorter than 2^w pixels, and 2^w / w is
// largest for the longest (12-bit) codes: 4096 pixels per 12 bits. A frame that
// declares more pixels than the rest of the file could produce is refused
// before anything is decoded.
constexpr std::uint64_t kMaxLzwPixelsPerByte = 2731;

struct Reader {
  Source* source;
  Error read_error;
};

int ReadFn(GifFileType* gif, GifByteType* dst, int length) {
  auto* r = static_cast<Reader*>(gif->UserData);
  if (length <= 0) return 0;
  auto [n, err] = r->source->ReadFull({dst, static_cast<std::size_t>(length)});
  if (err) r->read_error = err;
  return static_cast<int>(n);
}

struct GifDeleter {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};
using Gif = std::unique_ptr<GifFileType, GifDeleter>;

Error Failure(const Reader& r, int code) {
  if (r.read_error) return r.read_error;
  const char* text = GifErrorString(code);
  return Error::New(std::string("gif: ") + (text ? text : "unknown error"));
}

Result<Gif> Open(Reader& r) {
  int code = 0;
  Gif gif(DGifOpen(&r, ReadFn, &code));
  if (!gif) return {nullptr, Failure(r, code)};
  return {std::move(gif), Error()};
}

}  // namespace

DecodeConfigResult GifConfig(Source& src) {
  DecodeConfigResult out;
  out.format = "gif";
  Reader r{&src, Error()};
  auto [gif, err] = Open(r);
  if (err) {
    out.err = err;
    return out;
  }
  out.config = {ColorModel::kPaletted, gif->SWidth, gif->SHeight};
  return out;
}

Result<Image> GifDecode(Source& src, std::uint64_t max_pixels) {
  Reader r{&src, Error()};
  auto [gif, err] = Open(r);
  if (err) return {Image(), err};
  GifFileType* g = gif.get();
  if (g->SWidth <= 0 || g->SHeight <= 0) return {Image(), Error::New("gif: empty logical screen")};
  if (std::uint64_t(g->SWidth) * std::uint64_t(g->SHeight) > max_pixels)
    return {Image(), ErrImageTooLarge};

  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return {Image(), Failure(r, g->Error)};
    if (type == TERMINATE_RECORD_TYPE) return {Image(), Error::New("gif: no image in file")};
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return {Image(), Failure(r, g->Error)};
      // A graphics control block before the first image carries its transparent index.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (ext != nullptr) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return {Image(), Failure(r, g->Error)};
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    break;
  }

  if (DGifGetImageDesc(g) == GIF_ERROR) return {Image(), Failure(r, g->Error)};
  const GifImageDesc& desc = g->Image;
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : g->SColorMap;
  if (map == nullptr || map->Colors == nullptr) return {Image(), Error::New("gif: no color table")};
  if (desc.Width <= 0 || desc.Height <= 0) return {Image(), Error::New("gif: empty frame")};
  const std::uint64_t frame_pixels = std::uint64_t(desc.Width) * std::uint64_t(desc.Height);
  if (frame_pixels > max_pixels) return {Image(), ErrImageTooLarge};
  const std::uint64_t rest = src.Size() > src.Position() ? src.Size() - src.Position() : 0;
  if (frame_pixels / kMaxLzwPixelsPerByte > rest) {
    return {Image(), Error::New("gif: image data too short for its size")};
  }

  // A viewer starts from a transparent canvas the size of the logical screen
  // and paints the frame at its offset; parts outside the screen are clipped,
  // and so are transparent and out-of-palette pixels.
  Image img;
  img.width = g->SWidth;
  img.height = g->SHeight;
  img.channels = 4;
  img.pixels.assign(img.stride() * static_cast<std::size_t>(img.height), 0);
  std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
  for (int i = 0; i < desc.Height; ++i) {
    if (DGifGetLine(g, line.data(), desc.Width) == GIF_ERROR)
      return {Image(), Failure(r, g->Error)};
    const int y = desc.Top + (desc.Interlace ? InterlacedRow(i, desc.Height) : i);
    if (y < 0 || y >= img.height) continue;
    std::uint8_t* row = img.pixels.data() + static_cast<std::size_t>(y) * img.stride();
    const int x_end = std::min(desc.Width, img.width - desc.Left);
    for (int x = std::max(0, -desc.Left); x < x_end; ++x) {
      const int index = line[static_cast<std::size_t>(x)];
      if (index == transparent || index >= map->ColorCount) continue;
      const GifColorType& c = map->Colors[index];
      std::uint8_t* px = row + static_cast<std::size_t>(desc.Left + x) * 4;
      px[0] = c.Red;
      px[1] = c.Green;
      px[2] = c.Blue;
      px[3] = 255;
    }
  }
  return {std::move(img), Error()};
}

}  // namespace core::img::decoders
