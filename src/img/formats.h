// Format detection and image probes.
//
// Detection looks at the first four bytes of a file only and names what it is,
// whatever the file is called: "jpg", "png", "gif", "bmp", or "" for anything
// else. These names are what the compression routes compare against.
//
// The probes run the image decoders registered in the process, JPEG, PNG and
// GIF, whose own names are "jpeg", "png" and "gif" (note "jpeg", not "jpg").
// Any other data (BMP, WebP, ...) fails with ErrUnknownFormat.
//
// Decoded images are 8-bit (see img/image.h): JPEG gives grey or RGB (CMYK is
// converted to RGB), PNG keeps its alpha (16-bit samples reduced to 8, palettes
// expanded, tRNS turned into alpha), GIF gives its first frame composited on
// the logical screen as a viewer shows it, as RGBA.
//
// Thread safety: no shared state; any number of threads may call these at once.
// Every call opens its own file, through the FileSystem given (the real one by
// default), and closes it on every exit path.
#ifndef CORE_IMG_FORMATS_H_
#define CORE_IMG_FORMATS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "img/source.h"
#include "pixel/image.h"

namespace core::img {

// "image: unknown format": the data is none of the formats the decoders know.
extern const FixedError ErrUnknownFormat;
// "image: too large to decode": the picture has more pixels than a decode may produce.
extern const FixedError ErrImageTooLarge;

// The most pixels one decode produces (a GIF's screen counts, not only its
// frame). 2^27 pixels is 134 megapixels, above any camera's full-size picture
// (about 100 megapixels), and keeps the largest RGBA result at 512 MiB, which
// the machine can afford for one image at a time. Anything larger is refused
// before the output is allocated.
inline constexpr std::uint64_t kMaxDecodePixels = std::uint64_t{1} << 27;

// How the decoder stores colour, as the header says.
enum class ColorModel {
  kGray,       // grey samples (JPEG, PNG)
  kGrayAlpha,  // grey with alpha (PNG)
  kRGB,        // red, green, blue (PNG; JPEG stored without YCbCr transform)
  kRGBA,       // RGB with alpha (PNG)
  kPaletted,   // indexes into a palette (PNG, GIF)
  kYCbCr,      // luma and chroma (JPEG)
  kCMYK,       // cyan, magenta, yellow, black, also YCCK (JPEG)
};

// What the header-only probe reports.
struct ImageConfig {
  ColorModel color_model = ColorModel::kGray;
  int width = 0;
  int height = 0;
};

struct DecodeConfigResult {
  ImageConfig config;
  std::string format;  // "jpeg", "png" or "gif"
  Error err;
};

struct Dimensions {
  int width = 0;
  int height = 0;
  Error err;
};

// The format name of the file at path, from its first four bytes. A file that
// cannot be opened: "" and the open error, and one warning line
// "!!!DetectFileFormat <error>". Fewer than four bytes, or no known signature:
// "" and no error. A read error counts as reading nothing.
Result<std::string> DetectFileFormat(const std::string& path, FileSystem& fs = RealFileSystem());

// The format name for the leading bytes: FF D8 "jpg", 42 4D "bmp", 89 50 4E 47
// "png", 47 49 46 38 "gif", otherwise "". Never fails.
std::string DetectBytesFormat(std::span<const std::uint8_t> bytes);

// True when the leading bytes are a WebP file's: "RIFF", a 32-bit size, "WEBP".
// (Detection above does not name WebP: no route takes it as an input.)
bool LooksLikeWebp(std::string_view head);

// Header-only probe of the file at path: size, colour model and decoder name.
// Reads the header and nothing more. An open error is returned without logging.
DecodeConfigResult readDecodeConfig(const std::string& path, FileSystem& fs = RealFileSystem());

// Decodes the whole picture of the file at path (the first frame of a GIF).
Result<Image> openImage(const std::string& path, FileSystem& fs = RealFileSystem());

// Width and height of the decoded picture (decodes it whole); 0, 0 and the error on failure.
Dimensions GetDimensions(const std::string& path, FileSystem& fs = RealFileSystem());

// The same on a source positioned at the start of the data; the path forms above
// are these on an opened file. max_pixels bounds the decoded picture (tests and
// fuzzers use smaller bounds).
Result<std::string> DetectSourceFormat(Source& src);
DecodeConfigResult DecodeConfig(Source& src);
Result<Image> DecodeImage(Source& src, std::uint64_t max_pixels = kMaxDecodePixels);

// Byte-buffer forms, for pictures already in memory (an embedded thumbnail).
DecodeConfigResult DecodeConfigBytes(std::span<const std::uint8_t> bytes);
Result<Image> DecodeImageBytes(std::span<const std::uint8_t> bytes,
                               std::uint64_t max_pixels = kMaxDecodePixels);

}  // namespace core::img

#endif  // CORE_IMG_FORMATS_H_
