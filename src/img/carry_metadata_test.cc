// The metadata step without the encoders: results made in code stand in for
// the tools' output (a re-encode without metadata, a PNG with other colour
// chunks), so each mode's additions and removals show on their own.
#include "img/carry_metadata.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "img/exif_private.h"
#include "img/gif_meta.h"
#include "img/webp_meta.h"
#include "testing/img/compress_fixtures.h"
#include "testing/img/metadata_fixtures.h"
#include "testing/test_images.h"

namespace core::img {
namespace {

using fixtures::Carried;
using fixtures::ReadCarried;

bool Has(const std::string& bytes, const char* mark) {
  return bytes.find(mark) != std::string::npos;
}

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void Le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A simple WebP file with one image chunk.
std::string SimpleWebp(const std::string& type, const std::string& payload) {
  std::string body = "WEBP" + type;
  Le32(body, static_cast<std::uint32_t>(payload.size()));
  body += payload;
  if (payload.size() & 1) body += '\0';
  std::string f = "RIFF";
  Le32(f, static_cast<std::uint32_t>(body.size()));
  return f + body;
}

// Headers only: the writer reads nothing past them.
// VP8: frame tag, start code, 14-bit width 600 and height 300.
const std::string kVp8 = std::string("\x10\x02\x00\x9d\x01\x2a\x58\x02\x2c\x01", 10) + "data";
// VP8L: signature, width-1 = 599, height-1 = 299, alpha bit set.
std::string Vp8l() {
  const std::uint32_t bits = 599u | (299u << 14) | (1u << 28);
  std::string p = "\x2f";
  Le32(p, bits);
  return p + "xyz";
}

TEST(WebpMetaTest, MetadataMakesAnExtendedFileThatReadsBack) {
  struct Case {
    const char* name;
    std::string webp;
    std::uint8_t alpha_flag;
  };
  const Case cases[] = {
      {"lossy", SimpleWebp("VP8 ", kVp8), 0},
      {"lossless with alpha", SimpleWebp("VP8L", Vp8l()), 0x10},
  };
  const WebpMetadata meta{"odd-icc", "II*\0exif", "<xmp/>"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, err] = WebpWithMetadata(c.webp, meta);
    ASSERT_FALSE(err) << err.text();
    const Carried carried = ReadCarried(out);
    ASSERT_TRUE(carried.ok);
    EXPECT_EQ(carried.types,
              (std::vector<std::string>{"VP8X", "ICCP", c.webp.substr(12, 4), "EXIF", "XMP "}));
    EXPECT_EQ(carried.icc, meta.icc);
    EXPECT_EQ(carried.exif, meta.exif);
    EXPECT_EQ(carried.xmp, meta.xmp);
    // Flags: ICC, EXIF, XMP and the image's own alpha; canvas 600x300.
    EXPECT_EQ(static_cast<std::uint8_t>(out[20]), 0x20 | 0x08 | 0x04 | c.alpha_flag);
    EXPECT_EQ(out.substr(24, 6), std::string("\x57\x02\x00\x2b\x01\x00", 6));
    EXPECT_EQ(out.size(), 8 + (std::uint32_t(std::uint8_t(out[4])) | std::uint8_t(out[5]) << 8));

    // Writing again replaces the chunks instead of adding a second set.
    auto [again, err2] = WebpWithMetadata(out, {"icc2", "", ""});
    ASSERT_FALSE(err2);
    const Carried twice = ReadCarried(again);
    EXPECT_EQ(twice.types, carried.types);
    EXPECT_EQ(twice.icc, "icc2");
    EXPECT_EQ(twice.exif, meta.exif);
  }
}

TEST(WebpMetaTest, DamagedFilesAreRefused) {
  const std::string good = SimpleWebp("VP8 ", kVp8);
  std::string past_end = good;
  past_end[16] = '\x7f';  // the image chunk claims more than there is
  std::string riff_too_big = good;
  riff_too_big[4] = '\x7f';
  const std::string cases[] = {
      "",
      std::string("RIFF\0\0\0\0WEBP", 12),
      good.substr(0, 15),
      past_end,
      riff_too_big,
      SimpleWebp("VP8 ", "\x10\x02\x00nocode-here"),
      SimpleWebp("VP8L", "\x2e"),
      SimpleWebp("ALPH", "x"),
      std::string("RIFF\x04\0\0\0WAVE", 12),
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    EXPECT_TRUE(WebpWithMetadata(c, {"icc", "", ""}).err);
  }
  EXPECT_TRUE(ReadWebpMetadata(past_end).err);
}

TEST(ExifPrivateTest, KeepsOrientationAndCameraDropsPrivateTags) {
  const std::string exif = fixtures::MetadataExif(6);
  ASSERT_EQ(ExifOrientation(Bytes(exif)), 6);
  auto [safe, err] = PrivateExif(Bytes(exif));
  ASSERT_FALSE(err) << err.text();
  const std::string s(safe.begin(), safe.end());
  EXPECT_EQ(ExifOrientation(safe), 6);
  EXPECT_TRUE(Has(s, fixtures::kMakeMark));
  EXPECT_TRUE(Has(s, "2024:05:01 10:00:00"));  // the EXIF directory's date
  for (const char* gone :
       {fixtures::kGpsMark, fixtures::kSerialMark, fixtures::kArtistMark, fixtures::kThumbMark}) {
    EXPECT_FALSE(Has(s, gone)) << gone;
  }
  // Its own output is a readable block that rebuilds to itself.
  auto [again, err2] = PrivateExif(safe);
  ASSERT_FALSE(err2);
  EXPECT_EQ(again, safe);

  for (const std::string& bad :
       {std::string(""), std::string("II*\0", 4), std::string("XX*\0\x08\0\0\0", 8),
        std::string("II*\0\xff\0\0\0\0\0", 10)}) {
    EXPECT_TRUE(PrivateExif(Bytes(bad)).err);
    EXPECT_EQ(ExifOrientation(Bytes(bad)), 0);
  }
}

// What each mode leaves in a JPEG result that the encoder wrote without any
// metadata, and in a WebP result.
TEST(CarryMetadataTest, ModesOnAJpegAndAWebpResult) {
  const fixtures::MetadataPhoto photo = fixtures::MakeMetadataPhoto(64, 32);
  const std::string bare =
      fixtures::EncodeJpeg(testimg::SyntheticPhoto(64, 32, 3).pixels, 64, 32, 80);
  struct Case {
    MetadataMode mode;
    std::vector<const char*> kept;
    std::vector<const char*> dropped;
  };
  const Case cases[] = {
      {MetadataMode::kDefault,
       {fixtures::kMakeMark, fixtures::kGpsMark, fixtures::kSerialMark},
       {fixtures::kThumbMark, fixtures::kRatingMark, fixtures::kCommentMark}},
      {MetadataMode::kAll,
       {fixtures::kMakeMark, fixtures::kGpsMark, fixtures::kSerialMark, fixtures::kThumbMark,
        fixtures::kRatingMark, fixtures::kKeywordMark},
       {}},
      {MetadataMode::kPrivate,
       {fixtures::kMakeMark},
       {fixtures::kGpsMark, fixtures::kSerialMark, fixtures::kArtistMark, fixtures::kThumbMark,
        fixtures::kRatingMark, fixtures::kCommentMark, fixtures::kIptcMark}},
  };
  for (const std::string& result : {bare, SimpleWebp("VP8 ", kVp8)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.mode));
      auto [out, err] = CarryMetadata(photo.jpeg, result, c.mode);
      ASSERT_FALSE(err) << err.text();
      const Carried carried = ReadCarried(out);
      ASSERT_TRUE(carried.ok);
      EXPECT_EQ(ExifOrientation(Bytes(carried.exif)), 6);
      EXPECT_EQ(carried.icc, photo.icc);
      for (const char* mark : c.kept) EXPECT_TRUE(Has(out, mark)) << mark;
      for (const char* mark : c.dropped) EXPECT_FALSE(Has(out, mark)) << mark;
    }
  }
  // COM and IPTC travel with "all" into a JPEG (WebP has no place for them).
  auto [all, err] = CarryMetadata(photo.jpeg, bare, MetadataMode::kAll);
  ASSERT_FALSE(err);
  EXPECT_TRUE(Has(all, fixtures::kCommentMark));
  EXPECT_TRUE(Has(all, fixtures::kIptcMark));
  // The decoder still reads the picture.
  EXPECT_TRUE(fixtures::Decode(all).ok);
}

TEST(CarryMetadataTest, ResultsThatWouldLookDifferentAreRefused) {
  const fixtures::MetadataPhoto photo = fixtures::MakeMetadataPhoto(16, 8);
  // An optimiser that traded the profile for sRGB: the profile cannot be put back.
  const std::string srgb = fixtures::PngWithChunk("sRGB");
  auto [out, err] = CarryMetadata(photo.png, srgb, MetadataMode::kDefault);
  EXPECT_TRUE(err);
  EXPECT_NE(err.text().find("ICC"), std::string::npos) << err.text();

  // A result whose own EXIF says another orientation.
  const std::string other = fixtures::MakeMetadataPhoto(16, 8).jpeg;
  std::string flipped = other;
  const std::string exif6 = fixtures::MetadataExif(6);
  flipped.replace(flipped.find(exif6), exif6.size(), fixtures::MetadataExif(3));
  auto [out2, err2] = CarryMetadata(photo.jpeg, flipped, MetadataMode::kDefault);
  EXPECT_TRUE(err2);
  EXPECT_NE(err2.text().find("orientation"), std::string::npos) << err2.text();

  // A damaged WebP result is an error, not a success without metadata.
  EXPECT_TRUE(
      CarryMetadata(photo.jpeg, std::string("RIFF\x20\0\0\0WEBPVP8 ", 16), MetadataMode::kDefault)
          .err);
}

TEST(CarryMetadataTest, DamagedMetadataInTheOriginal) {
  // An iCCP chunk whose profile cannot be inflated is no profile: nothing to keep.
  const std::string broken_icc = fixtures::PngWithChunk("iCCP").replace(
      33 + 8 + 5, 8, std::string("\x78\x9c\xff\xff\xff\xff\xff\xff", 8));
  auto [out, err] = CarryMetadata(broken_icc, broken_icc, MetadataMode::kAll);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(out, broken_icc);

  // An original cut inside a chunk: its metadata cannot be known, so no result.
  const std::string png = fixtures::MakeMetadataPhoto(16, 8).png;
  auto [cut, cut_err] = CarryMetadata(png.substr(0, 60), png, MetadataMode::kDefault);
  ASSERT_TRUE(cut_err);
  EXPECT_NE(cut_err.text().find("cannot be carried over"), std::string::npos) << cut_err.text();
}

TEST(CarryMetadataTest, ModeNamesAndFormatsWithoutMetadata) {
  EXPECT_EQ(ParseMetadataMode("").value, MetadataMode::kDefault);
  EXPECT_EQ(ParseMetadataMode("default").value, MetadataMode::kDefault);
  EXPECT_EQ(ParseMetadataMode("all").value, MetadataMode::kAll);
  EXPECT_EQ(ParseMetadataMode("private").value, MetadataMode::kPrivate);
  auto [mode, err] = ParseMetadataMode("none");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "metadata must be default, all or private, not \"none\"");

  // GIF results and unknown bytes pass through unchanged.
  const std::string gif("GIF89a\x01\0\x01\0\0\0\0;", 14);
  for (MetadataMode m : {MetadataMode::kDefault, MetadataMode::kAll, MetadataMode::kPrivate}) {
    EXPECT_EQ(CarryMetadata(gif, gif, m).value, gif);
  }
}

// A 1x1 GIF with a global colour table and the blocks in `middle` before its image.
std::string Gif(const std::string& middle) {
  return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19) + middle +
         std::string("\x2c\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0\x3b", 16);
}

TEST(GifMetaTest, PrivateModeRemovesCommentsAndXmpOnly) {
  const std::string comment = std::string(
      "\x21\xfe\x0c"
      "COMMENT-MARK\0",
      16);
  const std::string xmp = std::string("\x21\xff\x0bXMP DataXMP\x04<x/>\0", 20);
  const std::string loop = std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\0\0\0", 19);
  const std::string icc = std::string("\x21\xff\x0bICCRGBG1012\x03icc\0", 19);
  const std::string control = std::string("\x21\xf9\x04\0\x0a\0\0\0", 8);
  const std::string gif = Gif(loop + comment + icc + xmp + control);
  const std::string kept = Gif(loop + icc + control);

  struct Case {
    MetadataMode mode;
    std::string want;
  };
  for (const Case& c : {Case{MetadataMode::kDefault, gif}, Case{MetadataMode::kAll, gif},
                        Case{MetadataMode::kPrivate, kept}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto [out, err] = CarryMetadata(gif, gif, c.mode);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(out, c.want);
  }
  EXPECT_TRUE(fixtures::Decode(kept).ok);

  // Damaged files: cut inside a block, cut before the trailer, an unknown block.
  const std::string cases[] = {gif.substr(0, 30), gif.substr(0, gif.size() - 1),
                               Gif(std::string("\x99", 1)), gif.substr(0, 10)};
  for (const std::string& bad : cases) {
    EXPECT_TRUE(GifWithoutPrivateBlocks(bad).err) << testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace core::img
