// The cjpeg-mod program as the JPEG adapter runs it: from the tool directory,
// with the adapter's argument vector, output on standard output.
#include <gtest/gtest.h>

// clang-format off
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/test_images.h"
#include "testing/tools/tool_images.h"
#include "tools/cjpeg_mod/coef_image.h"
#include "tools/cjpeg_mod/encoder.h"
#include "tools/cjpeg_mod/options.h"
#include "tools/cjpeg_mod/quant_table.h"
#include "tools/cjpeg_mod/trellis_params.h"

namespace core::cjpeg {
namespace {

using tooltest::Bytes;
using tooltest::RunTool;

// One marker segment: marker is the byte after 0xFF, and payload is the segment's bytes after its
// two-byte big-endian length.
struct Segment {
  int marker;
  std::string payload;  // without the length field
};

// The marker segments between SOI and the first SOS.
// A width x height RGB picture whose sample (x, y, c) is sample(x, y, c).
template <class Sample>
img::Image ColourPicture(int width, int height, Sample sample) {
  // Pixels are interleaved three bytes per pixel, with rows running top to bottom.
  img::Image out{.width = width,
                 .height = height,
                 .channels = 3,
                 .pixels = std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 3))};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Sample (x, y, c) sits at (y * width + x) * 3 + c; for width 4, x 2, y 1 and c 1 that is
      // 19. The cast to uint8_t keeps any value outside 0..255 modulo 256.
      for (int c = 0; c < 3; ++c)
        out.pixels[static_cast<std::size_t>((y * width + x) * 3 + c)] =
            static_cast<std::uint8_t>(sample(x, y, c));
    }
  }
  return out;
}

// The encoder's options at the JPEG adapter's settings.
Options AdapterOptions() {
  // These fields match the flags AdapterArgs passes, so the in-process Reencode tests and the
  // RunTool tests encode with the same settings.
  Options o;
  o.optimize = true;
  o.quant_baseline = true;
  o.quality = 67;
  o.sample_h = o.sample_v = 1;
  o.quant_table = 3;
  return o;
}

// Starts after the two SOI bytes. For FF E0 00 10 at position 2, the marker is 0xE0 and the length
// 16, the payload is the 14 bytes from position 6, and the next segment begins at 20.
std::vector<Segment> HeaderSegments(const std::string& jpeg) {
  std::vector<Segment> out;
  std::size_t pos = 2;
  // Stops where the next byte is not 0xFF or fewer than four bytes remain for marker and length.
  while (pos + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[pos]) == 0xFF) {
    const int marker = static_cast<unsigned char>(jpeg[pos + 1]);
    const std::size_t len = static_cast<std::size_t>(
        static_cast<unsigned char>(jpeg[pos + 2]) << 8 | static_cast<unsigned char>(jpeg[pos + 3]));
    // The length counts its own two bytes, so a value below 2 is malformed; a segment that runs
    // past the end is dropped rather than cut.
    if (len < 2 || pos + 2 + len > jpeg.size()) break;
    out.push_back({marker, jpeg.substr(pos + 4, len - 2)});
    // SOS is kept but ends the walk, since entropy-coded data without a length field follows it.
    if (marker == 0xDA) break;
    pos += 2 + len;
  }
  return out;
}

// The input path comes last, after the flags, as in the adapter's argument vector.
std::vector<std::string> AdapterArgs(const std::string& path, int quality = 67) {
  return {"-optimize",
          "-quant-baseline",
          "-quality",
          std::to_string(quality),
          "-sample",
          "1x1",
          "-quant-table",
          "3",
          path};
}

class CjpegModTest : public ::testing::Test {
 protected:
  // Returns the path of the file written in the fixture's temporary directory.
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    return dir_.WriteFile(name, std::string(bytes.begin(), bytes.end()));
  }
  core::testing::TempDir dir_;
};

// The DQT segments (slot and 64 values in natural order) and each frame
// component's sampling byte and table slot.
struct Layout {
  std::vector<std::pair<int, QuantTable>> tables;
  std::vector<std::pair<int, int>> components;
};

// Works on the segments HeaderSegments finds, so only tables and frames ahead of the first SOS
// count.
Layout ReadLayout(const std::string& jpeg) {
  Layout l;
  for (const Segment& s : HeaderSegments(jpeg)) {
    if (s.marker == 0xDB) {
      // A 65-byte payload is the precision-and-slot byte plus 64 one-byte values; any other size
      // is recorded as a failure and skipped.
      EXPECT_EQ(s.payload.size(), 65u);  // one 8-bit table per segment
      if (s.payload.size() != 65u) continue;
      QuantTable t{};
      // The file stores the values in zigzag order; kZigzagToNatural puts value k at its natural
      // index, so the table compares with the natural-order tables the tests build.
      for (std::size_t k = 0; k < 64; ++k)
        t[static_cast<std::size_t>(kZigzagToNatural[k])] =
            static_cast<unsigned char>(s.payload[1 + k]);
      // With 8-bit precision the first byte's high nibble is 0, so the byte equals the slot.
      l.tables.emplace_back(s.payload[0], t);
    }
    // SOF0, SOF1 and SOF2 payloads hold precision, height and width, then the component count at
    // byte 5. Each component's three bytes follow from byte 6: identifier, sampling byte (0x11 for
    // 1x1) and table slot.
    if (s.marker == 0xC0 || s.marker == 0xC1 || s.marker == 0xC2) {
      const int n = static_cast<unsigned char>(s.payload[5]);
      for (int c = 0; c < n; ++c) {
        l.components.emplace_back(
            static_cast<unsigned char>(s.payload[static_cast<std::size_t>(7 + 3 * c)]),
            static_cast<unsigned char>(s.payload[static_cast<std::size_t>(8 + 3 * c)]));
      }
    }
  }
  return l;
}

// Table 3 at 66 % for luminance; chrominance with the coarser table by default,
// with the same table under -chroma-quant 1,1; grey pictures have one table.
TEST_F(CjpegModTest, ReencodesWithTable3AndDecodesClose) {
  // Neither 203 nor 97 is a multiple of 8, so edge blocks are partial; the output must still
  // decode at the exact size.
  const img::Image src = img::testimg::SyntheticPhoto(203, 97, 3);  // not a multiple of 8
  const std::string path = Write("in.jpg", img::testimg::EncodeJpeg(src, {.quality = 95}));
  const std::string grey_path =
      Write("grey.jpg", img::testimg::EncodeJpeg(img::testimg::SyntheticPhoto(40, 30, 1), {}));
  // The expected tables are built with the library's own table functions, scaled at 66 for the
  // adapter's quality 67.
  const QuantTable luma = ScaleQuantTable(kQuantTable3, 66, true);
  const QuantTable chroma = CoarserTable(luma, kDefaultChromaLow, kDefaultChromaHigh, true);
  std::vector<std::string> one_table = AdapterArgs(path);
  // -chroma-quant 1,1 goes in front, so every other flag and the path stay as the adapter passes
  // them.
  one_table.insert(one_table.begin(), {"-chroma-quant", "1,1"});
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<int, QuantTable>> tables;
    std::vector<std::pair<int, int>> components;
  } cases[] = {
      {"adapter", AdapterArgs(path), {{0, luma}, {1, chroma}}, {{0x11, 0}, {0x11, 1}, {0x11, 1}}},
      {"one table", one_table, {{0, luma}}, {{0x11, 0}, {0x11, 0}, {0x11, 0}}},
      {"grey", AdapterArgs(grey_path), {{0, luma}}, {{0x11, 0}}},
  };
  std::size_t adapter_size = 0, one_table_size = 0;
  for (const auto& c : cases) {
    const ProcessResult r = RunTool("cjpeg-mod", c.args);
    ASSERT_FALSE(r.start_error) << r.start_error.text();
    EXPECT_EQ(r.exit_status, 0) << c.name;
    EXPECT_EQ(r.stderr_bytes, "") << c.name;
    const Layout l = ReadLayout(r.stdout_bytes);
    EXPECT_EQ(l.tables, c.tables) << c.name;
    EXPECT_EQ(l.components, c.components) << c.name;
    // The grey case, with one table and one component, checks only its layout; the decode, PSNR
    // and size checks apply to the colour cases.
    if (c.tables.size() == 1 && c.components.size() == 1) continue;
    const img::Image out = img::testimg::DecodeJpeg(Bytes(r.stdout_bytes));
    ASSERT_EQ(out.width, 203);
    ASSERT_EQ(out.height, 97);
    EXPECT_GT(img::testimg::Psnr(src, out), 30) << c.name;
    (c.tables.size() == 2 ? adapter_size : one_table_size) = r.stdout_bytes.size();
  }
  // Coarser colour detail costs fewer bytes.
  EXPECT_LT(adapter_size, one_table_size);
}

// At every quality the adapter may pass, the tool keeps its output format (a
// luminance table, the coarser chrominance table, 1x1 sampling), the result
// decodes close to the source, and it is never larger than the input at a
// quality below the input's own; -chroma-quant sets the chrominance table.
TEST_F(CjpegModTest, EveryQualityKeepsTheFormatAndStaysBelowTheInput) {
  const img::Image src = img::testimg::SyntheticPhoto(160, 120, 3);
  const std::vector<std::uint8_t> input = img::testimg::EncodeJpeg(src, {.quality = 95});
  const std::string path = Write("q.jpg", input);
  for (const int quality : {1, 20, 40, 60, 67, 75, 85, 90}) {
    // The luminance table for this quality comes from QualityScaling rather than a fixed scale.
    const QuantTable luma = ScaleQuantTable(kQuantTable3, QualityScaling(quality), true);
    const ProcessResult r = RunTool("cjpeg-mod", AdapterArgs(path, quality));
    ASSERT_EQ(r.exit_status, 0) << quality << ": " << r.stderr_bytes;
    EXPECT_EQ(r.stderr_bytes, "") << quality;
    const Layout l = ReadLayout(r.stdout_bytes);
    const std::vector<std::pair<int, QuantTable>> tables = {
        {0, luma}, {1, CoarserTable(luma, kDefaultChromaLow, kDefaultChromaHigh, true)}};
    EXPECT_EQ(l.tables, tables) << quality;
    EXPECT_EQ(l.components, (std::vector<std::pair<int, int>>{{0x11, 0}, {0x11, 1}, {0x11, 1}}))
        << quality;
    // The input was encoded at 95, above every quality in the list, so each output must be smaller
    // than it.
    EXPECT_LT(r.stdout_bytes.size(), input.size()) << quality;
    const img::Image out = img::testimg::DecodeJpeg(Bytes(r.stdout_bytes));
    ASSERT_EQ(out.width, 160);
    ASSERT_EQ(out.height, 120);
    // Below 60 the PSNR is not checked, but decoding at the right size still is.
    if (quality >= 60) {
      EXPECT_GT(img::testimg::Psnr(src, out), 28) << quality;
    }

    std::vector<std::string> given = AdapterArgs(path, quality);
    // The two numbers reach CoarserTable as its low and high arguments.
    given.insert(given.begin(), {"-chroma-quant", "2,3"});
    const ProcessResult g = RunTool("cjpeg-mod", given);
    ASSERT_EQ(g.exit_status, 0) << g.stderr_bytes;
    const std::vector<std::pair<int, QuantTable>> given_tables = {
        {0, luma}, {1, CoarserTable(luma, 2, 3, true)}};
    EXPECT_EQ(ReadLayout(g.stdout_bytes).tables, given_tables) << quality;
  }
}

TEST_F(CjpegModTest, CopiesAppAndCommentSegmentsByteForByte) {
  // The string lengths are given explicitly so the embedded zero bytes stay in the payloads.
  std::vector<std::uint8_t> exif = Bytes(std::string("Exif\0\0MM\0\x2a\0\0\0\x08\0\0", 16));
  std::vector<std::uint8_t> icc = Bytes(std::string("ICC_PROFILE\0\x01\x01", 14));
  // Another 3000 bytes, each i * 31 modulo 256, make the ICC payload large.
  for (int i = 0; i < 3000; ++i) icc.push_back(static_cast<std::uint8_t>(i * 31));
  const std::vector<std::uint8_t> xmp = Bytes("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>");
  const std::vector<std::uint8_t> comment = Bytes("made by a test \xff\x00 with odd bytes");
  std::vector<std::uint8_t> jpeg = tooltest::MakeJpeg(64, 48);
  // The checks at the end expect EXIF first and ICC second, so the segments added last must come
  // out at the front.
  jpeg = tooltest::AddJpegSegment(jpeg, 0xFE, comment);
  jpeg = tooltest::AddJpegSegment(jpeg, 0xE1, xmp);
  jpeg = tooltest::AddJpegSegment(jpeg, 0xE2, icc);
  jpeg = tooltest::AddJpegSegment(jpeg, 0xE1, exif);
  const std::string path = Write("meta.jpg", jpeg);

  const ProcessResult r = RunTool("cjpeg-mod", AdapterArgs(path));
  ASSERT_EQ(r.exit_status, 0) << r.stderr_bytes;
  std::vector<Segment> kept;
  for (const Segment& s : HeaderSegments(r.stdout_bytes)) {
    // APP0 to APP15 and COM are the segments the tool must copy.
    if ((s.marker >= 0xE0 && s.marker <= 0xEF) || s.marker == 0xFE) kept.push_back(s);
  }
  // The input's own order: EXIF, ICC, XMP, the comment, then the JFIF header of
  // the encoder that made the input.
  std::vector<Segment> in;
  for (const Segment& s : HeaderSegments(std::string(jpeg.begin(), jpeg.end()))) {
    if ((s.marker >= 0xE0 && s.marker <= 0xEF) || s.marker == 0xFE) in.push_back(s);
  }
  // Comparing against the input's own segments, rather than a fixed list, also covers the header
  // segment the input's encoder wrote.
  ASSERT_EQ(kept.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(kept[i].marker, in[i].marker) << i;
    EXPECT_EQ(kept[i].payload, in[i].payload) << i;
  }
  EXPECT_EQ(kept[0].payload, tooltest::Text(exif));
  EXPECT_EQ(kept[1].payload, tooltest::Text(icc));
  EXPECT_FALSE(img::testimg::DecodeJpeg(Bytes(r.stdout_bytes)).empty());
}

TEST_F(CjpegModTest, CorruptDataIsAWarningWithAnImage) {
  const std::vector<std::uint8_t> good = tooltest::MakeJpeg(160, 120);
  // Cut off the last third of the entropy-coded data.
  std::vector<std::uint8_t> cut(good.begin(),
                                good.begin() + static_cast<std::ptrdiff_t>(good.size() * 2 / 3));
  // Stray bytes in front of the end-of-image marker.
  std::vector<std::uint8_t> stray(good.begin(), good.end() - 2);
  // The final two bytes (EOI) were left off, 100 bytes of 0x5A are appended, and EOI is put back
  // after them.
  stray.insert(stray.end(), 100, 0x5A);
  stray.insert(stray.end(), {0xFF, 0xD9});
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {{"cut.jpg", cut}, {"stray.jpg", stray}};
  for (const auto& c : cases) {
    const ProcessResult r = RunTool("cjpeg-mod", AdapterArgs(Write(c.name, c.bytes)));
    // The tool must exit normally with status 0, print a libjpeg warning on stderr, and write a
    // picture that decodes at the full 160x120 size.
    EXPECT_TRUE(r.exited) << c.name;
    EXPECT_EQ(r.exit_status, 0) << c.name;
    EXPECT_NE(r.stderr_bytes.find("Corrupt JPEG data"), std::string::npos)
        << c.name << ": " << r.stderr_bytes;
    const img::Image out = img::testimg::DecodeJpeg(Bytes(r.stdout_bytes));
    EXPECT_EQ(out.width, 160) << c.name;
    EXPECT_EQ(out.height, 120) << c.name;
  }
}

// Each failure must give a non-zero status, nothing on stdout and the expected text on stderr; for
// the empty file only the tool's message prefix is checked.
TEST_F(CjpegModTest, FailuresGiveAStatusAndAMessage) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {AdapterArgs(Write("text.jpg", Bytes("this is not a picture"))), "Not a JPEG file"},
      {AdapterArgs(Write("empty.jpg", {})), "cjpeg-mod: "},
      {AdapterArgs(dir_.Join("missing.jpg")), "no such file or directory"},
      {{"-quality", "67", "-fast", dir_.Join("x.jpg")}, "unknown option: -fast"},
      {{"-quality"}, "usage: cjpeg-mod"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunTool("cjpeg-mod", c.args);
    EXPECT_TRUE(r.exited);
    EXPECT_NE(r.exit_status, 0) << c.message;
    EXPECT_EQ(r.stdout_bytes, "") << c.message;
    EXPECT_NE(r.stderr_bytes.find(c.message), std::string::npos) << r.stderr_bytes;
  }
}

TEST_F(CjpegModTest, GreyAndSubsampledLayouts) {
  const img::Image grey = img::testimg::SyntheticPhoto(45, 33, 1);
  const img::Image colour = img::testimg::SyntheticPhoto(45, 33, 3);
  const struct {
    const img::Image* src;
    const char* sample;
  } cases[] = {
      {&grey, "1x1"}, {&grey, "2x2"}, {&colour, "2x2"}, {&colour, "2x1"}, {&colour, "1x1"}};
  for (const auto& c : cases) {
    const std::string path = Write("layout.jpg", img::testimg::EncodeJpeg(*c.src, {.quality = 95}));
    // These runs use quality 90 without -quant-baseline or -quant-table. The 45x33 size leaves
    // partial blocks and, under 2x2 sampling, partial MCUs.
    const ProcessResult r =
        RunTool("cjpeg-mod", {"-optimize", "-quality", "90", "-sample", c.sample, path});
    ASSERT_EQ(r.exit_status, 0) << r.stderr_bytes;
    const img::Image out = img::testimg::DecodeJpeg(Bytes(r.stdout_bytes));
    // Only the channel count and a PSNR above 25 are checked, not the stored sampling bytes.
    ASSERT_EQ(out.channels, c.src->channels);
    EXPECT_GT(img::testimg::Psnr(*c.src, out), 25) << c.sample;
  }
}

// The scan layout: automatic choice takes the smaller of the two real files,
// and every layout decodes to the same pixels.
TEST(CjpegEncoderTest, AutoScansPickTheSmallerFile) {
  const std::vector<std::uint8_t> photo =
      img::testimg::EncodeJpeg(img::testimg::SyntheticPhoto(320, 240, 3), {.quality = 95});
  const std::vector<std::uint8_t> smooth = img::testimg::EncodeJpeg(
      ColourPicture(400, 300, [](int x, int y, int c) { return (x + y * c) / 3; }),
      {.quality = 95});
  // A single 8x8 block, the smallest input.
  const std::vector<std::uint8_t> tiny = tooltest::MakeJpeg(8, 8);
  const std::vector<std::uint8_t>* inputs[] = {&photo, &smooth, &tiny};
  for (const std::vector<std::uint8_t>* input : inputs) {
    Options o = AdapterOptions();
    o.scans = ScanMode::kSequential;
    const EncodeResult seq = Reencode(*input, o);
    o.scans = ScanMode::kProgressive;
    const EncodeResult prog = Reencode(*input, o);
    o.scans = ScanMode::kAuto;
    const EncodeResult autos = Reencode(*input, o);
    ASSERT_FALSE(seq.err || prog.err || autos.err);
    // Auto must match the smaller result to the byte, not just come close.
    EXPECT_EQ(autos.jpeg.size(), std::min(seq.jpeg.size(), prog.jpeg.size()))
        << "sequential " << seq.jpeg.size() << ", progressive " << prog.jpeg.size();
    const img::Image a = img::testimg::DecodeJpeg(Bytes(seq.jpeg));
    const img::Image b = img::testimg::DecodeJpeg(Bytes(prog.jpeg));
    // The scan layout only orders the levels in the file, so both must decode to identical pixels.
    EXPECT_EQ(a.pixels, b.pixels);
  }
}

// The trellis spends fewer bits than the single-coefficient pass and keeps the
// picture close to the source, after the blocks or inside the block loop, with
// and without the error cap; scans laid out either way decode alike.
TEST(CjpegEncoderTest, TrellisSavesBitsAndKeepsThePictureClose) {
  const img::Image src = img::testimg::SyntheticPhoto(320, 240, 3);
  const std::vector<std::uint8_t> input = img::testimg::EncodeJpeg(src, {.quality = 95});
  Options o = AdapterOptions();
  // With trellis off, this run gives the size and PSNR each setting is measured against.
  o.trellis = false;
  const EncodeResult plain = Reencode(input, o);
  ASSERT_FALSE(plain.err);
  const img::Image a = img::testimg::DecodeJpeg(Bytes(plain.jpeg));
  const double psnr_plain = img::testimg::Psnr(src, a);
  for (const char* settings : {"passes=2,cap=off,alpha=0,adapt=0", "passes=1,cap=1:2",
                               "passes=0,cap=1:2,adapt=0", "passes=0,cap=1:2,adapt=1"}) {
    SCOPED_TRACE(settings);
    o.trellis = true;
    // scans is set again on each pass because the sequential run below changes it.
    o.scans = ScanMode::kAuto;
    // A false result means the settings string parsed.
    ASSERT_FALSE(ParseTrellisParams(settings, o.trellis_params));
    const EncodeResult trellis = Reencode(input, o);
    o.scans = ScanMode::kSequential;
    const EncodeResult sequential = Reencode(input, o);
    ASSERT_FALSE(trellis.err || sequential.err);
    // The output must be at least 2% smaller: with a 10000-byte plain file, the trellis output
    // must be under 9800 bytes.
    EXPECT_LT(trellis.jpeg.size(), plain.jpeg.size() * 98 / 100) << plain.jpeg.size();
    const img::Image b = img::testimg::DecodeJpeg(Bytes(trellis.jpeg));
    const double psnr_trellis = img::testimg::Psnr(src, b);
    EXPECT_GT(psnr_trellis, 30);
    // The PSNR may fall by less than 1.5 dB from the plain encode.
    EXPECT_GT(psnr_trellis, psnr_plain - 1.5) << "plain " << psnr_plain;
    EXPECT_EQ(img::testimg::DecodeJpeg(Bytes(sequential.jpeg)).pixels, b.pixels);
  }
}

// Every component's quantised blocks of a JPEG file, in raster order.
std::vector<std::vector<Block>> ReadLevels(const std::string& jpeg) {
  // jpeg_std_error's default error_exit ends the process on a fatal error, so this reader suits
  // only files the test expects to be valid.
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(jpeg.data()),
               static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&d, TRUE);
  // Reads the quantised coefficients without an inverse DCT; libjpeg stores each block in natural
  // order, as Block does.
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  std::vector<std::vector<Block>> out(static_cast<std::size_t>(d.num_components));
  for (int c = 0; c < d.num_components; ++c) {
    const jpeg_component_info& ci = d.comp_info[c];
    for (JDIMENSION y = 0; y < ci.height_in_blocks; ++y) {
      JBLOCKARRAY row =
          (*d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d), arrays[c], y, 1, FALSE);
      for (JDIMENSION x = 0; x < ci.width_in_blocks; ++x) {
        Block b;
        for (std::size_t k = 0; k < 64; ++k) b[k] = row[0][x][k];
        out[static_cast<std::size_t>(c)].push_back(b);
      }
    }
  }
  // Finishing and destroying release libjpeg's memory, including the coefficient arrays.
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

// The DC choice (against rounded DC levels) changes DC levels only, by at most
// one step, saves bits on a smooth picture and a textured one, and keeps both
// close to the source.
TEST(CjpegEncoderTest, DcChoiceMovesDcLevelsByAtMostOneStepAndSavesBits) {
  // A smooth gradient: at x 255, y 191, c 0 the sample is 60 + (255 + 573) / 40 = 80, and no
  // sample goes above 83.
  img::Image smooth = ColourPicture(
      256, 192, [](int x, int y, int c) { return 60 + (x * (c + 1) + y * (3 - c)) / 40; });
  img::Image photo = img::testimg::SyntheticPhoto(240, 160, 3);
  for (const img::Image* src : {&smooth, &photo}) {
    const std::vector<std::uint8_t> input = img::testimg::EncodeJpeg(*src, {.quality = 95});
    Options o = AdapterOptions();
    const EncodeResult chosen = Reencode(input, o);  // the DC choice is the default
    // With dc_rdo off the DC levels are plainly rounded, which gives the comparison.
    o.dc_rdo = false;
    const EncodeResult rounded = Reencode(input, o);
    ASSERT_FALSE(rounded.err || chosen.err);
    EXPECT_LT(chosen.jpeg.size(), rounded.jpeg.size()) << src->width;
    const auto a = ReadLevels(rounded.jpeg), b = ReadLevels(chosen.jpeg);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    int moved = 0;
    for (std::size_t c = 0; c < 3; ++c) {
      ASSERT_EQ(a[c].size(), b[c].size());
      for (std::size_t i = 0; i < a[c].size(); ++i) {
        // No DC level may move more than one step, the range ChooseDcLevels' three states allow,
        // and the AC levels must be identical.
        ASSERT_LE(std::abs(a[c][i][0] - b[c][i][0]), 1) << "component " << c << " block " << i;
        moved += a[c][i][0] != b[c][i][0];
        for (std::size_t k = 1; k < 64; ++k) ASSERT_EQ(a[c][i][k], b[c][i][k]);
      }
    }
    // At least one DC level must differ from its rounded value.
    EXPECT_GT(moved, 0);
    const double psnr_rounded =
        img::testimg::Psnr(*src, img::testimg::DecodeJpeg(Bytes(rounded.jpeg)));
    const double psnr_chosen =
        img::testimg::Psnr(*src, img::testimg::DecodeJpeg(Bytes(chosen.jpeg)));
    EXPECT_GT(psnr_chosen, psnr_rounded - 1.0);
  }
}

// The choice of whole colour blocks leaves the luminance alone and codes more
// colour blocks with their DC level only.
TEST(CjpegEncoderTest, ColourBlockChoiceDropsColourDetailOnly) {
  const std::vector<std::uint8_t> input =
      img::testimg::EncodeJpeg(img::testimg::SyntheticPhoto(240, 160, 3), {.quality = 95});
  Options o = AdapterOptions();
  const EncodeResult plain = Reencode(input, o);
  o.chroma_block_rdo = true;
  // The plain run keeps the options' defaults for these two fields.
  o.chroma_block_strength = 1.0f;
  const EncodeResult chosen = Reencode(input, o);
  ASSERT_FALSE(plain.err || chosen.err);
  EXPECT_LT(chosen.jpeg.size(), plain.jpeg.size());
  const auto a = ReadLevels(plain.jpeg), b = ReadLevels(chosen.jpeg);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  // The luminance plane must come out the same, level for level.
  EXPECT_EQ(a[0], b[0]);
  const auto with_ac = [](const std::vector<Block>& blocks) {
    int n = 0;
    for (const Block& blk : blocks)
      n += std::any_of(blk.begin() + 1, blk.end(), [](auto v) { return v != 0; });
    return n;
  };
  for (std::size_t c = 1; c < 3; ++c) {
    EXPECT_LT(with_ac(b[c]), with_ac(a[c])) << "component " << c;
    for (std::size_t i = 0; i < b[c].size(); ++i) {
      // Any block that differs must be one the choice dropped: the same DC and every AC level
      // zero.
      const bool dropped = a[c][i] != b[c][i];
      if (!dropped) continue;
      EXPECT_EQ(b[c][i][0], a[c][i][0]);
      EXPECT_TRUE(std::all_of(b[c][i].begin() + 1, b[c][i].end(), [](auto v) { return v == 0; }));
    }
  }
}

}  // namespace
}  // namespace core::cjpeg
