/*
 * Tests ReadJpegStructure, KeepJpegExtras and HasJpegExtras on files built by the test fixtures. A
 * table of cases checks where the primary picture ends, the trailer's size, whether an MPF index
 * and a container XMP are found, and that damaged files fail with kInvalidData and a message. The
 * other tests pass an original and an encoder result to KeepJpegExtras, then read the output back
 * with ReadJpegStructure. They check that the trailer is kept byte for byte, that the MPF offsets
 * reach the moved second picture, and that files which cannot be kept valid are refused with
 * kUnsupported and no bytes.
 */
#include "img/jpeg_structure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "img/formats.h"
#include "testing/structure_fixtures.h"

namespace core::img {
namespace {

using fixture::Bytes;

// Takes the vector by value, so the fixture it is given stays whole; a keep larger than the size
// would pad with zero bytes instead of cutting.
Bytes cut(Bytes b, std::size_t keep) {
  b.resize(keep);
  return b;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool contains(const Bytes& hay, std::span<const std::uint8_t> needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A scan by hand: a stuffed byte, a restart marker and fill bytes before EOI,
// none of which may end the picture early.
const Bytes kHandScan = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F,
                         0x00, 0x12, 0xFF, 0x00, 0xD9, 0xFF, 0xD0, 0x56, 0xFF, 0xFF, 0xD9};

// An unset error means the file must be read; trailer is the number of bytes expected after the
// primary's EOI, and mpf and container say whether an MPF index and a container XMP must be found.
struct StructureCase {
  const char* name;
  std::function<Bytes()> file;
  std::optional<ErrorKind> error;  // set: refused with this kind
  std::size_t trailer = 0;
  bool mpf = false;
  bool container = false;
};

TEST(JpegStructureTest, FindsTheEndOfThePrimaryAndWhatFollows) {
  const Bytes jpeg = fixture::Jpeg(40, 24, 1);
  const Bytes video = fixture::Pattern(3000, 7);
  // The lambdas capture jpeg and video by reference and build each file only when the loop calls
  // them; a case that gives only a name and a file expects success with no trailer, no MPF and no
  // container.
  const StructureCase cases[] = {
      {"plain", [&] { return jpeg; }},
      {"progressive", [] { return fixture::Jpeg(40, 24, 2, true); }},
      {"hand scan with stuffing, restart and fill", [] { return kHandScan; }},
      {"motion photo", [&] { return fixture::MotionPhoto(jpeg, video); }, {}, 3000, false, true},
      {"multi-picture",
       [&] { return fixture::MultiPicture(jpeg, fixture::Jpeg(16, 8, 3)); },
       {},
       fixture::Jpeg(16, 8, 3).size(),
       true},
      {"trailer without XMP", [&] { return concat(jpeg, video); }, {}, 3000},
      {"half a file", [&] { return cut(jpeg, jpeg.size() / 2); }, ErrorKind::kInvalidData},
      {"no end-of-image marker", [&] { return cut(jpeg, jpeg.size() - 2); },
       ErrorKind::kInvalidData},
      {"cut inside the headers", [&] { return cut(jpeg, 30); }, ErrorKind::kInvalidData},
      {"hand scan without its end", [] { return cut(kHandScan, kHandScan.size() - 2); },
       ErrorKind::kInvalidData},
      {"no scan at all",
       [] {
         // SOI straight followed by EOI: both markers are present but there is no scan, and the
         // reader must still reject it.
         return Bytes{0xFF, 0xD8, 0xFF, 0xD9};
       },
       ErrorKind::kInvalidData},
      {"not a JPEG",
       [] {
         // A PNG signature, whose first two bytes are not SOI.
         return Bytes{0x89, 'P', 'N', 'G'};
       },
       ErrorKind::kInvalidData},
      {"segment length below 2",
       [] { return Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xD9}; },
       ErrorKind::kInvalidData},
      {"multi-picture index cut short",
       [&] {
         // The length 0x000A counts the field itself plus eight payload bytes ('MPF', NUL, 'II',
         // 42, 0), so the segment is whole but its TIFF header stops after the byte order and
         // magic number, before the 4-byte IFD offset.
         return fixture::InsertAfterSoi(
             jpeg, {0xFF, 0xE2, 0x00, 0x0A, 'M', 'P', 'F', 0, 'I', 'I', 42, 0});
       },
       ErrorKind::kInvalidData},
  };
  for (const StructureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = c.file();
    auto [s, err] = ReadJpegStructure(file);
    // An error case checks only the kind and that some message is given; the structure is not
    // inspected.
    if (c.error) {
      EXPECT_TRUE(err.Is(*c.error)) << err.text();
      EXPECT_FALSE(err.text().empty());
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    // Primary plus trailer must cover the whole file; with a 3000-byte video appended, primary_end
    // is file.size() - 3000.
    EXPECT_EQ(s.primary_end + c.trailer, file.size());
    EXPECT_EQ(s.trailer.size, c.trailer);
    EXPECT_EQ(s.has_mpf(), c.mpf);
    EXPECT_EQ(!s.container_xmp.empty(), c.container);
    if (c.container) {
      // For a motion photo the directory's summed lengths equal the trailer exactly; a directory
      // that claims more than the trailer is refused in RefusesWhatCannotBeKeptValid.
      EXPECT_EQ(s.container_length, c.trailer);
    }
    EXPECT_EQ(HasJpegExtras(s), c.trailer != 0 || c.mpf);
  }
}

// What a re-encode gives back: a different picture of its own size, with a JFIF
// APP0 segment as encoders write it, and no XMP or MPF of its own.
Bytes encoderResult() { return fixture::Jpeg(40, 24, 9); }

TEST(JpegStructureTest, KeepsTheTrailerAndTheContainerXmp) {
  const Bytes video = fixture::Pattern(5000, 3);
  const Bytes original = fixture::MotionPhoto(fixture::Jpeg(40, 24, 1), video);
  const Bytes encoded = encoderResult();
  auto [out, err] = KeepJpegExtras(original, encoded);
  ASSERT_FALSE(err) << err.text();
  ASSERT_GT(out.size(), video.size());
  EXPECT_TRUE(std::equal(video.begin(), video.end(), out.end() - video.size()));
  // The fixture rebuilds the container segment for the same length, and it must appear verbatim in
  // the output.
  EXPECT_TRUE(contains(out, fixture::ContainerXmpSegment(video.size())));

  auto [s, serr] = ReadJpegStructure(out);
  ASSERT_FALSE(serr) << serr.text();
  EXPECT_EQ(s.trailer.size, video.size());
  EXPECT_EQ(s.container_length, video.size());
  // The picture is the encoder's and decodes.
  EXPECT_FALSE(DecodeImageBytes({out.data(), s.primary_end}).err);
  // The primary grows by exactly the carried-over XMP segment and by nothing else.
  EXPECT_EQ(s.primary_end, encoded.size() + fixture::ContainerXmpSegment(video.size()).size());
}

TEST(JpegStructureTest, TrailerWithoutXmpIsKeptAlone) {
  const Bytes tail = fixture::Pattern(777, 5);
  Bytes original = fixture::Jpeg(40, 24, 1);
  original.insert(original.end(), tail.begin(), tail.end());
  const Bytes encoded = encoderResult();
  auto [out, err] = KeepJpegExtras(original, encoded);
  ASSERT_FALSE(err) << err.text();
  // With no container XMP nothing is inserted into the encoder's picture: the output is encoded
  // followed by the 777 bytes.
  EXPECT_EQ(out, concat(encoded, tail));
}

TEST(JpegStructureTest, NothingToKeepGivesTheEncoderResult) {
  const Bytes encoded = encoderResult();
  auto [out, err] = KeepJpegExtras(fixture::Jpeg(40, 24, 1), encoded);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(out, encoded);
}

TEST(JpegStructureTest, MultiPictureIndexPointsAtTheSecondPictureInTheResult) {
  const Bytes second = fixture::Jpeg(16, 8, 4);
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian index" : "little-endian index");
    const Bytes original = fixture::MultiPicture(fixture::Jpeg(40, 24, 1), second, big);
    // The fixture's own index is right to begin with.
    auto before = fixture::MpfSecondaries(original);
    ASSERT_EQ(before.size(), 1u);
    // This treats the entry's offset as a position in the whole file, with the second picture as
    // the file's last bytes.
    ASSERT_EQ(before[0].offset + second.size(), original.size());

    // An encoder result much smaller than the original moves the second picture.
    const Bytes encoded = fixture::Jpeg(8, 8, 2);
    auto [out, err] = KeepJpegExtras(original, encoded);
    ASSERT_FALSE(err) << err.text();
    auto after = fixture::MpfSecondaries(out);
    ASSERT_EQ(after.size(), 1u);
    ASSERT_EQ(after[0].size, second.size());
    ASSERT_EQ(after[0].offset + second.size(), out.size());
    EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin() + after[0].offset));
    auto decoded = DecodeImageBytes({out.data() + after[0].offset, after[0].size});
    ASSERT_FALSE(decoded.err) << decoded.err.text();
    // A width of 16 shows that the bytes at the new offset are the second picture and not the
    // primary.
    EXPECT_EQ(decoded.value.width, 16);

    // The primary's own entry gives its new size.
    auto [s, serr] = ReadJpegStructure(out);
    ASSERT_FALSE(serr);
    ASSERT_EQ(s.mpf.entries.size(), 2u);
    // Entry 0 is the primary; its size must equal primary_end, which includes the MPF segment
    // carried into the encoder's picture.
    EXPECT_EQ(s.mpf.entries[0].size, s.primary_end);
    EXPECT_EQ(s.primary_end, out.size() - second.size());
  }
}

TEST(JpegStructureTest, RefusesWhatCannotBeKeptValid) {
  const Bytes jpeg = fixture::Jpeg(40, 24, 1);
  const Bytes second = fixture::Jpeg(16, 8, 4);
  Bytes lostSecond = fixture::MultiPicture(jpeg, second);
  lostSecond.resize(lostSecond.size() - second.size());  // the index points past the end
  // The one zero byte keeps a non-empty trailer, so the file still has something to keep.
  lostSecond.push_back(0);                               // still something after the picture
  // The container XMP claims 9000 bytes, but only 100 follow the picture.
  Bytes shortVideo = fixture::InsertAfterSoi(jpeg, fixture::ContainerXmpSegment(9000));
  const Bytes video = fixture::Pattern(100, 1);
  shortVideo.insert(shortVideo.end(), video.begin(), video.end());

  const struct {
    const char* name;
    Bytes original;
    const char* says;
  } cases[] = {
      {"index points outside the file", lostSecond, "picture after the first that cannot be kept"},
      {"container longer than the trailer", shortVideo,
       "data after the picture that cannot be kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, err] = KeepJpegExtras(c.original, encoderResult());
    EXPECT_TRUE(err.Is(ErrorKind::kUnsupported)) << err.text();
    EXPECT_NE(err.text().find(c.says), std::string::npos) << err.text();
    // A refusal returns no bytes at all, never a partial result.
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace core::img
