// Files whose structure carries more than one picture, built in code for the
// tests of what travels with a picture: motion photos (a video after the JPEG,
// described by an XMP container directory), multi-picture JPEGs (an MPF index in
// APP2 and a second JPEG after the first), animated PNGs. Not linked into the
// product.
#ifndef CORE_TESTING_STRUCTURE_FIXTURES_H_
#define CORE_TESTING_STRUCTURE_FIXTURES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace core::img::fixture {

using Bytes = std::vector<std::uint8_t>;

// A small baseline (or progressive) colour JPEG whose content depends on `seed`.
Bytes Jpeg(int width, int height, int seed, bool progressive = false);

// An APP1 XMP segment (marker included) whose container directory lists the
// primary picture and one item of `itemLength` bytes.
Bytes ContainerXmpSegment(std::uint64_t itemLength);

// `jpeg` with `segment` inserted right after its SOI.
Bytes InsertAfterSoi(const Bytes& jpeg, const Bytes& segment);

// A motion photo: `jpeg` with a container XMP for `video`, then `video`.
Bytes MotionPhoto(const Bytes& jpeg, const Bytes& video);

// A multi-picture JPEG: `primary` with an MPF index (in the given byte order)
// listing itself and `second`, followed by `second`.
Bytes MultiPicture(const Bytes& primary, const Bytes& second, bool bigEndian = false);

// The pictures an MPF index of `file` lists: offset (from the file's start) and
// size of each entry after the first; empty when none can be read.
struct Placed {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
std::vector<Placed> MpfSecondaries(const Bytes& file);

// A PNG chunk with its length and CRC.
Bytes PngChunk(const std::string& type, const Bytes& data);

// An animated PNG of `frames` RGB frames of width x height (acTL, fcTL, IDAT,
// then fcTL and fdAT per further frame).
Bytes AnimatedPng(int width, int height, int frames);

// A varied test pattern of `n` bytes (a stand-in for a video).
Bytes Pattern(std::size_t n, int seed);

}  // namespace core::img::fixture

#endif  // CORE_TESTING_STRUCTURE_FIXTURES_H_
