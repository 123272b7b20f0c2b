/*
 * Builds small PNG, GIF and JPEG files, derives damaged or extended copies by flipping, cutting,
 * inserting or appending bytes, and runs every case through CheckIntact in one table. Whole files
 * must pass with the expected animated flag and trailing count. Damaged ones must fail with
 * kInvalidData and a text that says "damaged".
 */
#include "img/intact.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/structure_fixtures.h"
#include "testing/test_codecs.h"

namespace core::img {
namespace {

using fixture::Bytes;

Bytes png() {
  testcodec::PngParams p{.width = 8, .height = 4, .color_type = 2};
  p.samples.assign(8 * 4 * 3, 0x40);
  for (std::size_t i = 0; i < p.samples.size(); i += 5) p.samples[i] = static_cast<std::uint8_t>(i);
  return testcodec::EncodePng(p);
}

Bytes gif(int frames) {
  std::vector<testcodec::GifFrame> f;
  for (int i = 0; i < frames; ++i) {
    testcodec::GifFrame frame{.width = 6, .height = 4};
    // Even frames use palette index 0 and odd frames index 1, so consecutive frames differ.
    frame.indices.assign(24, static_cast<std::uint8_t>(i % 2));
    f.push_back(frame);
  }
  return testcodec::EncodeGif(6, 4, {{0, 0, 0}, {255, 255, 255}}, f);
}

// `file` with the byte at `from_end` bytes before its end flipped.
Bytes flip(Bytes b, std::size_t from_end) {
  // from_end 1 is the last byte, which is IEND's CRC. IEND is always 12 bytes, so from_end 13 is
  // the last CRC byte of the chunk before it.
  b[b.size() - from_end] ^= 0x01;
  return b;
}

Bytes cut(Bytes b, std::size_t drop) {
  // Dropping 12 bytes from a PNG removes exactly IEND. Dropping 1 from a GIF removes its trailer
  // byte.
  b.resize(b.size() - drop);
  return b;
}

// The PNG with a chunk inserted before IEND.
Bytes withChunk(Bytes b, const Bytes& chunk) {
  // IEND fills the last 12 bytes (a zero length, its type and its CRC), so end - 12 is where it
  // starts.
  b.insert(b.end() - 12, chunk.begin(), chunk.end());
  return b;
}

Bytes withTail(Bytes b) {
  // Appends three bytes, which is the trailing count the cases expect.
  b.insert(b.end(), {1, 2, 3});
  return b;
}

TEST(IntactTest, RefusesDamagedFilesOfEachFormat) {
  const Bytes p = png();
  const Bytes g = gif(3);
  const Bytes j = fixture::Jpeg(16, 16, 1);
  Bytes badText = fixture::PngChunk("tEXt", {'a', 0, 'b'});
  badText.back() ^= 0xFF;  // an ancillary chunk's CRC does not guard the picture
  Bytes idatRunsOver = p;
  // A 0x7F high byte keeps the length under kMaxPngChunkLength, so the past-the-end test is what
  // rejects it.
  idatRunsOver[33] = 0x7F;  // IHDR is 25 bytes after the signature; IDAT's length high byte

  const struct {
    const char* name;
    const char* format;
    Bytes file;
    bool ok;
    bool animated = false;
    std::size_t trailing = 0;
  } cases[] = {
      {"PNG", "png", p, true},
      {"animated PNG", "png", fixture::AnimatedPng(4, 4, 3), true, true},
      {"PNG with a bad ancillary CRC", "png", withChunk(p, badText), true},
      {"PNG cut in half", "png", cut(p, p.size() / 2), false},
      {"PNG without IEND", "png", cut(p, 12), false},
      {"PNG with a chunk past the end", "png", idatRunsOver, false},
      {"PNG with a bad IEND CRC", "png", flip(p, 1), false},
      {"PNG with a bad IDAT CRC", "png", flip(p, 13), false},
      {"PNG signature only", "png", Bytes(p.begin(), p.begin() + 8), false},
      {"PNG with data after IEND", "png", withTail(p), true, false, 3},
      {"GIF", "gif", g, true},
      {"GIF with data after its trailer", "gif", withTail(g), true, false, 3},
      {"GIF without its trailer", "gif", cut(g, 1), false},
      {"GIF with a frame cut short", "gif", cut(g, 6), false},
      {"GIF header only", "gif", Bytes(g.begin(), g.begin() + 6), false},
      {"JPEG", "jpg", j, true},
      {"JPEG cut in half", "jpg", cut(j, j.size() / 2), false},
      {"unknown format passes", "bmp", {'B', 'M'}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [shape, err] = CheckIntact(c.format, c.file);
    if (c.ok) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(shape.animated_png, c.animated);
      EXPECT_EQ(shape.trailing, c.trailing);
    } else {
      EXPECT_TRUE(err.Is(ErrorKind::kInvalidData)) << err.text();
      EXPECT_NE(err.text().find("damaged"), std::string::npos) << err.text();
    }
  }
}

}  // namespace
}  // namespace core::img
