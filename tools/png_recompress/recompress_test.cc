/*
 * Tests Recompress across every PNG colour type and bit depth, both chunk policies and several
 * efforts, judging each result by the pixels libspng decodes from it as 16-bit RGBA. Picture fills
 * PngParams with synthetic samples for EncodePng. RawPng assembles a file from a header and a
 * given zlib stream, which lets tests build headers EncodePng would not write. WithChunks splices
 * extra chunks around the image, and ChunkTypes lists the chunk order of a result. Other tests
 * check that each filter strategy round-trips through UnfilterPass, which chunks each policy
 * keeps, the colour reductions, skipped inputs, and the errors that damaged files must give.
 */
#include "tools/png_recompress/recompress.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <spng.h>

#include <random>
#include <string>
#include <vector>

#include "testing/test_codecs.h"
#include "tools/png_recompress/filters.h"
#include "tools/png_recompress/png_file.h"

namespace core::pngre {
namespace {

using Bytes = std::vector<std::uint8_t>;
using img::testcodec::EncodePng;
using img::testcodec::PngParams;

// What any decoder shows: every pixel as 16-bit RGBA, transparency applied.
// Empty when libspng cannot decode the file.
std::vector<std::uint8_t> DecodeRgba16(const Bytes& png) {
  // The context is freed after the if, so it is released on every path. A failed buffer set or
  // size query leaves out empty, and a failed decode clears it. SPNG_DECODE_TRNS turns tRNS into
  // alpha, so a colour key and the palette entry it becomes compare equal.
  spng_ctx* ctx = spng_ctx_new(0);
  std::vector<std::uint8_t> out;
  std::size_t size = 0;
  if (spng_set_png_buffer(ctx, png.data(), png.size()) == 0 &&
      spng_decoded_image_size(ctx, SPNG_FMT_RGBA16, &size) == 0) {
    out.resize(size);
    if (spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS) != 0)
      out.clear();
  }
  spng_ctx_free(ctx);
  return out;
}

// A picture with smooth areas, edges and noise in any PNG shape.
PngParams Picture(int width, int height, int colour, int depth, bool interlaced, int colours = 0) {
  // Seeding from width, colour and depth makes each shape and size give the same bytes on every
  // run.
  PngParams p;
  p.width = width;
  p.height = height;
  p.color_type = colour;
  p.bit_depth = depth;
  p.interlaced = interlaced;
  // Colour types 2, 4 and 6 have 3, 2 and 4 channels; grey (0) and palette (3) have one.
  const int channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
  const int bits = channels * depth;
  // Rows round up to whole bytes: 37 pixels of 2-bit grey are 74 bits, and (74 + 7) / 8 gives 10
  // bytes.
  const std::size_t row = (static_cast<std::size_t>(width) * bits + 7) / 8;
  p.samples.assign(row * static_cast<std::size_t>(height), 0);
  std::mt19937 rng(static_cast<unsigned>(width * 31 + colour * 7 + depth));
  // For 16-bit samples only the high byte follows the pattern, so max stays 255.
  const int max = (1 << std::min(depth, 8)) - 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        int v = (x * 3 + y * 2 + c * 50) % (max + 1);
        // With colours levels, each channel steps through colours evenly spaced values: 4 levels
        // of 255 / 3 = 85 give 0, 85, 170 and 255.
        if (colours > 0) v = ((x / 5 + y / 7 + c) % colours) * (max / std::max(1, colours - 1));
        if (colours == 0 && x > width / 2) v = static_cast<int>(rng() % (max + 1));
        // Palette indices are capped below the 200 palette entries built further down, and below
        // 2^depth.
        if (colour == 3) v = (x / 3 + y) % std::min(max + 1, 200);
        const std::size_t bit = static_cast<std::size_t>(x * channels + c) * depth;
        std::uint8_t* b = &p.samples[static_cast<std::size_t>(y) * row + bit / 8];
        if (depth == 16) {
          b[0] = static_cast<std::uint8_t>(v);
          b[1] = static_cast<std::uint8_t>(rng());
        } else if (depth == 8) {
          *b = static_cast<std::uint8_t>(v);
        } else {
          *b |= static_cast<std::uint8_t>(v << (8 - depth - bit % 8));
        }
      }
    }
  }
  if (colour == 3) {
    // The palette has min(max, 199) + 1 entries: 2 at depth 1 and 200 at depth 8.
    for (int i = 0; i <= std::min(max, 199); ++i) {
      p.palette.push_back({static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(255 - i),
                           static_cast<std::uint8_t>(i * 7)});
    }
    p.palette_alpha = {0, 100, 200};
    // The three alpha entries are trimmed so tRNS is never longer than PLTE; at depth 1 only two
    // are kept.
    p.palette_alpha.resize(std::min(p.palette_alpha.size(), p.palette.size()));
  }
  return p;
}

// png with extra chunks put right after IHDR and right before IEND.
Bytes WithChunks(const Bytes& png, const std::vector<std::pair<std::string, std::string>>& before,
                 const std::vector<std::pair<std::string, std::string>>& after) {
  // The signature is 8 bytes and the IHDR chunk is 25: length, type, 13 data bytes and CRC.
  const std::size_t ihdr_end = 8 + 25;
  Bytes out(png.begin(), png.begin() + ihdr_end);
  auto add = [&](const std::pair<std::string, std::string>& c) {
    AppendChunk(out, c.first,
                {reinterpret_cast<const std::uint8_t*>(c.second.data()), c.second.size()});
  };
  for (const auto& c : before) add(c);
  // The last 12 bytes are taken as an empty IEND chunk (length, type, CRC), so the after chunks
  // land just in front of it.
  out.insert(out.end(), png.begin() + ihdr_end, png.end() - 12);
  for (const auto& c : after) add(c);
  out.insert(out.end(), png.end() - 12, png.end());
  return out;
}

// Walks chunks from after the signature by their big-endian lengths. It stops once fewer than 12
// bytes remain and checks no CRC.
std::vector<std::string> ChunkTypes(const Bytes& png) {
  std::vector<std::string> types;
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    const std::uint32_t len = (std::uint32_t{png[pos]} << 24) |
                              (std::uint32_t{png[pos + 1]} << 16) |
                              (std::uint32_t{png[pos + 2]} << 8) | png[pos + 3];
    types.emplace_back(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    pos += 12 + len;
  }
  return types;
}

// The buffer is sized by libdeflate's bound and then shrunk to the bytes written. The zlib wrapper
// makes the result fit for an IDAT chunk as it is.
Bytes ZlibOf(const Bytes& data) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  Bytes out(libdeflate_zlib_compress_bound(c, data.size()));
  out.resize(libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// A PNG from a header and already filtered image data, chunk by chunk.
Bytes RawPng(std::uint32_t w, std::uint32_t h, int depth, int colour, const Bytes& idat,
             int interlace = 0) {
  // The compression and filter method bytes are 0 and the interlace byte is given. The whole
  // stream goes into one IDAT chunk.
  Bytes out(std::begin(kSignature), std::end(kSignature));
  const std::uint8_t ihdr[13] = {static_cast<std::uint8_t>(w >> 24),
                                 static_cast<std::uint8_t>(w >> 16),
                                 static_cast<std::uint8_t>(w >> 8),
                                 static_cast<std::uint8_t>(w),
                                 static_cast<std::uint8_t>(h >> 24),
                                 static_cast<std::uint8_t>(h >> 16),
                                 static_cast<std::uint8_t>(h >> 8),
                                 static_cast<std::uint8_t>(h),
                                 static_cast<std::uint8_t>(depth),
                                 static_cast<std::uint8_t>(colour),
                                 0,
                                 0,
                                 static_cast<std::uint8_t>(interlace)};
  AppendChunk(out, "IHDR", ihdr);
  AppendChunk(out, "IDAT", idat);
  AppendChunk(out, "IEND", {});
  return out;
}

// colour is the PNG colour type and depth the bit depth, as Picture takes them.
struct Shape {
  const char* name;
  int colour, depth;
  bool interlaced;
  int colours;  // > 0: a picture of that many colours per channel step
};

// Covers every depth each colour type allows. It adds few-colour pictures that kImageOnly can turn
// into palettes, and interlaced ones of several pixel sizes.
const Shape kShapes[] = {
    {"grey1", 0, 1, false, 0},
    {"grey2", 0, 2, false, 0},
    {"grey4", 0, 4, false, 0},
    {"grey8", 0, 8, false, 0},
    {"grey16", 0, 16, false, 0},
    {"rgb8", 2, 8, false, 0},
    {"rgb16", 2, 16, false, 0},
    {"palette1", 3, 1, false, 0},
    {"palette2", 3, 2, false, 0},
    {"palette4", 3, 4, false, 0},
    {"palette8", 3, 8, false, 0},
    {"grey_alpha8", 4, 8, false, 0},
    {"grey_alpha16", 4, 16, false, 0},
    {"rgba8", 6, 8, false, 0},
    {"rgba16", 6, 16, false, 0},
    {"rgb8_few", 2, 8, false, 4},
    {"rgba8_few", 6, 8, false, 3},
    {"rgb8_interlaced", 2, 8, true, 0},
    {"grey2_interlaced", 0, 2, true, 0},
    {"palette8_interlaced", 3, 8, true, 0},
    {"rgba16_interlaced", 6, 16, true, 0},
};

// Every shape, odd sizes (partial bytes, short interlace passes), both policies:
// the pixels come back exactly; advdef also keeps the header as it was.
TEST(RecompressTest, PixelsSurviveEveryShapeAndPolicy) {
  for (const Shape& s : kShapes) {
    // At 1x1 only the first Adam7 pass has pixels, and 3x9 leaves some passes empty too. 37x23
    // ends rows in partial bytes at depths below 8.
    for (auto [w, h] : {std::pair{37, 23}, std::pair{1, 1}, std::pair{3, 9}}) {
      const Bytes in = EncodePng(Picture(w, h, s.colour, s.depth, s.interlaced, s.colours));
      ASSERT_FALSE(in.empty()) << s.name;
      const std::vector<std::uint8_t> pixels = DecodeRgba16(in);
      ASSERT_FALSE(pixels.empty()) << s.name;
      for (ChunkPolicy policy : {ChunkPolicy::kKeepAll, ChunkPolicy::kImageOnly}) {
        for (int effort : {1, 3}) {
          auto [out, err] = Recompress(in, {.chunks = policy, .effort = effort});
          ASSERT_FALSE(err) << s.name << ": " << err.text();
          ASSERT_TRUE(out.skipped.empty()) << s.name;
          EXPECT_EQ(DecodeRgba16(out.png), pixels)
              << s.name << " " << w << "x" << h << " " << out.how;
          EXPECT_FALSE(ParsePng(out.png).err) << s.name;  // every CRC right, one IDAT run
          if (policy == ChunkPolicy::kKeepAll) {
            // Bytes 8 to 33 are the whole IHDR chunk, CRC included, so kKeepAll may not change the
            // header at all.
            EXPECT_TRUE(std::equal(in.begin() + 8, in.begin() + 33, out.png.begin() + 8)) << s.name;
          }
        }
      }
    }
  }
}

// A few hundred KiB take the ranked path (sampled bands, final level on the best).
TEST(RecompressTest, LargeImagesTakeTheRankedPathLosslessly) {
  for (const Shape& s :
       {Shape{"rgb8", 2, 8, false, 0}, Shape{"rgba16_interlaced", 6, 16, true, 0}}) {
    // Unfiltered, 600x250 is 450,000 bytes as 8-bit RGB and 1,200,000 bytes as 16-bit RGBA.
    const Bytes in = EncodePng(Picture(600, 250, s.colour, s.depth, s.interlaced));
    auto [out, err] = Recompress(in, {.chunks = ChunkPolicy::kImageOnly});
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(DecodeRgba16(out.png), DecodeRgba16(in)) << s.name;
    // The default effort must also beat EncodePng's own file on these pictures.
    EXPECT_LT(out.png.size(), in.size()) << s.name;
  }
}

// zopfli, when asked for, finishes the kept candidate at the strongest effort
// only; the route's effort, the faster ones and a size estimate on a sample keep
// libdeflate's stream. The pixels come back exactly either way.
TEST(RecompressTest, ZopfliFinishesAtTheStrongestEffortOnly) {
  // A diagram: flat boxes of a few colours, as a palette image.
  PngParams boxes = Picture(240, 160, 3, 8, false);
  // 8x8-pixel boxes on a 30x20 grid cover all 240x160 pixels. Each box takes one of the first 12
  // palette indices, chosen from a fixed seed.
  std::mt19937 rng(3);
  std::vector<std::uint8_t> box_colour(30 * 20);
  for (std::uint8_t& c : box_colour) c = static_cast<std::uint8_t>(rng() % 12);
  for (int y = 0; y < 160; ++y) {
    // An 8-bit palette image has one byte per pixel, so y * 240 + x addresses the pixel.
    for (int x = 0; x < 240; ++x) boxes.samples[y * 240 + x] = box_colour[(y / 8) * 30 + x / 8];
  }
  // The same boxes in RGB.
  PngParams rgb_boxes = Picture(240, 160, 2, 8, false);
  for (std::size_t i = 0; i < boxes.samples.size(); ++i) {
    // Each index is replaced by its palette colour. The palette's alpha entries do not carry over,
    // and each case is compared only with its own input.
    for (int c = 0; c < 3; ++c) rgb_boxes.samples[i * 3 + c] = boxes.palette[boxes.samples[i]][c];
  }
  struct Case {
    const char* name;
    const PngParams& picture;
    Options options;
    bool zopfli;
  };
  const Case cases[] = {
      {"boxes, effort 4",
       boxes,
       {.chunks = ChunkPolicy::kImageOnly, .effort = 4, .zopfli = true},
       true},
      {"RGB boxes, advdef, effort 4",
       rgb_boxes,
       {.chunks = ChunkPolicy::kKeepAll, .effort = 4, .zopfli = true},
       true},
      {"boxes, default effort", boxes, {.chunks = ChunkPolicy::kImageOnly, .zopfli = true}, false},
      {"boxes, effort 4, zopfli off",
       boxes,
       {.chunks = ChunkPolicy::kImageOnly, .effort = 4},
       false},
      {"boxes, effort 4, sample",
       boxes,
       {.chunks = ChunkPolicy::kImageOnly, .effort = 4, .sample_band_rows = 2, .zopfli = true},
       false},
  };
  for (const Case& c : cases) {
    const Bytes in = EncodePng(c.picture);
    auto [out, err] = Recompress(in, c.options);
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    // how names zopfli exactly when zopfli ran. Only effort 4 with zopfli on and no sample expects
    // it.
    EXPECT_EQ(out.how.find("zopfli") != std::string::npos, c.zopfli) << c.name << ": " << out.how;
    // A sample is not a picture, so its pixels and structure are not checked.
    if (c.options.sample_band_rows == 0) {
      EXPECT_EQ(DecodeRgba16(out.png), DecodeRgba16(in)) << c.name;
      EXPECT_FALSE(ParsePng(out.png).err) << c.name;
    }
  }
}

TEST(RecompressTest, EveryStrategyUnfiltersToTheSameRows) {
  // Grey, grey+alpha, RGB and RGBA at 8 bits, and RGB and RGBA at 16 bits, give the strides
  // listed.
  std::mt19937 rng(7);
  // (colour type, depth) giving filter strides of 1, 2, 3, 4, 6 and 8 bytes.
  for (auto [colour, depth] : {std::pair{0, 8}, std::pair{4, 8}, std::pair{2, 8}, std::pair{6, 8},
                               std::pair{2, 16}, std::pair{6, 16}}) {
    Raster r;
    r.header = {.width = 29,
                .height = 11,
                .depth = static_cast<std::uint8_t>(depth),
                .colour = static_cast<std::uint8_t>(colour)};
    const int stride = r.header.FilterStride();
    r.passes = PassesOf(r.header);
    const std::size_t rb = r.header.RowBytes(r.header.width);
    for (std::size_t i = 0; i < rb * r.header.height; ++i)
      r.rows.push_back(static_cast<std::uint8_t>(rng() % 7 + i / 5));
    for (Strategy st :
         {Strategy::kNone, Strategy::kSub, Strategy::kUp, Strategy::kAverage, Strategy::kPaeth,
          Strategy::kMinSum, Strategy::kEntropy, Strategy::kBrute}) {
      const Bytes filtered = FilterRaster(r, st);
      Bytes back(r.rows.size());
      // Unfiltering returns a falsy error on success. The rows must then match the originals byte
      // for byte under every stride and strategy.
      ASSERT_FALSE(UnfilterPass(filtered, rb, r.header.height, stride, back.data()))
          << StrategyName(st);
      EXPECT_EQ(back, r.rows) << StrategyName(st) << " stride " << stride;
    }
  }
}

TEST(RecompressTest, ChunksKeptOrDroppedByPolicy) {
  PngParams p = Picture(40, 30, 3, 8, false);
  const Bytes plain = EncodePng(p);
  // The same image data split over three IDAT chunks.
  Bytes split(plain.begin(), plain.begin() + 8);
  // Every chunk is copied with AppendChunk. Only IDAT is split, into len / 3, len / 3 and the
  // rest: 100 bytes become 33, 33 and 34.
  for (std::size_t pos = 8; pos < plain.size();) {
    const std::uint32_t len = (std::uint32_t{plain[pos]} << 24) |
                              (std::uint32_t{plain[pos + 1]} << 16) |
                              (std::uint32_t{plain[pos + 2]} << 8) | plain[pos + 3];
    const std::string type(reinterpret_cast<const char*>(&plain[pos + 4]), 4);
    const std::span<const std::uint8_t> data(&plain[pos + 8], len);
    if (type == "IDAT") {
      AppendChunk(split, "IDAT", data.first(len / 3));
      AppendChunk(split, "IDAT", data.subspan(len / 3, len / 3));
      AppendChunk(split, "IDAT", data.subspan(2 * (len / 3)));
    } else {
      AppendChunk(split, type, data);
    }
    pos += 12 + len;
  }
  // The ancillary chunks go between IHDR and PLTE and just before IEND. The lower-case first
  // letter of zzZz marks it ancillary and private.
  const Bytes in = WithChunks(split,
                              {{"gAMA", std::string("\0\0\xB1\x8F", 4)},
                               {"tEXt", "Title\0x"},
                               {"pHYs", std::string(9, '\1')}},
                              {{"tIME", std::string(7, '\2')}, {"zzZz", "private"}});
  const std::vector<std::string> in_types = ChunkTypes(in);
  ASSERT_EQ(std::count(in_types.begin(), in_types.end(), "IDAT"), 3);

  auto [all, err] = Recompress(in, {.chunks = ChunkPolicy::kKeepAll});
  ASSERT_FALSE(err) << err.text();
  // kKeepAll keeps every chunk in its place and merges the three IDAT chunks into one.
  EXPECT_EQ(ChunkTypes(all.png),
            (std::vector<std::string>{"IHDR", "gAMA", "tEXt", "pHYs", "PLTE", "tRNS", "IDAT",
                                      "tIME", "zzZz", "IEND"}));
  auto [image, err2] = Recompress(in, {.chunks = ChunkPolicy::kImageOnly});
  ASSERT_FALSE(err2) << err2.text();
  // kImageOnly keeps only the chunks that make the picture, in their standard order.
  EXPECT_EQ(ChunkTypes(image.png),
            (std::vector<std::string>{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}));
  EXPECT_EQ(DecodeRgba16(all.png), DecodeRgba16(in));
  EXPECT_EQ(DecodeRgba16(image.png), DecodeRgba16(in));
}

TEST(RecompressTest, ColourReductionsUnderImageOnly) {
  struct Case {
    const char* name;
    PngParams params;
    int colour;  // expected colour type after kImageOnly
  } cases[] = {
      {"rgb of few colours becomes a palette", Picture(50, 40, 2, 8, false, 4), 3},
      {"rgba of few colours becomes a palette with alpha", Picture(50, 40, 6, 8, false, 3), 3},
      {"opaque rgba loses its alpha",
       [] {
         PngParams p = Picture(50, 40, 6, 8, false);
         // Setting every fourth byte from index 3 makes each alpha 255, so dropping alpha loses
         // nothing.
         for (std::size_t i = 3; i < p.samples.size(); i += 4) p.samples[i] = 255;
         return p;
       }(),
       2},
      {"many colours with alpha stay rgba", Picture(50, 40, 6, 8, false), 6},
  };
  for (const Case& c : cases) {
    const Bytes in = EncodePng(c.params);
    auto [out, err] = Recompress(in, {.chunks = ChunkPolicy::kImageOnly});
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    // Byte 25 is the colour type: 8 signature bytes, the length and type of IHDR, then 8 bytes of
    // width and height and one of depth.
    EXPECT_EQ(out.png[25], c.colour)
        << c.name << " (" << out.how << ", " << out.png.size() << " bytes)";
    EXPECT_EQ(DecodeRgba16(out.png), DecodeRgba16(in)) << c.name;
    auto [kept, err2] = Recompress(in, {.chunks = ChunkPolicy::kKeepAll});
    ASSERT_FALSE(err2);
    // Under kKeepAll the colour type always stays as written.
    EXPECT_EQ(kept.png[25], c.params.color_type) << c.name;
  }
  // An RGB colour key becomes the palette's transparent entry.
  PngParams keyed = Picture(120, 80, 2, 8, false, 3);
  keyed.has_trns_color = true;
  // Keying the first pixel's colour makes one of the 3 colours transparent. The palette must then
  // carry it as a transparent entry.
  keyed.trns_color = {keyed.samples[0], keyed.samples[1], keyed.samples[2]};
  const Bytes in = EncodePng(keyed);
  auto [out, err] = Recompress(in, {.chunks = ChunkPolicy::kImageOnly});
  ASSERT_FALSE(err);
  EXPECT_EQ(out.png[25], 3) << out.how;
  EXPECT_EQ(DecodeRgba16(out.png), DecodeRgba16(in));
}

TEST(RecompressTest, SkipsWhatImageOnlyCannotKeep) {
  const Bytes png = EncodePng(Picture(20, 10, 2, 8, false));
  // An upper-case first letter makes ABCD a critical chunk, and one kImageOnly does not know.
  const Bytes critical = WithChunks(png, {{"ABCD", "x"}}, {});
  auto [skip, err] = Recompress(critical, {.chunks = ChunkPolicy::kImageOnly});
  ASSERT_FALSE(err);
  EXPECT_NE(skip.skipped.find("ABCD"), std::string::npos);
  // acTL marks an animated PNG, which kImageOnly leaves as it is.
  const Bytes animated = WithChunks(png, {{"acTL", std::string(8, '\0')}}, {});
  auto [anim, err2] = Recompress(animated, {.chunks = ChunkPolicy::kImageOnly});
  ASSERT_FALSE(err2);
  // Both are skipped without an error, with a reason given.
  EXPECT_FALSE(anim.skipped.empty());
  // advdef keeps such chunks as they are and recompresses all the same.
  auto [kept, err3] = Recompress(critical, {.chunks = ChunkPolicy::kKeepAll});
  ASSERT_FALSE(err3);
  EXPECT_TRUE(kept.skipped.empty());
  // Index 1 is right after IHDR, where WithChunks put it.
  EXPECT_EQ(ChunkTypes(kept.png)[1], "ABCD");
}

TEST(RecompressTest, DamagedInputIsAnError) {
  const Bytes good = EncodePng(Picture(20, 10, 2, 8, false));
  // 20 RGB pixels are 60 bytes, plus one filter byte, giving 61 per row.
  const Bytes rows(10 * 61, 0);  // 20 x 10 RGB, filter bytes included
  Bytes bad_filter = rows;
  // Byte 61 is the filter type of the second row, and 5 is above the highest type, 4.
  bad_filter[61] = 5;
  Bytes zlib = ZlibOf(rows);
  Bytes broken_stream = zlib;
  // Byte 2 is the first after the two-byte zlib header, so the deflate data itself is damaged.
  broken_stream[2] ^= 0xFF;
  // Flipping the lowest bit of one byte keeps the size and breaks one field.
  auto flip = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  struct Case {
    const char* name;
    Bytes png;
  } cases[] = {
      {"empty", {}},
      {"not a PNG", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}},
      {"truncated", Bytes(good.begin(), good.end() - 20)},
      {"no IEND", Bytes(good.begin(), good.end() - 12)},
      {"bad CRC", flip(good.size() - 17)},
      {"bad chunk length", flip(8 + 25)},
      {"IDAT too short", RawPng(20, 10, 8, 2, ZlibOf(Bytes(rows.begin(), rows.end() - 61)))},
      {"IDAT too long", RawPng(20, 9, 8, 2, zlib)},
      {"damaged zlib stream", RawPng(20, 10, 8, 2, broken_stream)},
      {"unknown filter type", RawPng(20, 10, 8, 2, ZlibOf(bad_filter))},
      {"huge image from a tiny file", RawPng(1 << 20, 1 << 20, 8, 6, zlib)},
      {"bad bit depth", RawPng(20, 10, 4, 2, zlib)},
      {"zero width", RawPng(0, 10, 8, 2, zlib)},
      {"palette without PLTE", RawPng(20, 10, 8, 3, ZlibOf(Bytes(10 * 21, 0)))},
      {"unknown interlace method", RawPng(20, 10, 8, 2, zlib, 2)},
  };
  // The base of the damaged ones is sound.
  ASSERT_FALSE(ParsePng(RawPng(20, 10, 8, 2, zlib)).err)
      << ParsePng(RawPng(20, 10, 8, 2, zlib)).err.text();
  // Every case must give an error and no bytes under both policies.
  for (const Case& c : cases) {
    for (ChunkPolicy policy : {ChunkPolicy::kKeepAll, ChunkPolicy::kImageOnly}) {
      auto [out, err] = Recompress(c.png, {.chunks = policy});
      EXPECT_TRUE(err) << c.name;
      EXPECT_TRUE(out.png.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace core::pngre
