/*
 * Builds thumbnails and resized PNGs from image files. MakeThumbnail probes the header first and
 * refuses pictures above the pixel limit for their format. It sends every non-JPEG to the
 * decode-and-resample path. A JPEG tries the embedded EXIF picture, falls back to the scaled
 * re-encoder, and is then turned upright by its EXIF orientation. ResizePNG decodes, resamples and
 * hands the picture to PNGImageToBytes, which drives spng's encoder into a vector through a stream
 * callback.
 */
#include "img/thumbnail.h"

#include <spng.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/log.h"
#include "base/strfmt.h"
#include "epeg/epeg_bridge.h"
#include "img/dimensions.h"
#include "img/formats.h"
#include "img/jpg_meta.h"
#include "img/source.h"
#include "pixel/orient.h"
#include "pixel/resample.h"
#include "tiff/io.h"

namespace core::img {

constinit const FixedError ErrNoThumbnail("image should not produce thumbnail");

namespace {

// The thumbnail size for a picture that does not fit the box: the width is
// brought to the box first, then the height; integer divisions, never below 1.
void fitBox(int& w, int& h) {
  if (w > kThumbnailSize) {
    // 64-bit arithmetic keeps h * kThumbnailSize from overflowing int. For example, 480 x 240
    // becomes 120 x 60, and 10000 x 50 becomes 120 x 0, raised to 1.
    h = static_cast<int>(static_cast<std::int64_t>(h) * kThumbnailSize / w);
    if (h == 0) h = 1;
    w = kThumbnailSize;
  }
  if (h > kThumbnailSize) {
    // For example, 100 x 600 becomes 20 x 120.
    w = static_cast<int>(static_cast<std::int64_t>(kThumbnailSize) * w / h);
    if (w == 0) w = 1;
    h = kThumbnailSize;
  }
}

// The missing side of ResizePNG: original / (other original / other wanted) + 0.7,
// truncated; at least 1, so that a very flat picture does not vanish.
int keepAspect(int original, int other_original, int other_wanted) {
  const double factor = static_cast<double>(other_original) / other_wanted;
  // For example, keepAspect(200, 100, 50) gives a factor of 2 and 100.7, truncated to 100.
  // keepAspect(3, 1000, 10) gives 0.73, which truncates to 0 and is raised to 1.
  return std::max(1, static_cast<int>(original / factor + 0.7));
}

int appendToVector(spng_ctx*, void* user, void* data, std::size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  const auto* p = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + length);
  // spng's stream callback signals success by returning 0, so the encoder keeps writing.
  return 0;
}

bool fullyOpaque(const Image& image) {
  if (!image.has_alpha()) return true;
  // This checks only the last channel of each pixel, its alpha byte, at indices channels-1,
  // 2*channels-1, and so on.
  for (std::size_t i = image.channels - 1; i < image.pixels.size(); i += image.channels) {
    if (image.pixels[i] != 255) return false;
  }
  return true;
}

Error pngError(int code) { return Error::New(Sprintf("png: %s", spng_strerror(code))); }

}  // namespace

Result<Image> MakeThumbnail(const std::string& path, FileSystem& fs) {
  DecodeConfigResult probe = readDecodeConfig(path, fs);
  if (probe.err) return {{}, probe.err};
  // The product is formed in 64 bits so that large header dimensions cannot overflow before the
  // limit check.
  const auto pixels = static_cast<std::uint64_t>(probe.config.width) *
                      static_cast<std::uint64_t>(probe.config.height);
  const bool jpeg = probe.format == "jpeg";
  if (pixels > (jpeg ? kThumbnailMaxJpegPixels : kThumbnailMaxPixels)) return {{}, ErrNoThumbnail};
  if (!jpeg) return ThumbnailByResize(path, fs);
  Result<Image> thumb = ThumbnailByExif(path, fs);
  // The second method's error replaces the first one, so only the last method's error is returned.
  if (thumb.err) thumb = ThumbnailByEpeg(path, fs);
  if (thumb.err) return thumb;
  // Both methods give the picture as stored; the list shows it upright.
  int orientation = 1;
  // If the file cannot be opened again, orientation stays 1 and the thumbnail is returned as
  // stored.
  if (auto [file, err] = io::FileReader::Open(path, fs); !err) {
    orientation = ReadJpegOrientation(*file);
  }
  if (orientation != 1) thumb.value = Orient(thumb.value, orientation);
  return thumb;
}

Result<Image> ThumbnailByExif(const std::string& path, FileSystem& fs) {
  auto [file, err] = io::FileReader::Open(path, fs);
  if (err) return {{}, err};
  auto [bytes, terr] = GetThumbnail(*file);
  if (terr) return {{}, terr};
  return DecodeImageBytes(bytes);
}

Result<Image> ThumbnailByEpeg(const std::string& path, FileSystem& fs) {
  auto [bytes, err] =
      epeg::Thumbnail(path, kThumbnailSize, kThumbnailEpegQuality, epeg::ScaleTypeFitMax, fs);
  if (err) return {{}, err};
  return DecodeImageBytes(bytes);
}

Result<Image> ThumbnailByResize(const std::string& path, FileSystem& fs) {
  auto [src, err] = FileSource::Open(path, fs);
  if (err) return {{}, err};
  auto [image, derr] = DecodeImage(*src);
  if (derr) {
    log::Println("decode failed");
    return {{}, derr};
  }
  int w = image.width;
  int h = image.height;
  // A picture that already fits is returned without resampling.
  if (w <= kThumbnailSize && h <= kThumbnailSize) return {std::move(image), {}};
  fitBox(w, h);
  return {Resample(image, w, h), {}};
}

Result<Image> ResizePNG(const std::string& input, const std::string& output, int width, int height,
                        FileSystem& fs) {
  if (width < 0 || height < 0)
    return {{}, Error::New(Sprintf("ResizePNG: negative size %dx%d", width, height))};
  auto [image, err] = openImage(input, fs);
  if (err) return {{}, err};
  if (width != 0 || height != 0) {
    if (width == 0) width = keepAspect(image.width, image.height, height);
    // When width was derived on the line before, it is non-zero, so at most one side is derived.
    if (height == 0) height = keepAspect(image.height, image.width, width);
    // Resampling is skipped when the target equals the decoded size.
    if (width != image.width || height != image.height) image = Resample(image, width, height);
  }
  if (output.empty()) return {std::move(image), {}};
  auto [bytes, perr] = PNGImageToBytes(image);
  if (perr) return {std::move(image), perr};
  auto [file, oerr] = fs.OpenWrite(output, OpenMode::kCreateOrTruncate, 0666);
  if (oerr) return {std::move(image), oerr};
  // Close runs even after a failed write. The write error takes precedence over the close error.
  Error werr =
      file->Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  Error cerr = file->Close();
  return {std::move(image), werr ? werr : cerr};
}

Result<std::vector<std::uint8_t>> PNGImageToBytes(const Image& image) {
  if (image.empty() || image.channels < 1 || image.channels > 4 ||
      image.pixels.size() != image.stride() * static_cast<std::size_t>(image.height)) {
    return {{},
            Error::New(Sprintf("png: invalid image %dx%d with %d channels", image.width,
                               image.height, image.channels))};
  }
  // A fully opaque picture is stored without its alpha channel.
  const Image* pixels = &image;
  Image opaque;
  if (image.has_alpha() && fullyOpaque(image)) {
    opaque.width = image.width;
    opaque.height = image.height;
    opaque.channels = image.channels - 1;
    // Dropping the alpha byte from each pixel builds a copy with one channel fewer, which the
    // encoder then uses instead of the original.
    opaque.pixels.resize(opaque.stride() * opaque.height);
    std::size_t o = 0;
    for (std::size_t i = 0; i < image.pixels.size(); i += image.channels) {
      for (int c = 0; c < opaque.channels; ++c) opaque.pixels[o++] = image.pixels[i + c];
    }
    pixels = &opaque;
  }
  // Indexed by channel count, 1 to 4. Slot 0 is never used, because channels < 1 is refused above.
  static constexpr std::uint8_t kColorType[] = {
      0, SPNG_COLOR_TYPE_GRAYSCALE, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, SPNG_COLOR_TYPE_TRUECOLOR,
      SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          spng_ctx_free);
  if (!ctx) return {{}, pngError(SPNG_EMEM)};
  std::vector<std::uint8_t> out;
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(pixels->width);
  ihdr.height = static_cast<std::uint32_t>(pixels->height);
  ihdr.bit_depth = 8;
  ihdr.color_type = kColorType[pixels->channels];
  // Each step runs only if the previous one returned 0, so the first spng failure is the one that
  // gets reported.
  int rc = spng_set_png_stream(ctx.get(), appendToVector, &out);
  if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0) {
    rc = spng_encode_image(ctx.get(), pixels->pixels.data(), pixels->pixels.size(), SPNG_FMT_PNG,
                           SPNG_ENCODE_FINALIZE);
  }
  if (rc != 0) return {{}, pngError(rc)};
  return {std::move(out), {}};
}

}  // namespace core::img
