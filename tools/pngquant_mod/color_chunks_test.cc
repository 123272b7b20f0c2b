/*
 * Tests RestoreColorChunks on small PNGs assembled from chunks. Png wraps the given chunks between
 * a fixed IHDR and an IEND, and Types lists a file's chunk types in order. The cases cover
 * insertion order, byte-for-byte copies, keeping the output's own chunks, sRGB removal, no-op
 * inputs and a damaged output.
 */
#include "tools/pngquant_mod/color_chunks.h"

#include <gtest/gtest.h>

#include "img/png_meta.h"
#include "testing/tools/tool_images.h"

namespace core::pngquant {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Only .value is used, so an error from NewPNGChunk is not checked here.
img::PNGChunk Chunk(const std::string& type, const std::string& data) {
  return img::NewPNGChunk(type, Bytes(data.begin(), data.end())).value;
}

// A PNG made of the given chunks between IHDR and IEND.
Bytes Png(const std::vector<img::PNGChunk>& middle) {
  std::vector<img::PNGChunk> chunks = {
      Chunk("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\x03\0\0\0", 13))};
  chunks.insert(chunks.end(), middle.begin(), middle.end());
  chunks.push_back(Chunk("IEND", ""));
  return img::PNGFileBytes(chunks);
}

// Also reads only .value, so it suits files the test knows to be well-formed.
std::vector<std::string> Types(const Bytes& png) {
  std::vector<std::string> t;
  for (const auto& c : img::ParsePNGChunks(png).value) t.push_back(c.TypeName());
  return t;
}

// An arbitrary iCCP payload that is only ever compared byte for byte.
const std::string kProfile = std::string("Display P3\0\0", 12) + std::string(300, '\x5a');

TEST(ColorChunksTest, PutsDroppedChunksBackBeforeThePaletteByteForByte) {
  const img::PNGChunk iccp = Chunk("iCCP", kProfile);
  const img::PNGChunk chrm = Chunk("cHRM", std::string(32, '\x01'));
  const Bytes input = Png({iccp, chrm, Chunk("IDAT", "xx")});
  const Bytes output = Png({Chunk("PLTE", "abc"), Chunk("IDAT", "yy")});
  auto [mended, err] = RestoreColorChunks(input, output);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(mended);
  EXPECT_EQ(Types(*mended),
            (std::vector<std::string>{"IHDR", "iCCP", "cHRM", "PLTE", "IDAT", "IEND"}));
  // The chunk exactly as it stood in the input, CRC included.
  const Bytes want = iccp.Bytes();
  // The exact iCCP bytes, CRC included, must appear in the result.
  EXPECT_NE(std::search(mended->begin(), mended->end(), want.begin(), want.end()), mended->end());
  for (const auto& c : img::ParsePNGChunks(*mended).value) EXPECT_TRUE(c.IsValid()) << c.TypeName();
}

TEST(ColorChunksTest, KeepsWhatTheOutputAlreadySays) {
  const Bytes input =
      Png({Chunk("gAMA", std::string("\0\0\xb1\x8f", 4)), Chunk("sRGB", "\0"), Chunk("IDAT", "x")});
  // Its data differ from the input's gAMA, so the check below shows which of the two was kept.
  const img::PNGChunk own_gama = Chunk("gAMA", std::string("\0\0\xaf\xc8", 4));
  const Bytes output = Png({own_gama, Chunk("PLTE", "abc"), Chunk("IDAT", "y")});
  auto [mended, err] = RestoreColorChunks(input, output);
  ASSERT_FALSE(err);
  ASSERT_TRUE(mended);
  EXPECT_EQ(Types(*mended),
            (std::vector<std::string>{"IHDR", "gAMA", "sRGB", "PLTE", "IDAT", "IEND"}));
  const auto chunks = img::ParsePNGChunks(*mended).value;
  // Index 1 is the gAMA after IHDR, and it must be the output's own.
  EXPECT_EQ(chunks[1].Bytes(), own_gama.Bytes());
}

TEST(ColorChunksTest, AnIccProfileReplacesAnSrgbChunkTheInputDidNotHave) {
  const Bytes input = Png({Chunk("iCCP", kProfile), Chunk("IDAT", "x")});
  const Bytes output = Png({Chunk("sRGB", "\0"), Chunk("PLTE", "abc"), Chunk("IDAT", "y")});
  auto [mended, err] = RestoreColorChunks(input, output);
  ASSERT_FALSE(err);
  ASSERT_TRUE(mended);
  // sRGB is gone because the input had an iCCP but no sRGB.
  EXPECT_EQ(Types(*mended), (std::vector<std::string>{"IHDR", "iCCP", "PLTE", "IDAT", "IEND"}));
}

TEST(ColorChunksTest, NothingToDo) {
  const Bytes plain_out = Png({Chunk("PLTE", "abc"), Chunk("IDAT", "y")});
  // No colour chunks in the input; colour chunks only behind the image data;
  // one with a broken CRC; a damaged input.
  Bytes bad_crc = Png({Chunk("iCCP", kProfile), Chunk("IDAT", "x")});
  // 8 signature bytes plus the 25-byte IHDR chunk (13 data bytes and 12 of framing) reach the iCCP
  // chunk, and 20 more pass its length and type to land 12 bytes into its data, so its stored CRC
  // no longer matches.
  bad_crc[8 + 25 + 20] ^= 0xFF;  // inside the iCCP data
  const Bytes inputs[] = {
      Png({Chunk("tEXt", "a\0b"), Chunk("IDAT", "x")}),
      Png({Chunk("IDAT", "x"), Chunk("gAMA", std::string(4, '\1'))}),
      bad_crc,
      tooltest::Bytes("not a png at all"),
      {},
  };
  for (const Bytes& in : inputs) {
    auto [mended, err] = RestoreColorChunks(in, plain_out);
    EXPECT_FALSE(err);
    EXPECT_FALSE(mended);
  }
  // Already complete.
  const Bytes full = Png({Chunk("iCCP", kProfile), Chunk("PLTE", "abc"), Chunk("IDAT", "y")});
  // Every input type is already in the output, so nothing changes.
  EXPECT_FALSE(RestoreColorChunks(full, full).value);
}

TEST(ColorChunksTest, ADamagedOutputIsAnError) {
  const Bytes input = Png({Chunk("iCCP", kProfile), Chunk("IDAT", "x")});
  Bytes output = Png({Chunk("PLTE", "abc"), Chunk("IDAT", "y")});
  // Cutting off 5 bytes leaves IEND incomplete, so the output fails to parse.
  output.resize(output.size() - 5);  // IEND cut short
  EXPECT_TRUE(RestoreColorChunks(input, output).err);
  // A non-PNG output is an error too, while the same bytes as input are not.
  EXPECT_TRUE(RestoreColorChunks(input, tooltest::Bytes("GIF89a")).err);
}

}  // namespace
}  // namespace core::pngquant
