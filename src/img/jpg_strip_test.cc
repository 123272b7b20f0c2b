/*
 * Tests JPGChunks::StripThumbnail and the TIFF parsing behind it on JPEG files assembled in memory
 * from the TIFF fixture. Each case is run through Strip, which parses the file into chunks, strips
 * it, serialises it again and records the log lines printed along the way. The tests check the
 * kept segment byte by byte, the tags that still decode, the thumbnail being gone, and, for each
 * damaged or unsafe layout, that the file comes back unchanged with the expected error.
 */
#include "img/jpg_strip.h"

#include <gtest/gtest.h>

#include <map>

#include "base/log.h"
#include "exif/exif.h"
#include "img/jpg_meta.h"
#include "testing/tiff/tiff_fixture.h"

namespace core::img {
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
using tiff::DTShort;

// Sends every log line to lines_ while the object lives; the destructor sets the writer back to
// nullptr, so captures must not overlap.
class CaptureLines {
 public:
  CaptureLines() {
    log::SetWriterForTest([this](const std::string& line) { lines_.push_back(line); });
  }
  ~CaptureLines() { log::SetWriterForTest(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// IFD0 at 8 with ten entries whose values fit in the entries, IFD1 at
// 8 + 2 + 120 + 4 = 134, and a 5,000-byte thumbnail behind IFD1.
TiffBlock CameraBlock(ByteOrder o) {
  TiffBlock t(o, 8);
  const std::uint16_t ids[] = {0x100, 0x101, 0x102, 0x103, 0x106,
                               0x112, 0x115, 0x11C, 0x128, 0x213};
  std::vector<Entry> entries;
  for (std::uint16_t i = 0; i < 10; ++i)
    entries.push_back({ids[i], DTShort, 1, static_cast<std::uint32_t>(i + 1)});
  EXPECT_EQ(t.Dir(8, entries, 134), 134u);
  // IFD1 holds the thumbnail's offset (164) and length (5000); its end is 134 + 2 + 2 * 12 + 4 =
  // 164, which is where the thumbnail starts.
  std::size_t end = t.Dir(134, {{0x201, DTLong, 1, 164}, {0x202, DTLong, 1, 5000}}, 0);
  EXPECT_EQ(end, 164u);
  t.PutBytes(164, Bytes(5000, 0xAB));
  return t;
}

// A minimal start-of-scan header, so the parser reaches the scan data.
Bytes Sos() { return Segment(0xDA, {1, 1, 0, 0, 0x3F, 0}); }

// Chunk indices in the result: SOI is 0, the JFIF APP0 is 1, and the given segments start at 2.
Bytes Jpeg(std::initializer_list<Bytes> app) {
  Bytes out = Cat({SOI(), Segment(0xE0, B("JFIF"))});
  for (const Bytes& a : app) out = Cat({out, a});
  return Cat({out, Segment(0xDB, Bytes(65, 1)), Sos(), Bytes{1, 2, 3, 0xFF, 0xD9}});
}

struct Stripped {
  JPGChunks list;
  Error err;
  Bytes bytes;
  std::vector<std::string> lines;
};

// The log lines are captured for the whole run, parsing and serialising included.
Stripped Strip(const Bytes& in) {
  CaptureLines out;
  io::BytesReader r(in);
  Stripped s;
  auto parsed = ParseJPGChunksFromReader(r);
  EXPECT_FALSE(parsed.err) << parsed.err.text();
  s.list = std::move(parsed.value);
  s.err = s.list.StripThumbnail();
  s.bytes = s.list.Bytes().value;
  s.lines = out.lines();
  return s;
}

// Every named tag except IFD1's, with its raw value bytes.
std::map<std::string, Bytes> MainTags(const Bytes& jpeg) {
  io::BytesReader r(jpeg);
  auto [x, err] = exif::Decode(r);
  EXPECT_FALSE(err) << err.text();
  std::map<std::string, Bytes> tags;
  if (x == nullptr) return tags;
  // Tags whose names start with "Thumb" belong to IFD1 and are expected to vanish, so they are
  // left out of the comparison.
  EXPECT_FALSE(x->Walk([&](std::string_view name, const tiff::Tag& t) {
    if (!name.starts_with("Thumb")) tags[std::string(name)] = Bytes(t.Val.begin(), t.Val.end());
    return Error();
  }));
  return tags;
}

class StripOrderTest : public ::testing::TestWithParam<ByteOrder> {};

TEST_P(StripOrderTest, CutsIfd1AndTheThumbnailFromEveryExifSegment) {
  Bytes block = CameraBlock(GetParam()).bytes();
  // 164 bytes of directories plus the 5000-byte thumbnail.
  ASSERT_EQ(block.size(), 5164u);
  Bytes in = Jpeg({ExifSegment(block), ExifSegment(block)});
  Stripped s = Strip(in);
  ASSERT_FALSE(s.err) << s.err.text();
  // Length is the data plus four bytes: 6 + 5164 + 4 = 5174 before the cut, and 6 + 134 + 4 = 144
  // after it.
  EXPECT_EQ(s.lines, (std::vector<std::string>{"get exif 5174\n", "get exif after 144\n",
                                               "get exif 5174\n", "get exif after 144\n"}));
  for (int i : {2, 3}) {
    const JPGChunk& seg = *s.list.Chunks[i];
    // The 6-byte intro plus the cut at IFD1's offset: 6 + 134 = 140.
    ASSERT_EQ(seg.Data().size(), 140u);
    // The length field counts its own two bytes: 140 + 2 = 142.
    EXPECT_EQ(seg.length(), (Bytes{0, 142}));
    // Everything before IFD0's pointer is unchanged; the pointer is now 0.
    EXPECT_TRUE(std::equal(seg.Data().begin(), seg.Data().begin() + 6 + 130,
                           Cat({B(std::string_view("Exif\0\0", 6)), block}).begin()));
    EXPECT_EQ(Bytes(seg.Data().begin() + 6 + 130, seg.Data().end()), (Bytes{0, 0, 0, 0}));
  }
  // Each segment loses 5170 - 140 = 5030 bytes.
  EXPECT_EQ(s.bytes.size(), in.size() - 2 * 5030);

  // IFD0 reads the same, and there is no thumbnail left.
  EXPECT_EQ(MainTags(s.bytes), MainTags(in));
  EXPECT_EQ(MainTags(in).size(), 10u);
  io::BytesReader r(s.bytes);
  auto [x, err] = exif::Decode(r);
  ASSERT_FALSE(err);
  // IFD0 is the only directory left.
  EXPECT_EQ(x->Tiff.Dirs.size(), 1u);
  EXPECT_EQ(x->JpegThumbnail().err.text(),
            "exif: tag \"ThumbJPEGInterchangeFormat\" is not present");
}

INSTANTIATE_TEST_SUITE_P(BothOrders, StripOrderTest,
                         ::testing::Values(ByteOrder::kLittleEndian, ByteOrder::kBigEndian),
                         [](const auto& info) {
                           // The parameter's display names, taken from each byte order's TIFF
                           // header marker.
                           return info.param == ByteOrder::kBigEndian ? "MM" : "II";
                         });

TEST(StripTest, ParseTiffReadsTheChain) {
  Bytes block = CameraBlock(ByteOrder::kBigEndian).bytes();
  auto [t, err] = parseTiff(block);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(t.Order, ByteOrder::kBigEndian);
  ASSERT_EQ(t.Ifds.size(), 2u);
  EXPECT_EQ(t.Ifds[0].TagCount, 10);
  // 10 * 12 + 2 = 122.
  EXPECT_EQ(t.Ifds[0].EndPosition, 122);
  EXPECT_EQ(t.Ifds[0].NextIfdOffset, 134u);
  EXPECT_EQ(t.Ifds[0].Data.size(), 134u);
  // raw runs from IFD0's start (8) to the end of the block.
  EXPECT_EQ(t.Ifds[0].raw.size(), block.size() - 8);
  EXPECT_EQ(t.Ifds[1].offset, 134u);
  EXPECT_EQ(t.Ifds[1].NextIfdOffset, 0u);

  // A directory of 5,462 entries would put its pointer past what 16 bits can say.
  Bytes big(70000);
  // 5462 * 12 + 2 = 65546, which is more than 65535.
  big[0] = 0x56, big[1] = 0x15;  // 5462, little-endian
  EXPECT_TRUE(parseIFD(big, ByteOrder::kLittleEndian).err);
}

TEST(StripTest, AnyTwoFirstBytesOtherThanMMReadLittleEndian) {
  Bytes block = CameraBlock(ByteOrder::kLittleEndian).bytes();
  // Only "MM" selects big-endian, so this block still reads as the little-endian block it was
  // written as.
  block[0] = 'X', block[1] = 'Y';
  Stripped s = Strip(Jpeg({ExifSegment(block)}));
  ASSERT_FALSE(s.err) << s.err.text();
  EXPECT_EQ(s.list.Chunks[2]->Data().size(), 140u);
}

TEST(StripTest, IFD1PointingBackToIFD0IsStrippedAndTheChainEnds) {
  TiffBlock t = CameraBlock(ByteOrder::kLittleEndian);
  // IFD1's pointer sits at 134 + 2 + 2 * 12 = 160; pointing it at 8 makes parseTiff stop after two
  // directories.
  t.Put32(134 + 2 + 24, 8);  // IFD1's next pointer: back to IFD0
  Stripped s = Strip(Jpeg({ExifSegment(t.bytes())}));
  ASSERT_FALSE(s.err) << s.err.text();
  EXPECT_EQ(s.list.Chunks[2]->Data().size(), 140u);
}

// Segments that stay as they are. The first EXIF segment decides; a second one,
// strippable, shows whether later segments were examined.
TEST(StripTest, SegmentsLeftAsTheyAre) {
  // A little-endian block whose header places IFD0 at the given offset.
  auto block = [](std::uint32_t ifd0) { return TiffBlock(ByteOrder::kLittleEndian, 8, ifd0); };

  TiffBlock only0 = block(8);
  only0.Dir(8, {{0x112, DTShort, 1, 1}}, 0);
  TiffBlock farNext = block(8);  // next pointer beyond the block: the chain ends
  farNext.Dir(8, {{0x112, DTShort, 1, 1}}, 5000);
  TiffBlock self = block(8);
  self.Dir(8, {{0x112, DTShort, 1, 1}}, 8);
  TiffBlock magic43 = block(8);
  magic43.Put16(2, 43);
  TiffBlock ifd0Cut = block(8);  // 100 entries declared, 30 bytes there
  ifd0Cut.Put16(8, 100);
  // The block now ends at 30 bytes, so parseIFD gets 22 bytes from IFD0, while 100 entries put the
  // pointer at 100 * 12 + 2 = 1202.
  ifd0Cut.Put16(28, 0);
  // IFD1 lies in front of the EXIF sub-directory: cutting there would lose it.
  TiffBlock subAfter = block(8);
  // The cut would fall at 40, but the EXIF sub-directory lies at 200.
  subAfter.Dir(8, {{0x8769, DTLong, 1, 200}}, 40);
  subAfter.Dir(40, {{0x201, DTLong, 1, 100}, {0x202, DTLong, 1, 50}}, 0);
  subAfter.Dir(200, {{0x829A, DTShort, 1, 1}}, 0);
  // IFD1 lies in front of IFD0 itself.
  TiffBlock ifd1First = block(100);
  // The cut would fall at 8, in front of IFD0 at 100.
  ifd1First.Dir(100, {{0x112, DTShort, 1, 1}}, 8);
  ifd1First.Dir(8, {{0x201, DTLong, 1, 150}, {0x202, DTLong, 1, 20}}, 0);
  ifd1First.PutBytes(150, Bytes(20, 1));
  // An out-of-line value of IFD0 lies behind IFD1.
  TiffBlock valueAfter = block(8);
  // Ten ASCII bytes do not fit in the entry, so they lie at 100 to 110, past the cut at 40.
  valueAfter.Dir(8, {{0x10F, DTAscii, 10, 100}}, 40);
  valueAfter.Dir(40, {{0x201, DTLong, 1, 80}, {0x202, DTLong, 1, 10}}, 0);
  valueAfter.PutBytes(100, B("Maker 1234"));

  Bytes strippable = ExifSegment(CameraBlock(ByteOrder::kLittleEndian).bytes());
  struct Case {
    const char* name;
    Bytes segment;
    std::string err;
  } cases[] = {
      {"7-byte block", ExifSegment(B(std::string_view("II*\0\x08\0\0", 7))), "tiff length < 8"},
      {"payload shorter than the intro", Segment(0xE1, B(std::string_view("Exif\0", 5))),
       "tiff length < 8"},
      {"magic 43", ExifSegment(magic43.bytes()), "not tiffBuf"},
      {"IFD0 beyond the block", ExifSegment(block(90).bytes()),
       "tiff: out of range: 2 bytes at offset 90 of 8"},
      {"IFD0 entries run past the end", ExifSegment(ifd0Cut.bytes()),
       "tiff: out of range: 4 bytes at offset 1202 of 22"},
      {"IFD0 only", ExifSegment(only0.bytes()), ""},
      {"next pointer beyond the block", ExifSegment(farNext.bytes()), ""},
      {"IFD0 pointing at itself", ExifSegment(self.bytes()), ""},
      {"IFD1 before the EXIF sub-directory", ExifSegment(subAfter.bytes()), ""},
      {"IFD1 before IFD0", ExifSegment(ifd1First.bytes()), ""},
      {"IFD0 value behind IFD1", ExifSegment(valueAfter.bytes()), ""},
  };
  for (const Case& c : cases) {
    Bytes in = Jpeg({c.segment, strippable});
    Stripped s = Strip(in);
    EXPECT_EQ(s.err.text(), c.err) << c.name;
    // Whether it errors or not, the file must come back byte for byte unchanged.
    EXPECT_EQ(s.bytes, in) << c.name;
    std::string size = std::to_string(c.segment.size());
    // A single line: StripThumbnail returns at the first EXIF segment, so the strippable second
    // one is never reached.
    EXPECT_EQ(s.lines, std::vector<std::string>{"get exif " + size + "\n"}) << c.name;
  }

  // An APP1 segment without the "Exif\0" prefix is not treated as EXIF, so nothing is logged or
  // cut.
  Bytes noExif = Jpeg({Segment(0xE1, B("http://ns.adobe.com/xap/1.0/"))});
  Stripped s = Strip(noExif);
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.bytes, noExif);
  EXPECT_TRUE(s.lines.empty());
}

}  // namespace
}  // namespace core::img
