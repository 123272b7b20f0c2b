/*
 * Unit tests for segment parsing and serialisation, built from synthetic segments. A table of
 * inputs checks where the list stops, which error comes back, how many bytes stay in the rest and
 * that Bytes returns the input exactly. Further tests cover where the source is left after a
 * failed segment, the segment-count bound, reading the rest only once, segment and APP1
 * construction, lookups, XMP stripping and APP1 insertion. CaptureLines swaps in a log writer so
 * that printed lines can be compared.
 */
#include "img/jpg_meta.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/tiff/tiff_fixture.h"

namespace core::img {
namespace {

using core::testing::B;
using core::testing::Bytes;
using core::testing::Cat;
using core::testing::EOI;
using core::testing::ExifSegment;
using core::testing::Segment;
using core::testing::SOI;

// Captures the lines written straight to standard output.
class CaptureLines {
 public:
  CaptureLines() {
    log::SetWriterForTest([this](const std::string& line) { lines_.push_back(line); });
  }
  // The writer lambda holds this, so it is cleared with nullptr before lines_ is destroyed; a
  // later write would otherwise land in a dead vector.
  ~CaptureLines() { log::SetWriterForTest(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// A minimal little-endian TIFF block: "II*" and 0 give the 42 marker, 8 0 0 0 puts IFD0 at offset
// 8, then a zero entry count and a zero next-directory link.
Bytes Exif() { return ExifSegment(Cat({B("II*"), Bytes{0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}})); }
Bytes Xmp() {
  return Segment(0xE1, B(std::string_view("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 42)));
}
// Marker 2 + length 2 + payload 6 = 10 serialised bytes, which is what TheRestIsReadOnce counts.
Bytes Sos() { return Segment(0xDA, {1, 1, 0, 0, 0x3F, 0}); }

std::vector<std::uint8_t> Types(const JPGChunks& c) {
  std::vector<std::uint8_t> t;
  for (const auto& s : c.Chunks) t.push_back(s->Type());
  return t;
}

// Each case's rest is derived from its layout. "fill bytes": FF FF starts no segment, so its 2
// bytes plus the 8-byte JFIF segment give 10. "short payload": a length of 0x10 asks for 14
// payload bytes but only 5 follow, so the list ends without error and all 9 bytes stay. "restart
// type": D0 is read with a length field of 4, so AA BB is its payload and 01 02 is the rest.
TEST(JpgMetaTest, ParsesUpToTheFirstScanAndSerialisesBackExactly) {
  Bytes entropy = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56};
  Bytes second_scan = Cat({Segment(0xC4, Bytes(20, 3)), Sos(), Bytes{7, 8, 9}});
  struct Case {
    const char* name;
    Bytes in;
    std::vector<std::uint8_t> types;
    std::string err;
    std::size_t rest;  // size of the rest after the segments
    std::vector<std::string> lines;
  } cases[] = {
      {"baseline",
       Cat({SOI(), Segment(0xE0, B("JFIF")), Exif(), Segment(0xDB, Bytes(65, 1)),
            Segment(0xC0, Bytes(15, 2)), Segment(0xC4, Bytes(30, 3)), Sos(), entropy, EOI()}),
       {0xD8, 0xE0, 0xE1, 0xDB, 0xC0, 0xC4, 0xDA},
       "",
       entropy.size() + 2,
       {}},
      {"progressive: later tables and scans stay in the rest",
       Cat({SOI(), Segment(0xDB, Bytes(65, 1)), Segment(0xC2, Bytes(15, 2)), Sos(), entropy,
            second_scan, EOI()}),
       {0xD8, 0xDB, 0xC2, 0xDA},
       "",
       entropy.size() + second_scan.size() + 2,
       {}},
      {"not a JPEG", B("GIF89a..."), {}, "", 9, {}},
      {"fill bytes end the list",
       Cat({SOI(), Bytes{0xFF, 0xFF}, Segment(0xE0, B("JFIF"))}),
       {0xD8},
       "",
       10,
       {}},
      {"FF 00 is no marker", Cat({SOI(), Bytes{0xFF, 0x00, 1, 2}}), {0xD8}, "", 4, {}},
      {"ends after a whole segment",
       Cat({SOI(), Segment(0xE0, B("JFIF"))}),
       {0xD8, 0xE0},
       "EOF",
       0,
       {}},
      {"marker cut after one byte",
       Cat({SOI(), Segment(0xE0, B("JFIF")), Bytes{0xFF}}),
       {0xD8, 0xE0},
       "unexpected EOF",
       1,
       {}},
      {"length cut after one byte",
       Cat({SOI(), Bytes{0xFF, 0xE0, 0x00}}),
       {0xD8},
       "unexpected EOF",
       3,
       {}},
      {"length without payload", Cat({SOI(), Bytes{0xFF, 0xE0, 0x00, 0x10}}), {0xD8}, "EOF", 4, {}},
      {"short payload",
       Cat({SOI(), Bytes{0xFF, 0xE0, 0x00, 0x10, 1, 2, 3, 4, 5}}),
       {0xD8},
       "",
       9,
       {"data short, total 5, needed 14\n"}},
      {"length field below 2",
       Cat({SOI(), Bytes{0xFF, 0xE0, 0x00, 0x01, 9, 9}}),
       {0xD8},
       "",
       6,
       {}},
      {"length field 2: empty payload",
       Cat({SOI(), Bytes{0xFF, 0xFE, 0x00, 0x02}, Sos(), Bytes{5, 6}}),
       {0xD8, 0xFE, 0xDA},
       "",
       2,
       {}},
      {"restart type read with a length",
       Cat({SOI(), Bytes{0xFF, 0xD0, 0x00, 0x04, 0xAA, 0xBB}, Bytes{0x01, 0x02}}),
       {0xD8, 0xD0},
       "",
       2,
       {}},
  };
  for (const Case& c : cases) {
    CaptureLines out;
    io::BytesReader r(c.in);
    auto [list, err] = ParseJPGChunksFromReader(r);
    // An empty text means no error: the list ended at bytes that start no segment, or at a cut
    // segment that was rejected.
    EXPECT_EQ(err.text(), c.err) << c.name;
    EXPECT_EQ(Types(list), c.types) << c.name;
    // The segments and the rest together cover the input, so no byte is lost or counted twice.
    EXPECT_EQ(list.Data().size() + c.rest, c.in.size()) << c.name;
    auto [all, berr] = list.Bytes();
    EXPECT_FALSE(berr) << c.name;
    EXPECT_EQ(all, c.in) << c.name;
    EXPECT_EQ(out.lines(), c.lines) << c.name;
  }
}

// The short-payload path rejects the segment and must seek back to offset 0; CaptureLines only
// keeps the "data short" line out of the output.
TEST(JpgMetaTest, ASegmentThatIsNotThereLeavesTheSourceWhereItBegan) {
  Bytes in = {0xFF, 0xE0, 0x00, 0x10, 1, 2};
  io::BytesReader r(in);
  CaptureLines out;
  auto [c, err] = ParserJPGChunkFromReader(r);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(err, ErrInvalidChunkStart);
  EXPECT_EQ(r.pos(), 0);
  EXPECT_EQ(ErrInvalidChunkStart.text(), "invalid chunk start");
}

// Every FF D8 pair is read as a two-byte segment, so the list stops at kMaxSegments and the last
// 10 pairs (20 bytes) go into the rest.
TEST(JpgMetaTest, TheSegmentCountIsBounded) {
  Bytes in;
  for (std::size_t i = 0; i < kMaxSegments + 10; ++i) in.insert(in.end(), {0xFF, 0xD8});
  io::BytesReader r(in);
  auto [list, err] = ParseJPGChunksFromReader(r);
  EXPECT_FALSE(err);
  EXPECT_EQ(list.Chunks.size(), kMaxSegments);
  EXPECT_EQ(list.Bytes().value, in);
}

TEST(JpgMetaTest, TheRestIsReadOnce) {
  Bytes in = Cat({SOI(), Sos(), Bytes(1000, 0x42), EOI()});
  io::BytesReader bytes(in);
  io::CountingReader r(bytes);
  auto [list, err] = ParseJPGChunksFromReader(r);
  ASSERT_FALSE(err);
  EXPECT_EQ(r.bytes_read(), 2u + 10 + 2);  // SOI, SOS, then two bytes taken back
  EXPECT_EQ(list.Bytes().value, in);
  // left_ keeps the rest from the first Bytes call, so the second call must not read from the
  // source again.
  std::uint64_t after = r.bytes_read();
  EXPECT_EQ(list.Bytes().value, in);
  EXPECT_EQ(r.bytes_read(), after);
}

// 6 intro bytes + 22 bytes make a 28-byte payload: the length field is 30 and Length() is 32. An
// empty payload leaves the length field empty, which gives Length() 2. kMaxSegmentPayload (65533)
// + 2 = 65535 fills the field as FF FF.
TEST(JpgMetaTest, SegmentOperations) {
  JPGChunk c;
  c.SetType(0xE1);
  ASSERT_FALSE(c.SetData(Cat({B(std::string_view("Exif\0\0", 6)), Bytes(22, 7)})));
  EXPECT_EQ(c.Type(), 0xE1);
  EXPECT_EQ(c.length(), (Bytes{0, 30}));
  EXPECT_EQ(c.Length(), 32u);
  EXPECT_EQ(c.String(), "<FFE1 32 [69 120 105 102 0 0 7 7 7 7 7 7 7 7 7 7 7 7 7 7]>");
  EXPECT_EQ(c.Bytes().size(), 32u);

  ASSERT_FALSE(c.SetData({}));
  EXPECT_TRUE(c.length().empty());
  EXPECT_EQ(c.Length(), 2u);
  EXPECT_EQ(c.String(), "<FFE1 2 []>");
  EXPECT_EQ(JPGChunk().Type(), 0);

  EXPECT_EQ(c.SetData(Bytes(kMaxSegmentPayload + 1)), ErrSegmentTooLarge);
  EXPECT_EQ(c.Length(), 2u);  // unchanged
  EXPECT_FALSE(c.SetData(Bytes(kMaxSegmentPayload)));
  EXPECT_EQ(c.length(), (Bytes{0xFF, 0xFF}));
}

// The key is the payload up to the first zero byte; Value begins just after it. chunk() must
// rebuild a segment that serialises to the parsed bytes.
TEST(JpgMetaTest, App1ViewRoundTripsAParsedExifSegment) {
  Bytes in = Cat({SOI(), Exif(), Sos()});
  io::BytesReader r(in);
  auto [list, err] = ParseJPGChunksFromReader(r);
  ASSERT_EQ(list.Chunks.size(), 3u);
  auto app = list.Chunks[1]->App1();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Key, "Exif");
  EXPECT_EQ(app->Value.at(0), 0);  // the second zero of the intro
  auto [seg, cerr] = app->chunk();
  ASSERT_FALSE(cerr);
  EXPECT_EQ(seg->Bytes(), list.Chunks[1]->Bytes());

  EXPECT_FALSE(JPGChunk({0xFF, 0xE1}, {0, 6}, B("Exif")).App1());  // no zero byte
  EXPECT_FALSE(
      JPGChunk({0xFF, 0xE0}, {0, 7}, B(std::string_view("JFIF\0", 5))).App1());  // not APP1
  // Key 1 + separator 1 + Value 65532 = 65534 bytes, one over kMaxSegmentPayload.
  EXPECT_EQ((APP1{"k", Bytes(kMaxSegmentPayload - 1)}.chunk().err), ErrSegmentTooLarge);
}

TEST(JpgMetaTest, FindingSegments) {
  Bytes noZero = Segment(0xE1, B("no zero here"));
  Bytes in = Cat({SOI(), Segment(0xE0, B("JFIF")), noZero, Xmp(), Exif(), Sos()});
  io::BytesReader r(in);
  auto [list, err] = ParseJPGChunksFromReader(r);
  ASSERT_EQ(list.Chunks.size(), 6u);
  EXPECT_EQ(list.GetExif(), list.Chunks[4]);
  auto [app, at] = list.GetFirstApp1();
  EXPECT_EQ(at, 3);  // the segment without a zero byte is no APP1
  EXPECT_EQ(app->Key, "http://ns.adobe.com/xap/1.0/");
  auto [dqt, i] = list.Next([](const JPGChunk& c) { return c.Type() == 0xDA; });
  EXPECT_EQ(i, 5);
  EXPECT_EQ(dqt, list.Chunks[5]);
  EXPECT_EQ(list.Next([](const JPGChunk&) { return false; }).second, -1);
  EXPECT_EQ(JPGChunks().GetExif(), nullptr);
  EXPECT_EQ(JPGChunks().GetFirstApp1().second, -1);
}

// Of the seven segments, the xap packet and the xmp/extension packet are removed. The bare
// namespace prefix with no zero byte, the EXIF segment and an APP2 that holds the xap namespace
// all stay.
TEST(JpgMetaTest, StripXMPRemovesOnlyXmpPackets) {
  Bytes prefix19 = Segment(0xE1, B("http://ns.adobe.com"));
  Bytes otherNs = Segment(0xE1, B(std::string_view("http://ns.adobe.com/xmp/extension/\0abc", 38)));
  Bytes app2 = Segment(0xE2, B("http://ns.adobe.com/xap/1.0/"));
  Bytes in = Cat({SOI(), Xmp(), prefix19, Exif(), otherNs, app2, Sos()});
  io::BytesReader r(in);
  auto [list, err] = ParseJPGChunksFromReader(r);
  ASSERT_EQ(list.Chunks.size(), 7u);
  auto before = list.Chunks;
  list.StripXMP();
  ASSERT_EQ(list.Chunks.size(), 5u);
  // The kept segments are the same objects, in the same order.
  EXPECT_EQ(list.Chunks,
            (std::vector<JPGChunkPtr>{before[0], before[2], before[3], before[5], before[6]}));
  EXPECT_EQ(list.Bytes().value, Cat({SOI(), prefix19, Exif(), app2, Sos()}));
}

// The new segment is FF E1, the length, "Exif", the separator zero, then Value, which starts with
// its own zero: "Exif\0\0new".
TEST(JpgMetaTest, SetFirstApp1InsertsInFrontOfTheFirstApp1) {
  APP1 app{"Exif", Cat({Bytes{0}, B("new")})};
  Bytes data = {1, 2};  // entropy-coded data after the scan header
  Bytes added = Segment(0xE1, B(std::string_view("Exif\0\0new", 9)));
  Bytes app0 = Segment(0xE0, B("JFIF")), dqt = Segment(0xDB, Bytes(5, 1));
  struct Case {
    const char* name;
    Bytes in, want;
  } cases[] = {
      {"before the EXIF segment", Cat({SOI(), app0, Exif(), dqt, Sos(), data}),
       Cat({SOI(), app0, added, Exif(), dqt, Sos(), data})},
      {"after SOI when there is no APP1", Cat({SOI(), dqt, Sos(), data}),
       Cat({SOI(), added, dqt, Sos(), data})},
      {"never in front of the first segment", Cat({Exif(), dqt, Sos(), data}),
       Cat({Exif(), added, dqt, Sos(), data})},
      {"an empty list gets it alone", B("not a jpeg"), Cat({added, B("not a jpeg")})},
  };
  for (const Case& c : cases) {
    io::BytesReader r(c.in);
    auto [list, err] = ParseJPGChunksFromReader(r);
    ASSERT_FALSE(err) << c.name;
    ASSERT_FALSE(list.SetFirstApp1(app)) << c.name;
    EXPECT_EQ(list.Bytes().value, c.want) << c.name;
  }
  // A payload of 70000 bytes exceeds the limit, so the error comes back and the empty list stays
  // empty.
  JPGChunks list;
  EXPECT_EQ(list.SetFirstApp1(APP1{"x", Bytes(70000)}), ErrSegmentTooLarge);
  EXPECT_TRUE(list.Chunks.empty());
}

}  // namespace
}  // namespace core::img
