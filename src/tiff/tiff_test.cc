/*
 * Tests the TIFF decoder against inputs built byte by byte with TiffBlock, which writes a header,
 * directories and out-of-line values at chosen offsets. Each input is wrapped in a shared buffer
 * and run through Decode, DecodeTag or DecodeDir, and the tests check the typed accessors, the
 * chain of directories and the exact error texts. The typed-value test runs once for each byte
 * order through a parameterised suite. The failure tests are tables of named cases checked in a
 * loop.
 */
#include "tiff/tiff.h"

#include <gtest/gtest.h>

#include <bit>

#include "testing/tiff/tiff_fixture.h"

namespace core::tiff {
namespace {

using core::testing::B;
using core::testing::Bytes;
using core::testing::Cat;
using core::testing::Entry;
using core::testing::TiffBlock;

// Moves the bytes into the shared, read-only buffer that Decode and Reader take, so each test owns
// nothing after the call.
Buffer Buf(Bytes b) { return std::make_shared<const std::vector<std::uint8_t>>(std::move(b)); }

class TiffOrderTest : public ::testing::TestWithParam<ByteOrder> {};

// Every value type, in the entry and out of line, and a second directory.
TEST_P(TiffOrderTest, DecodesTypedValuesAndTheChain) {
  ByteOrder o = GetParam();
  // 320 bytes leaves room for IFD0, the second directory at 150 and the out-of-line values written
  // from 200 to 233.
  TiffBlock t(o, 320);
  // IFD0 at 8 with 11 entries ends at 8 + 2 + 11*12 + 4 = 146, so the next directory at 150 does
  // not overlap it. Values of four bytes or less sit in the value field: the short 640, 0xFFFB,
  // the float bits of 1.5 and the four undefined bytes. Larger ones hold offsets into the block
  // (200, 210, 218, 226).
  t.Dir(8,
        {
            {0x100, DTShort, 1, 640},
            {0x101, DTLong, 1, 480},
            {0x10F, DTAscii, 6, 200},
            {0x11A, DTRational, 1, 210},
            {0x9204, DTSRational, 1, 218},
            {0x8827, DTSShort, 1, 0xFFFB},
            {0x9C9B, DTByte, 1, 7},
            {0xA20B, DTSLong, 1, static_cast<std::uint32_t>(-100000)},
            {0xA20C, DTFloat, 1, std::bit_cast<std::uint32_t>(1.5f)},
            {0xA20E, DTDouble, 1, 226},
            {0x9000, DTUndefined, 4, 0x30323230},
        },
        150);
  // The count of 6 includes the trailing NUL, and StringVal returns "Canon" without it.
  t.PutBytes(200, B(std::string_view("Canon\0", 6)));
  // The rational at 210 is numerator 72, denominator 1.
  t.Put32(210, 72), t.Put32(214, 1);
  // The signed rational at 218 is -2/6. Rat gives it reduced to -1/3, while Rat2 returns the raw
  // pair.
  t.Put32(218, static_cast<std::uint32_t>(-2)), t.Put32(222, 6);
  std::uint64_t d = std::bit_cast<std::uint64_t>(2.25);
  // Put32 writes each word in the block's order, so big endian needs the high word first and
  // little endian the low word first to lay out all eight bytes of the double in that order.
  if (o == ByteOrder::kBigEndian) {
    t.Put32(226, static_cast<std::uint32_t>(d >> 32)), t.Put32(230, static_cast<std::uint32_t>(d));
  } else {
    t.Put32(226, static_cast<std::uint32_t>(d)), t.Put32(230, static_cast<std::uint32_t>(d >> 32));
  }
  // The second directory ends at 150 + 2 + 24 + 4 = 180, before the values at 200, and its next
  // pointer of 0 ends the chain.
  t.Dir(150, {{0x201, DTLong, 1, 300}, {0x202, DTLong, 1, 4}}, 0);

  auto [tf, err] = Decode(Buf(t.bytes()));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(tf.Order, o);
  ASSERT_EQ(tf.Dirs.size(), 2u);
  const auto& tags = tf.Dirs[0].Tags;
  ASSERT_EQ(tags.size(), 11u);
  EXPECT_EQ(tags[0].Int(0).value, 640);
  EXPECT_EQ(tags[1].Int(0).value, 480);
  EXPECT_EQ(tags[2].StringVal().value, "Canon");
  // ValOffset records where an out-of-line value was read from.
  EXPECT_EQ(tags[2].ValOffset, 200u);
  EXPECT_EQ(tags[3].Rat(0).value, (Rational{72, 1}));
  EXPECT_EQ(tags[4].Rat(0).value, (Rational{-1, 3}));
  EXPECT_EQ(tags[4].Rat2(0).value, (std::pair<std::int64_t, std::int64_t>{-2, 6}));
  // 0xFFFB read as a signed short is -5.
  EXPECT_EQ(tags[5].Int(0).value, -5);
  EXPECT_EQ(tags[6].Int(0).value, 7);
  EXPECT_EQ(tags[7].Int64(0).value, -100000);
  EXPECT_EQ(tags[8].Float(0).value, 1.5);
  EXPECT_EQ(tags[9].Float(0).value, 2.25);
  EXPECT_EQ(tags[10].format(), Format::UndefVal);
  EXPECT_EQ(tags[10].Val.size(), 4u);
  // A value carried inside the entry reports ValOffset 0.
  EXPECT_EQ(tags[10].ValOffset, 0u);
  EXPECT_EQ(tf.Dirs[1].Tags[0].Int(0).value, 300);
}

INSTANTIATE_TEST_SUITE_P(BothOrders, TiffOrderTest,
                         ::testing::Values(ByteOrder::kLittleEndian, ByteOrder::kBigEndian),
                         [](const auto& info) {
                           // Names the instances after the "II" and "MM" order marks that open a
                           // TIFF header.
                           return info.param == ByteOrder::kBigEndian ? "MM" : "II";
                         });

TEST(TiffTest, DecodeFailures) {
  // A little-endian block of `size` bytes whose header points at the first directory `ifd0`.
  auto header = [](std::uint32_t ifd0, std::size_t size) {
    return TiffBlock(ByteOrder::kLittleEndian, size, ifd0);
  };

  TiffBlock self = header(8, 64);
  // The directory's next pointer names itself.
  self.Dir(8, {{0x100, DTShort, 1, 1}}, 8);
  TiffBlock back = header(8, 64);
  back.Dir(8, {{0x100, DTShort, 1, 1}}, 30);
  back.Dir(30, {{0x201, DTLong, 1, 1}}, 8);
  // IFD0 with two entries spans 8 to 38, and IFD1's next pointer 12 lands inside its entries.
  TiffBlock middle = header(8, 80);  // IFD1 points into the entries of IFD0
  middle.Dir(8, {{0x100, DTShort, 1, 1}, {0x101, DTShort, 1, 1}}, 40);
  middle.Dir(40, {{0x201, DTLong, 1, 1}}, 12);
  TiffBlock over = header(40, 80);  // IFD1 starts before IFD0 and runs over it
  // This directory runs from 20 to 20 + 2 + 24 + 4 = 50 and covers the empty one at 40, which is
  // read first.
  over.Dir(20, {{0x1, DTShort, 1, 1}, {0x2, DTShort, 1, 1}}, 0);
  over.Dir(40, {}, 20);
  TiffBlock big = header(8, 64);
  // As a next pointer, 0x80000000 fails with the same seek error that the "negative offset" case
  // gives as a first offset.
  big.Dir(8, {}, 0x80000000);

  struct Case {
    const char* name;
    Bytes in;
    std::string err;
  } cases[] = {
      {"empty", {}, "tiff: could not read tiff byte order"},
      {"one byte", B("I"), "tiff: could not read tiff byte order"},
      {"mixed mark", B("IM*\0\x08\0\0\0"), "tiff: could not read tiff byte order"},
      {"magic 43", B(std::string_view("II+\0\x08\0\0\0", 8)),
       "tiff: could not find special tiff marker"},
      {"no magic", B("MM"), "tiff: could not find special tiff marker"},
      {"short offset", B(std::string_view("II*\0\x08\0", 6)),
       "tiff: could not read offset to first IFD"},
      {"negative offset", header(0x80000000, 8).bytes(), "tiff: seek to IFD failed"},
      {"offset at end", header(8, 8).bytes(), "tiff: seek offset after EOF"},
      {"offset beyond", header(900, 64).bytes(), "tiff: seek offset after EOF"},
      {"self loop", self.bytes(), "tiff: recursive IFD"},
      {"IFD1 back to IFD0", back.bytes(), "tiff: recursive IFD"},
      {"into a directory", middle.bytes(), "tiff: recursive IFD"},
      {"over a directory", over.bytes(), "tiff: recursive IFD"},
      {"count cut", Cat({header(8, 8).bytes(), Bytes{1}}),
       "tiff: failed to read IFD tag count: unexpected EOF"},
      {"no next pointer", Cat({header(8, 8).bytes(), Bytes{0, 0}}),
       "tiff: falied to read offset to next IFD: EOF"},
      {"negative next", big.bytes(), "tiff: seek to IFD failed"},
  };
  // Each case decodes its own buffer. Errors are compared as whole texts, so every word of a
  // message must match.
  for (const Case& c : cases) {
    auto [t, err] = Decode(Buf(c.in));
    EXPECT_EQ(err.text(), c.err) << c.name;
  }
}

TEST(TiffTest, DecodeTagFailures) {
  // An entry at offset 0 of the buffer, followed by `extra` bytes.
  auto entry = [](std::uint16_t type, std::uint32_t count, std::uint32_t value, Bytes extra = {}) {
    // The 12 bytes are overwritten by one entry: id at 0, type at 2, count at 4, value or offset
    // at 8.
    TiffBlock t(ByteOrder::kLittleEndian, 12);
    t.Put16(0, 0x10F), t.Put16(2, type), t.Put32(4, count), t.Put32(8, value);
    // Anything in `extra` starts at offset 12, which is where the out-of-line cases point.
    return Cat({t.bytes(), extra});
  };
  struct Case {
    const char* name;
    Bytes in;
    std::string err;
  } cases[] = {
      {"nothing", {}, "tiff: tag id read failed: EOF"},
      {"id cut", {1}, "tiff: tag id read failed: unexpected EOF"},
      {"no type", {1, 0}, "tiff: tag type read failed: EOF"},
      {"count cut", {1, 0, 2, 0, 9}, "tiff: tag component count read failed: unexpected EOF"},
      {"count all ones", entry(DTAscii, 0xFFFFFFFF, 0), "invalid Count offset in tag"},
      {"unknown type", entry(13, 4, 0), "zero length tag value"},
      {"zero count", entry(DTLong, 0, 0), "zero length tag value"},
      {"inline cut", Bytes{1, 0, 2, 0, 3, 0, 0, 0, 'a'},
       "tiff: tag offset read failed: unexpected EOF"},
      {"offset cut", Bytes{1, 0, 2, 0, 9, 0, 0, 0}, "tiff: tag offset read failed: EOF"},
      {"value past end", entry(DTAscii, 8, 12), "tiff: tag value read failed: EOF"},
      {"value cut", entry(DTAscii, 8, 12, B("abc")), "tiff: short read of tag value"},
      // 4 * 0x40000001 wraps to 4 in 32 bits; the real size is 4 GiB and not there.
      {"wrapping count", entry(DTLong, 0x40000001, 0, B("abcdefgh")),
       "tiff: short read of tag value"},
      {"huge count", entry(DTDouble, 0x20000000, 12, B("abcdefgh")),
       "tiff: short read of tag value"},
  };
  // A fresh Reader starts each input at offset 0.
  for (const Case& c : cases) {
    Reader r(Buf(c.in));
    auto [tag, err] = DecodeTag(r, ByteOrder::kLittleEndian);
    EXPECT_EQ(err.text(), c.err) << c.name;
  }
  Reader r(Buf(entry(DTAscii, 8, 12, B("abc"))));
  // The short-read case also equals the exported ErrShortReadTagValue, so callers can match the
  // error by value as well as by text.
  EXPECT_EQ(DecodeTag(r, ByteOrder::kLittleEndian).err, ErrShortReadTagValue);
}

TEST(TiffTest, DirectoryStopsAtTheFirstBadEntryAndKeepsTheTagsBefore) {
  TiffBlock t(ByteOrder::kBigEndian, 8);
  // Three entries declared; the second has an unknown type. After it fails, the
  // reader stands behind its count field and the "next" pointer is read from the
  // entry's value field.
  std::size_t end =
      t.Dir(8, {{0x100, DTShort, 1, 5}, {0x101, 99, 1, 0x1234}, {0x102, DTShort, 1, 6}}, 0);
  // Dir returns the end of what it wrote: 8 + 2 + 3*12 + 4 for three entries.
  ASSERT_EQ(end, 8u + 2 + 36 + 4);
  Reader r(Buf(t.bytes()));
  // DecodeDir reads from the reader's current position, so the reader is first moved to the
  // directory.
  ASSERT_FALSE(r.Seek(8));
  auto [d, err] = DecodeDir(r, ByteOrder::kBigEndian);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(d.dir.Tags.size(), 1u);
  EXPECT_EQ(d.dir.Tags[0].Int(0).value, 5);
  // 0x1234 is the value field of the failed second entry, read as the next pointer.
  EXPECT_EQ(d.next, 0x1234);

  // A negative count reads no entries.
  TiffBlock n(ByteOrder::kLittleEndian, 8);
  // A count of 0xFFFF is the negative count, and the next pointer at 10 is 0.
  n.Put16(8, 0xFFFF), n.Put32(10, 0);
  Reader rn(Buf(n.bytes()));
  ASSERT_FALSE(rn.Seek(8));
  auto [dn, nerr] = DecodeDir(rn, ByteOrder::kLittleEndian);
  ASSERT_FALSE(nerr);
  EXPECT_TRUE(dn.dir.Tags.empty());
}

TEST(TiffTest, AccessorsCheckFormatAndIndex) {
  TiffBlock t(ByteOrder::kLittleEndian, 64);
  // Written little endian, the value's lowest byte comes first, so the string expected below reads
  // "cba" and the fourth byte ends it. The two shorts in 0x00070006 are 6, then 7.
  t.Dir(8,
        {{0x10F, DTAscii, 4, 0x00616263},
         {0x11A, DTRational, 1, 52},
         {0x100, DTShort, 2, 0x00070006}},
        0);
  // With a zero denominator, Rat2 still returns the raw pair, but Rat reports an error.
  t.Put32(52, 3), t.Put32(56, 0);  // zero denominator
  auto [tf, err] = Decode(Buf(t.bytes()));
  ASSERT_FALSE(err) << err.text();
  const auto& tags = tf.Dirs[0].Tags;
  EXPECT_EQ(tags[0].StringVal().value, "cba");
  // A type mismatch names both the stored type and the requested one.
  EXPECT_EQ(tags[0].Int(0).err.text(), "cannot convert tag type 'ascii' into 'int'");
  EXPECT_EQ(tags[1].Float(0).err.text(), "cannot convert tag type 'rational' into 'float'");
  EXPECT_EQ(tags[2].StringVal().err.text(), "cannot convert tag type 'short' into 'string'");
  EXPECT_EQ(tags[1].Rat2(0).value, (std::pair<std::int64_t, std::int64_t>{3, 0}));
  EXPECT_TRUE(tags[1].Rat(0).err);
  EXPECT_EQ(tags[2].Int(1).value, 7);
  // Index 2 is past the two values.
  EXPECT_TRUE(tags[2].Int(2).err);
  EXPECT_EQ(tags[2].NumValues(), 2u);
}

TEST(TiffTest, DecodeFromAStreamReadsItWhole) {
  TiffBlock t(ByteOrder::kBigEndian, 8);
  t.Dir(8, {{0x112, DTShort, 1, 6}}, 0);
  // Decode also accepts a stream, reads it to the end and decodes the bytes as if they were a
  // buffer.
  io::BytesReader r(t.bytes());
  auto [tf, err] = Decode(r);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(tf.Dirs.at(0).Tags.at(0).Int(0).value, 6);
}

}  // namespace
}  // namespace core::tiff
