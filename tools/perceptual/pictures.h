// The pictures a comparison needs, read from the bytes of a PNG or GIF file as
// a viewer shows them: a PNG as 8-bit RGBA (transparency applied), a GIF frame
// by frame, each frame composited onto the canvas the way the previous frames
// and their disposal left it.
//
// Both readers take outside bytes: damaged input is an error, never undefined
// behaviour, and the pixel limits below bound the memory and work they spend.
#ifndef CORE_TOOLS_PERCEPTUAL_PICTURES_H_
#define CORE_TOOLS_PERCEPTUAL_PICTURES_H_

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "tools/perceptual/distance.h"

namespace core::perceptual {

// The largest picture (or GIF canvas) decoded for a comparison: 64 megapixels,
// 256 MiB as RGBA. Two of them with their composites stay well inside the
// address-space limit the tools run under; far larger pictures are not what the
// application is for, and a caller that cannot compare keeps the lossless result.
constexpr std::uint64_t kMaxPixels = std::uint64_t{64} << 20;

// The most canvas pixels a GIF's frames may add up to (frames times canvas):
// each frame is composited and scored in full, so this bounds the work at a
// few seconds. Longer animations are refused.
constexpr std::uint64_t kMaxFramePixels = std::uint64_t{1} << 30;

// A whole PNG file as 8-bit RGBA. 16-bit samples are rounded to 8 bits.
Result<Rgba> DecodePng(std::span<const std::uint8_t> png);

// The frames of a GIF file, one at a time. The bytes must outlive the reader.
class GifFrames {
 public:
  // Reads the header; an error when it is not a GIF or its canvas is too large.
  static Result<std::unique_ptr<GifFrames>> Open(std::span<const std::uint8_t> gif);
  ~GifFrames();
  GifFrames(const GifFrames&) = delete;
  GifFrames& operator=(const GifFrames&) = delete;

  // The next frame as shown: *frame points at the canvas after the frame was
  // drawn, valid until the next call. Sets *done (and leaves *frame as it was)
  // after the last frame.
  Error Next(const Rgba** frame, bool* done);

  int width() const;
  int height() const;

  struct State;  // the decoder's, opaque

 private:
  explicit GifFrames(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Adds every frame of two GIFs to a comparison, pairwise. An error when either
// does not read, when their canvases differ in size or when they do not hold
// the same number of frames.
Error AddGifFrames(std::span<const std::uint8_t> original, std::span<const std::uint8_t> result,
                   Comparison* comparison);

}  // namespace core::perceptual

#endif  // CORE_TOOLS_PERCEPTUAL_PICTURES_H_
