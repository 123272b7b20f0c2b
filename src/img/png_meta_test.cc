/*
 * Tests the PNG chunk helpers against chunks built by hand. Chunk() writes the wire form with a
 * CRC computed by zlib, or with a forced wrong CRC, and Cat() joins such chunks behind the
 * signature into whole files. Table tests cover single-chunk parsing and the colour-profile probe.
 * Other tests follow one chunk through SetType, SetData, CRC() and RefreshCRC(), and whole files
 * through parsing, insertion before PLTE or IDAT and reserialisation. The last test checks the
 * result with spng and DecodeImageBytes.
 */
#include "img/png_meta.h"

#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "img/formats.h"
#include "testing/test_codecs.h"

namespace core::img {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The CRC runs over the four type bytes and then the data, the same span PNGChunk covers, so a
// matching CRC here makes IsValid() true on the parsed chunk.
std::uint32_t Crc(std::string_view type, const Bytes& data) {
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  // (zlib treats a null buffer as a request for the initial value, so skip empty data.)
  if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  return static_cast<std::uint32_t>(crc);
}

// Most significant byte first, as PNG lengths and CRCs are stored; for example, 13 becomes 00 00
// 00 0D.
void PutBE32(Bytes& out, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// One chunk on the wire with a correct CRC (or the given wrong one).
Bytes Chunk(std::string_view type, const Bytes& data = {},
            std::optional<std::uint32_t> crc = std::nullopt) {
  Bytes out;
  PutBE32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // A given crc replaces the computed one, so the chunk parses but fails IsValid().
  PutBE32(out, crc.value_or(Crc(type, data)));
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kSig(kPNGSignature.begin(), kPNGSignature.end());
// Thirteen data bytes, the data length the "IHDR with more behind" case expects.
const Bytes kIHDR = Chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0});
const Bytes kIDAT = Chunk("IDAT", {0x78, 0x9C, 0x63, 0x60, 0x60, 0x60, 0, 0, 0, 4, 0, 1});
const Bytes kIEND = Chunk("IEND");

TEST(PNGChunkTest, ParseTable) {
  const struct {
    const char* name;
    Bytes bytes;
    bool ok;
    const char* type;
    std::size_t data_len;
  } kCases[] = {
      {"empty", {}, false, "", 0},
      {"three bytes", {0, 0, 0}, false, "", 0},
      {"length only", {0, 0, 0, 0}, false, "", 0},
      {"crc cut", Bytes(kIEND.begin(), kIEND.end() - 1), false, "", 0},
      {"data cut", {0, 0, 0, 5, 't', 'E', 'X', 't', 1, 2, 3, 4, 0, 0, 0, 0}, false, "", 0},
      // A length near 2^32 must not wrap around when 12 is added.
      {"huge length",
       {0xFF, 0xFF, 0xFF, 0xF8, 'I', 'D', 'A', 'T', 0, 0, 0, 0, 0, 0, 0, 0},
       false,
       "",
       0},
      {"IEND", kIEND, true, "IEND", 0},
      {"IHDR with more behind", Cat({kIHDR, kIEND}), true, "IHDR", 13},
      {"wrong CRC still parses", Chunk("gAMA", {0, 1, 2, 3}, 0xDEADBEEF), true, "gAMA", 4},
  };
  for (const auto& c : kCases) {
    // Each case is the whole buffer. Parsing reads only the first chunk, so trailing chunks are
    // ignored.
    auto [chunk, err] = ParsePNGChunk(c.bytes);
    if (!c.ok) {
      // Every failing case, whether the header is short or the data or CRC is cut, reports the
      // same ErrPNGChunkLength.
      EXPECT_EQ(err, ErrPNGChunkLength) << c.name;
      EXPECT_EQ(err.text(), "LEN ERROR");
      continue;
    }
    ASSERT_FALSE(err) << c.name;
    EXPECT_EQ(chunk.TypeName(), c.type) << c.name;
    EXPECT_EQ(chunk.Data().size(), c.data_len) << c.name;
    EXPECT_FALSE(chunk.IsDirty()) << c.name;
    // The data is a view into the parsed buffer, not a copy.
    if (c.data_len > 0) {
      // The data starts 8 bytes into the chunk, after the 4 length bytes and the 4 type bytes.
      EXPECT_EQ(chunk.Data().data(), c.bytes.data() + 8) << c.name;
    }
  }
}

TEST(PNGChunkTest, ValidityAndSerialisationOfParsedChunks) {
  auto [good, err] = ParsePNGChunk(kIEND);
  ASSERT_FALSE(err);
  EXPECT_TRUE(good.IsValid());
  // 0 data bytes + 12 gives 12.
  EXPECT_EQ(good.Length(), 12u);
  EXPECT_EQ(good.Bytes(), kIEND);
  // The CRC of an empty IEND chunk is fixed by the format: AE 42 60 82.
  EXPECT_EQ(good.CRC(), (std::array<std::uint8_t, 4>{0xAE, 0x42, 0x60, 0x82}));

  const Bytes bad_bytes = Chunk("gAMA", {0, 1, 2, 3}, 0xDEADBEEF);
  auto [bad, berr] = ParsePNGChunk(bad_bytes);
  ASSERT_FALSE(berr);
  EXPECT_FALSE(bad.IsValid());
  // An unchanged chunk is written back exactly, wrong CRC included.
  EXPECT_EQ(bad.Bytes(), bad_bytes);
  // String() lists every data byte in decimal inside brackets, after the type and the data length
  // in braces.
  EXPECT_EQ(bad.String(), "<gAMA {4} [0 1 2 3]>");
}

TEST(PNGChunkTest, SetTypeRejectsWrongLengths) {
  const Bytes bytes = Chunk("tEXt", {'a'});
  auto [chunk, err] = ParsePNGChunk(bytes);
  ASSERT_FALSE(err);
  EXPECT_EQ(chunk.SetType("tEXtt"), ErrPNGTypeTooLong);
  EXPECT_EQ(ErrPNGTypeTooLong.text(), "type too long");
  EXPECT_EQ(chunk.SetType("tEX"), ErrPNGTypeTooShort);
  EXPECT_EQ(ErrPNGTypeTooShort.text(), "type too short");
  EXPECT_EQ(chunk.TypeName(), "tEXt");
  EXPECT_FALSE(chunk.IsDirty());

  EXPECT_FALSE(chunk.SetType("zTXt"));
  EXPECT_EQ(chunk.TypeName(), "zTXt");
  EXPECT_TRUE(chunk.IsDirty());
  // Serialised with a CRC for the new type, while the stored one stays stale.
  EXPECT_EQ(chunk.Bytes(), Chunk("zTXt", {'a'}));
  // IsValid() still compares against the stored CRC of the old "tEXt" type.
  EXPECT_FALSE(chunk.IsValid());
}

TEST(PNGChunkTest, SetDataRewritesLengthAndCrcOnDemand) {
  auto [chunk, err] = ParsePNGChunk(Chunk("tEXt", {'k', 0, 'v', 'a', 'l'}));
  ASSERT_FALSE(err);
  chunk.SetData({7, 8, 9});
  const Bytes out = chunk.Bytes();
  // 3 data bytes + 12 gives 15, so Bytes() and Length() follow the new data.
  EXPECT_EQ(out.size(), 15u);
  EXPECT_EQ(out, Chunk("tEXt", {7, 8, 9}));
  EXPECT_EQ(chunk.Length(), 15u);
  // Bytes() computed a fresh CRC without storing it.
  EXPECT_TRUE(chunk.IsDirty());
  EXPECT_FALSE(chunk.IsValid());

  Bytes want_crc;
  PutBE32(want_crc, Crc("tEXt", {7, 8, 9}));
  // CRC() both returns the fresh value and stores it, so the chunk is clean and valid afterwards.
  const std::array<std::uint8_t, 4> crc = chunk.CRC();
  EXPECT_EQ(Bytes(crc.begin(), crc.end()), want_crc);
  EXPECT_FALSE(chunk.IsDirty());
  EXPECT_TRUE(chunk.IsValid());

  // RefreshCRC stores the CRC but leaves the dirty flag to CRC().
  chunk.SetData({});
  chunk.RefreshCRC();
  EXPECT_TRUE(chunk.IsValid());
  EXPECT_TRUE(chunk.IsDirty());
  // With empty data, the chunk is 12 bytes: a zero length, the type and the CRC.
  EXPECT_EQ(chunk.Bytes(), Chunk("tEXt"));
  EXPECT_EQ(chunk.String(), "<tEXt {0} []>");

  // Copies share the owned data and stay usable after the original is gone.
  PNGChunk copy;
  {
    PNGChunk owner = chunk;
    // SetData gives owner a new owned vector. chunk, which owner was copied from, keeps its own
    // empty data.
    owner.SetData({1, 2});
    copy = owner;
  }
  // copy's data view still points into the vector it shares with the destroyed owner.
  EXPECT_EQ(copy.Bytes(), Chunk("tEXt", {1, 2}));
}

TEST(PNGExistColorProfileTest, Table) {
  // Declares 256 data bytes but carries only one, so the probe's walk stops at this chunk.
  const Bytes truncated_chunk = {0, 0, 1, 0, 's', 'R', 'G', 'B', 0};
  const struct {
    const char* name;
    Bytes file;
    bool want;
  } kCases[] = {
      {"sRGB", Cat({kSig, kIHDR, Chunk("sRGB", {0}), kIDAT, kIEND}), true},
      {"gAMA", Cat({kSig, kIHDR, Chunk("gAMA", {0, 0, 0xB1, 0x8F}), kIDAT, kIEND}), true},
      {"iCCP", Cat({kSig, kIHDR, Chunk("iCCP", {'p', 0, 0, 0x78}), kIDAT, kIEND}), true},
      {"none", Cat({kSig, kIHDR, kIDAT, kIEND}), false},
      {"cHRM alone", Cat({kSig, kIHDR, Chunk("cHRM", Bytes(32, 1)), kIDAT, kIEND}), false},
      {"case matters", Cat({kSig, kIHDR, Chunk("srgb", {0}), Chunk("GAMA", {0}), kIDAT, kIEND}),
       false},
      {"behind IEND", Cat({kSig, kIHDR, kIDAT, kIEND, Chunk("gAMA", {0, 0, 0xB1, 0x8F})}), true},
      {"bad CRC counts", Cat({kSig, kIHDR, Chunk("sRGB", {0}, 1), kIDAT, kIEND}), true},
      {"cut before profile", Cat({kSig, kIHDR, truncated_chunk}), false},
      {"profile before cut", Cat({kSig, kIHDR, Chunk("sRGB", {0}), truncated_chunk}), true},
      {"no signature check", Cat({Bytes(8, 0), kIHDR, Chunk("iCCP", {0}), kIEND}), true},
      {"nine bytes", Cat({kSig, {0}}), false},
      {"signature only", kSig, false},
      {"empty", {}, false},
      {"one byte", {0x89}, false},
  };
  // The cases show that the probe matches type letters exactly, ignores CRCs and the signature,
  // and keeps walking behind IEND. A cut chunk hides only profiles that come after it. Input too
  // short for one chunk header gives false.
  for (const auto& c : kCases) EXPECT_EQ(PNGExistColorProfile(c.file), c.want) << c.name;
}

TEST(PNGFileTest, ParseKeepsOrderAndRoundTrips) {
  const Bytes file = Cat({kSig, kIHDR, Chunk("gAMA", {0, 0, 0xB1, 0x8F}), kIDAT, kIDAT, kIEND,
                          Chunk("tEXt", {'x'}, 0x01020304)});
  auto [chunks, err] = ParsePNGChunks(file);
  ASSERT_FALSE(err);
  std::vector<std::string> types;
  for (const PNGChunk& c : chunks) types.push_back(c.TypeName());
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "gAMA", "IDAT", "IDAT", "IEND", "tEXt"}));
  // No chunk was changed, so each one is written with its stored bytes and the file comes back
  // identical.
  EXPECT_EQ(PNGFileBytes(chunks), file);
  // Index 2 is the first of the two IDAT chunks.
  EXPECT_EQ(FindPNGChunk(chunks, "IDAT"), 2u);
  EXPECT_EQ(FindPNGChunk(chunks, "iCCP"), std::nullopt);

  // Dropping the first byte breaks the signature.
  EXPECT_EQ(ParsePNGChunks(Bytes(file.begin() + 1, file.end())).err, ErrPNGSignature);
  // Dropping the last byte cuts the trailing tEXt chunk's CRC.
  EXPECT_EQ(ParsePNGChunks(Bytes(file.begin(), file.end() - 1)).err, ErrPNGChunkLength);
  // A signature with nothing after it gives an empty list and no error.
  EXPECT_EQ(ParsePNGChunks(kSig).value.size(), 0u);
}

TEST(PNGFileTest, InsertBeforeImageDataWithFreshCrc) {
  const Bytes with_palette =
      Cat({kSig, kIHDR, Chunk("PLTE", {1, 2, 3}), Chunk("tRNS", {0}), kIDAT, kIEND});
  const Bytes plain = Cat({kSig, kIHDR, kIDAT, kIEND});
  const struct {
    const char* name;
    const Bytes& file;
    std::vector<std::string> want;
  } kCases[] = {
      {"palette", with_palette, {"IHDR", "sRGB", "PLTE", "tRNS", "IDAT", "IEND"}},
      {"truecolour", plain, {"IHDR", "sRGB", "IDAT", "IEND"}},
  };
  for (const auto& c : kCases) {
    auto [chunks, err] = ParsePNGChunks(c.file);
    ASSERT_FALSE(err) << c.name;
    auto [srgb, serr] = NewPNGChunk("sRGB", {0});
    ASSERT_FALSE(serr);
    EXPECT_FALSE(srgb.IsDirty());
    EXPECT_TRUE(srgb.IsValid());
    ASSERT_FALSE(InsertPNGChunkBeforeImageData(chunks, srgb)) << c.name;
    std::vector<std::string> types;
    for (const PNGChunk& ch : chunks) types.push_back(ch.TypeName());
    EXPECT_EQ(types, c.want) << c.name;

    const Bytes out = PNGFileBytes(chunks);
    EXPECT_TRUE(PNGExistColorProfile(out)) << c.name;
    auto [again, aerr] = ParsePNGChunks(out);
    ASSERT_FALSE(aerr) << c.name;
    // Every chunk, including the inserted one whose CRC NewPNGChunk computed, parses back with a
    // matching CRC.
    for (const PNGChunk& ch : again) EXPECT_TRUE(ch.IsValid()) << c.name << " " << ch.TypeName();
  }

  std::vector<PNGChunk> no_data;
  // An empty list has neither PLTE nor IDAT. The insert fails and the list stays empty.
  EXPECT_EQ(InsertPNGChunkBeforeImageData(no_data, NewPNGChunk("gAMA", {0, 0, 0, 1}).value),
            ErrPNGNoImageData);
  EXPECT_TRUE(no_data.empty());
  // NewPNGChunk passes on SetType's error for a five-letter type.
  EXPECT_EQ(NewPNGChunk("iCCPx", {}).err, ErrPNGTypeTooLong);
}

// A real encoder's PNG keeps decoding after colour chunks are put back in, and
// the decoder sees them.
TEST(PNGFileTest, InsertedChunksReachTheDecoder) {
  testcodec::PngParams params;
  params.width = 4;
  params.height = 3;
  // Colour type 3 with a two-entry palette. There are 12 samples, one per pixel of the 4 x 3
  // picture.
  params.color_type = 3;
  params.palette = {{10, 20, 30}, {40, 50, 60}};
  params.palette_alpha = {128};
  params.samples = {0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1};
  const Bytes original = testcodec::EncodePng(params);
  ASSERT_FALSE(original.empty());
  EXPECT_FALSE(PNGExistColorProfile(original));

  auto [chunks, err] = ParsePNGChunks(original);
  ASSERT_FALSE(err);
  // Parsing and reserialising an untouched encoder file reproduces it byte for byte.
  EXPECT_EQ(PNGFileBytes(chunks), original);
  Bytes gama;
  PutBE32(gama, 45455);
  ASSERT_FALSE(InsertPNGChunkBeforeImageData(chunks, NewPNGChunk("gAMA", gama).value));
  // This goes before the same first PLTE or IDAT chunk as the gAMA chunk, so it lands right after
  // the gAMA chunk.
  ASSERT_FALSE(InsertPNGChunkBeforeImageData(chunks, NewPNGChunk("sRGB", {1}).value));
  const Bytes out = PNGFileBytes(chunks);
  EXPECT_TRUE(PNGExistColorProfile(out));

  spng_ctx* ctx = spng_ctx_new(0);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(spng_set_png_buffer(ctx, out.data(), out.size()), 0);
  std::uint8_t intent = 0;
  EXPECT_EQ(spng_get_srgb(ctx, &intent), 0);
  EXPECT_EQ(intent, 1);
  double gamma = 0;
  EXPECT_EQ(spng_get_gama(ctx, &gamma), 0);
  EXPECT_NEAR(gamma, 0.45455, 1e-6);
  spng_ctx_free(ctx);

  auto [a, aerr] = DecodeImageBytes(original);
  auto [b, berr] = DecodeImageBytes(out);
  ASSERT_FALSE(aerr);
  ASSERT_FALSE(berr) << berr.text();
  // The test expects the added colour chunks to leave the decoded pixels unchanged.
  EXPECT_EQ(a.pixels, b.pixels);
}

}  // namespace
}  // namespace core::img
