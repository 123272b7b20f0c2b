/*
 * Tests Decode and the Exif accessors on byte streams built with the TIFF fixture. A camera-like
 * block is read in both byte orders and in all three wrappings: JPEG, bare TIFF and raw "Exif"
 * block. Other tests pin exact error texts for streams Decode refuses, the APP1 scan rules, parser
 * failures that still return an Exif, replacement of tags by name, thumbnail range checks and how
 * much of a JPEG the reader consumes. Each test builds bytes, decodes them through DecodeBytes or
 * a reader and compares the tags or thumbnail found.
 */
#include "exif/exif.h"

#include <gtest/gtest.h>

#include "testing/tiff/tiff_fixture.h"

namespace core::exif {
namespace {

using core::testing::B;
using core::testing::Bytes;
using core::testing::Cat;
using core::testing::Entry;
using core::testing::ExifSegment;
using core::testing::Segment;
using core::testing::SOI;
using core::testing::TiffBlock;
using tiff::ByteOrder;
using tiff::DTAscii;
using tiff::DTLong;
using tiff::DTRational;
using tiff::DTShort;
using tiff::DTSLong;

// The thumbnail starts at offset 400, behind every directory, and is 6,000 bytes long. That makes
// the block at least 6,400 bytes, more than the 4,096-byte scan buffer, so a JPEG decode must read
// the whole APP1 section to return it.
constexpr std::uint32_t kThumbAt = 400;
constexpr std::uint32_t kThumbSize = 6000;

Bytes Thumbnail() {
  Bytes t(kThumbSize);
  // The i * 7 + 3 pattern is truncated to a byte (i = 37 gives 262, stored as 6), so the content
  // is not constant and a shifted or shortened copy compares unequal.
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return t;
}

// A camera-like block: IFD0 -> EXIF (-> interoperability), GPS; IFD1 names a
// 6,000-byte thumbnail at the end.
TiffBlock CameraBlock(ByteOrder o, std::uint32_t gps_at = 300) {
  // Layout: IFD0 at 8; Make's text at 200; EXIF sub-IFD at 208; interoperability at 252;
  // ExposureTime's rational at 272; GPS at 300; IFD1 at 340; thumbnail at 400. The gaps leave room
  // for each directory: 2 + 12 per entry + 4.
  TiffBlock t(o, 8);
  // IFD0's next-IFD offset is 340, which makes the directory there IFD1. Make has 6 ASCII bytes,
  // more than an entry's 4-byte value field holds, so its value 200 is an offset.
  t.Dir(8,
        {{0x10F, DTAscii, 6, 200},
         {0x112, DTShort, 1, 6},
         {0xBEEF, DTShort, 1, 1},  // no name: dropped
         {0x8769, DTLong, 1, 208},
         {0x8825, DTLong, 1, gps_at}},
        340);
  // The 6 bytes include the closing NUL, matching Make's count of 6.
  t.PutBytes(200, B(std::string_view("Canon\0", 6)));
  // ExposureTime is a rational, 8 bytes, so it lives at 272. ISOSpeedRatings' 100 is stored
  // inline. 0xA005 points to the interoperability directory at 252.
  t.Dir(208, {{0x829A, DTRational, 1, 272}, {0x8827, DTShort, 1, 100}, {0xA005, DTLong, 1, 252}},
        0);
  // A 4-byte ASCII value fits inline, so the text is written into the entry's value field. That
  // field starts at 252 + 2 (entry count) + 8 (tag, type and count).
  t.Dir(252, {{0x1, DTAscii, 4, 0}}, 0);
  t.PutBytes(252 + 2 + 8, B(std::string_view("R98\0", 4)));
  // The rational 1/250 is written as numerator and denominator, two 32-bit words.
  t.Put32(272, 1), t.Put32(276, 250);
  // GPS directory: GPSLatitudeRef "N" with count 2, also inline at 300 + 2 + 8.
  t.Dir(300, {{0x1, DTAscii, 2, 0}}, 0);
  t.PutBytes(300 + 2 + 8, B(std::string_view("N\0\0\0", 4)));
  // IFD1: Compression 6, thumbnail start 400, length 6,000 and no next directory.
  t.Dir(340, {{0x103, DTShort, 1, 6}, {0x201, DTLong, 1, kThumbAt}, {0x202, DTLong, 1, kThumbSize}},
        0);
  t.PutBytes(kThumbAt, Thumbnail());
  return t;
}

// Builds SOI, APP0 "JFIF", the given segment (empty in "no app1"), a 0xDB segment, SOS, picture
// filler bytes and EOI. picture sets the filler size, which the read-limit test makes large.
Bytes Jpeg(const Bytes& exif_segment, std::size_t picture = 64) {
  Bytes sos = Segment(0xDA, Bytes(10, 1));
  return Cat({SOI(),
              Segment(0xE0, B("JFIF")),
              exif_segment,
              Segment(0xDB, Bytes(65, 2)),
              sos,
              Bytes(picture, 0x55),
              {0xFF, 0xD9}});
}

Result<std::unique_ptr<Exif>> DecodeBytes(const Bytes& b) {
  io::BytesReader r(b);
  return Decode(r);
}

// Returns the error text when the tag is absent, so a failed comparison shows why.
std::string TagString(const Exif& x, std::string_view name) {
  auto [t, err] = x.Get(name);
  if (err) return err.text();
  return t.StringVal().value;
}

class ExifOrderTest : public ::testing::TestWithParam<ByteOrder> {};

TEST_P(ExifOrderTest, ReadsTagsSubDirectoriesAndTheThumbnailFromEveryKindOfStream) {
  Bytes block = CameraBlock(GetParam()).bytes();
  struct Kind {
    const char* name;
    Bytes in;
  } kinds[] = {
      {"jpeg", Jpeg(ExifSegment(block))},
      {"bare tiff", block},
      {"raw exif", Cat({B(std::string_view("Exif\0\0", 6)), block})},
  };
  for (const Kind& k : kinds) {
    auto [x, err] = DecodeBytes(k.in);
    ASSERT_FALSE(err) << k.name << ": " << err.text();
    ASSERT_NE(x, nullptr);
    // Raw equals the block in every wrapping, so the JPEG segment header and the raw intro are
    // stripped before offsets are counted.
    EXPECT_EQ(x->Raw.size(), block.size()) << k.name;
    // Only IFD0 and IFD1 are in Tiff.Dirs; the EXIF, GPS and interoperability directories reach
    // the tags but not this list.
    EXPECT_EQ(x->Tiff.Dirs.size(), 2u) << k.name;
    EXPECT_EQ(TagString(*x, "Make"), "Canon") << k.name;
    // The test reads .value without checking err, relying on the tag being present in every
    // wrapping.
    EXPECT_EQ(x->Get("Orientation").value.Int(0).value, 6) << k.name;
    EXPECT_EQ(x->Get("ISOSpeedRatings").value.Int(0).value, 100) << k.name;
    EXPECT_EQ(x->Get("ExposureTime").value.Rat(0).value, (tiff::Rational{1, 250})) << k.name;
    EXPECT_EQ(TagString(*x, "InteroperabilityIndex"), "R98") << k.name;
    EXPECT_EQ(TagString(*x, "GPSLatitudeRef"), "N") << k.name;
    // IFD1's Compression tag has no name in the thumbnail table.
    EXPECT_EQ(x->Get("Compression").err.text(), "exif: tag \"Compression\" is not present")
        << k.name;
    int named = 0;
    EXPECT_FALSE(x->Walk([&](std::string_view, const tiff::Tag&) { return ++named, Error(); }));
    EXPECT_EQ(named, 11) << k.name;  // IFD0 4, EXIF 3, interop 1, GPS 1, IFD1 2
    auto [thumb, terr] = x->JpegThumbnail();
    ASSERT_FALSE(terr) << terr.text();
    EXPECT_EQ(thumb, Thumbnail()) << k.name;
  }
}

INSTANTIATE_TEST_SUITE_P(BothOrders, ExifOrderTest,
                         ::testing::Values(ByteOrder::kLittleEndian, ByteOrder::kBigEndian),
                         [](const auto& info) {
                           // Test names end in the byte-order mark of each block.
                           return info.param == ByteOrder::kBigEndian ? "MM" : "II";
                         });

TEST(ExifTest, DecodeFailures) {
  Bytes block = CameraBlock(ByteOrder::kLittleEndian).bytes();
  // An APP1 holding an XMP packet is placed ahead of the EXIF one. "xmp first" shows that only the
  // first APP1 is examined and a non-EXIF one fails the decode.
  Bytes xmp = Segment(0xE1, B(std::string_view("http://ns.adobe.com/xap/1.0/\0<x/>", 33)));
  // The first IFD offset, 900, lies past the block's end.
  TiffBlock far(ByteOrder::kBigEndian, 16, 900);
  // IFD0 at 8 names IFD1 at 30, whose next offset points back to 8, a cycle the tiff layer
  // rejects.
  TiffBlock loop(ByteOrder::kLittleEndian, 8);
  loop.Dir(8, {{0x112, DTShort, 1, 1}}, 30);
  loop.Dir(30, {{0x201, DTLong, 1, 1}}, 8);
  // Dropping the last 10 bytes leaves the APP1 length field promising more than the stream holds,
  // which surfaces as a plain "EOF".
  Bytes cut = ExifSegment(block);
  cut.resize(cut.size() - 10);

  struct Case {
    const char* name;
    Bytes in;
    std::string err;
  } cases[] = {
      {"empty", {}, "exif: error reading 4 byte header, got 0, EOF"},
      {"two bytes", {0xFF, 0xD8}, "exif: error reading 4 byte header, got 2, unexpected EOF"},
      {"raw intro cut", B(std::string_view("Exif\0", 5)),
       "exif: unexpected raw exif header read error"},
      {"raw intro wrong", B("ExifAB-----"),
       "exif: unexpected raw exif header; got \"ExifAB\", want \"Exif\\x00\\x00\""},
      {"xmp first", Jpeg(Cat({xmp, ExifSegment(block)})), "exif: failed to find exif intro marker"},
      {"no app1", Jpeg({}), "EOF"},
      {"app1 cut", Cat({SOI(), cut}), "EOF"},
      {"length field 0", Cat({SOI(), Bytes{0xFF, 0xE1, 0, 0}, ExifSegment(block)}),
       "exif: failed to find exif intro marker"},
      {"short exif payload", Jpeg(Segment(0xE1, B(std::string_view("Exif\0", 5)))),
       "exif: failed to find exif intro marker"},
      {"IFD0 beyond the block", Jpeg(ExifSegment(far.bytes())),
       "exif: decode failed (tiff: seek offset after EOF) "},
      {"IFD1 back to IFD0", Jpeg(ExifSegment(loop.bytes())),
       "exif: decode failed (tiff: recursive IFD) "},
      {"bare tiff cut", B(std::string_view("MM\0*", 4)),
       "exif: decode failed (tiff: could not read offset to first IFD) "},
  };
  // Every case must give no Exif at all, not a partial one.
  for (const Case& c : cases) {
    auto [x, err] = DecodeBytes(c.in);
    EXPECT_EQ(err.text(), c.err) << c.name;
    EXPECT_EQ(x, nullptr) << c.name;
  }
}

TEST(ExifTest, EmptySectionsAreSkippedAndTheFirstApp1PairAnywhereIsTaken) {
  // A length field of 2 is skipped, but the "length field 0" case above fails instead. The scan
  // then finds FF E1 inside the COM payload behind "xx".
  Bytes block = CameraBlock(ByteOrder::kBigEndian).bytes();
  // A section whose length field is 2 holds nothing; the scan goes on. The scan
  // does not follow lengths, so FF E1 inside another segment's payload counts.
  Bytes in =
      Cat({SOI(), Bytes{0xFF, 0xE1, 0, 2}, Segment(0xFE, Cat({B("xx"), ExifSegment(block)}))});
  auto [x, err] = DecodeBytes(in);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(x->JpegThumbnail().value, Thumbnail());
}

TEST(ExifTest, ParserFailuresStillReturnTheExif) {
  // No directory at all.
  TiffBlock none(ByteOrder::kLittleEndian, 8, 0);
  // With no IFD0 the standard parser fails, yet Decode still returns the Exif with that error.
  auto [x0, e0] = DecodeBytes(none.bytes());
  EXPECT_EQ(e0.text(), "exif: parser 0 failed (Invalid exif data)");
  EXPECT_NE(x0, nullptr);

  // GPS pointer past the block's end: one line in the sub-directory list; the
  // rest of the data, the thumbnail included, is there.
  auto [x1, e1] =
      DecodeBytes(Jpeg(ExifSegment(CameraBlock(ByteOrder::kLittleEndian, 60000).bytes())));
  // The error text is the sub-directory list alone, one entry ending in a newline.
  EXPECT_EQ(e1.text(),
            "loading GPS sub-IFD: exif: sub-IFD GPSInfoIFDPointer decode failed: "
            "tiff: failed to read IFD tag count: EOF\n");
  ASSERT_NE(x1, nullptr);
  EXPECT_EQ(x1->JpegThumbnail().value, Thumbnail());

  // Two failing stages: a negative EXIF pointer and the GPS one.
  TiffBlock t(ByteOrder::kBigEndian, 8);
  // -5 stored as a signed long makes the EXIF pointer a negative seek, and 9,000 sends the GPS
  // pointer past the block.
  t.Dir(8, {{0x8769, DTSLong, 1, static_cast<std::uint32_t>(-5)}, {0x8825, DTLong, 1, 9000}}, 0);
  auto [x2, e2] = DecodeBytes(t.bytes());
  // Entries of the list each end in a newline and are separated by an empty line.
  EXPECT_EQ(e2.text(),
            "loading EXIF sub-IFD: exif: seek to sub-IFD ExifIFDPointer failed: tiff: seek to "
            "negative position\n"
            "\n"
            "loading GPS sub-IFD: exif: sub-IFD GPSInfoIFDPointer decode failed: "
            "tiff: failed to read IFD tag count: EOF\n");
  EXPECT_NE(x2, nullptr);
}

TEST(ExifTest, LaterTagsReplaceEarlierOnesOfTheSameName) {
  TiffBlock t(ByteOrder::kLittleEndian, 8);
  // Orientation 1 in IFD0 and 8 in the EXIF sub-IFD at 40: the sub-directory is loaded later, so 8
  // wins.
  t.Dir(8, {{0x112, DTShort, 1, 1}, {0x8769, DTLong, 1, 40}}, 0);
  t.Dir(40, {{0x112, DTShort, 1, 8}}, 0);
  auto [x, err] = DecodeBytes(t.bytes());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(x->Get("Orientation").value.Int(0).value, 8);
}

TEST(ExifTest, ThumbnailFailures) {
  auto withIfd1 = [](std::vector<Entry> entries) {
    // IFD0 at 8 ends at 26, IFD1 sits at 30 and ten bytes of content occupy 80 to 89. The cases
    // below show the block ending at 90, where 80 + 11 is refused.
    TiffBlock t(ByteOrder::kLittleEndian, 8);
    t.Dir(8, {{0x112, DTShort, 1, 1}}, 30);
    t.Dir(30, entries, 0);
    t.PutBytes(80, B("0123456789"));
    return t.bytes();
  };
  TiffBlock only0(ByteOrder::kLittleEndian, 8);
  only0.Dir(8, {{0x112, DTShort, 1, 1}}, 0);

  struct Case {
    const char* name;
    Bytes in;
    std::string err;
  } cases[] = {
      {"no IFD1", only0.bytes(), "exif: tag \"ThumbJPEGInterchangeFormat\" is not present"},
      {"no length", withIfd1({{0x201, DTLong, 1, 80}}),
       "exif: tag \"ThumbJPEGInterchangeFormatLength\" is not present"},
      {"ascii start", withIfd1({{0x201, DTAscii, 2, 0x31}, {0x202, DTLong, 1, 4}}),
       "cannot convert tag type 'ascii' into 'int'"},
      {"past the end", withIfd1({{0x201, DTLong, 1, 80}, {0x202, DTLong, 1, 11}}),
       ErrThumbnailOutOfRange.text()},
      {"start past the end", withIfd1({{0x201, DTLong, 1, 91}, {0x202, DTLong, 1, 0}}),
       ErrThumbnailOutOfRange.text()},
      {"sum wraps", withIfd1({{0x201, DTLong, 1, 80}, {0x202, DTLong, 1, 0xFFFFFFF0}}),
       ErrThumbnailOutOfRange.text()},
      {"negative", withIfd1({{0x201, DTSLong, 1, 0xFFFFFFFF}, {0x202, DTLong, 1, 2}}),
       ErrThumbnailOutOfRange.text()},
  };
  for (const Case& c : cases) {
    auto [x, err] = DecodeBytes(c.in);
    // Decode succeeds in each case; only JpegThumbnail fails, and it returns no bytes.
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    auto [thumb, terr] = x->JpegThumbnail();
    EXPECT_EQ(terr.text(), c.err) << c.name;
    EXPECT_TRUE(thumb.empty()) << c.name;
  }
  // The valid control case: start 80, length 10, exactly the ten bytes written.
  auto [x, err] = DecodeBytes(withIfd1({{0x201, DTLong, 1, 80}, {0x202, DTLong, 1, 10}}));
  ASSERT_FALSE(err);
  EXPECT_EQ(x->JpegThumbnail().value, B("0123456789"));
}

TEST(ExifTest, AJpegIsReadOnlyUpToItsExifSection) {
  Bytes segment = ExifSegment(CameraBlock(ByteOrder::kBigEndian).bytes());
  // A 1 MiB picture makes a reader that consumed the whole stream exceed the upper bound by far.
  Bytes in = Jpeg(segment, 1 << 20);
  // 2 bytes of SOI plus 8 of the APP0 segment: marker, length field and "JFIF".
  std::size_t app1_end = 2 + 8 + segment.size();  // SOI, APP0 "JFIF", APP1
  io::BytesReader bytes(in);
  io::CountingReader counted(bytes);
  auto [x, err] = Decode(counted);
  ASSERT_FALSE(err) << err.text();
  // At least through the end of APP1, and at most one scan buffer of 4,096 bytes further.
  EXPECT_GE(counted.bytes_read(), app1_end);
  EXPECT_LE(counted.bytes_read(), app1_end + 4096);
}

}  // namespace
}  // namespace core::exif
