// The system encoders in the tool directory, each with the argument vectors
// the adapters pass, checked for the contract the adapters rely on: exit status
// 0, the output where the adapter looks for it, and standard error either empty
// or covered by the adapter's warning list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "img/png_meta.h"
#include "testing/temp_dir.h"
#include "testing/tools/tool_images.h"

namespace core::tooltest {
namespace {

using ByteVec = std::vector<std::uint8_t>;

ByteVec Read(const std::string& path) { return Bytes(core::testing::ReadFileOrDie(path)); }

bool IsWebp(const ByteVec& b) {
  return b.size() > 12 && Text(ByteVec(b.begin(), b.begin() + 4)) == "RIFF" &&
         Text(ByteVec(b.begin() + 8, b.begin() + 12)) == "WEBP";
}
bool IsGif(const std::string& b) { return b.rfind("GIF8", 0) == 0; }
int GifWidth(const std::string& b) {
  return static_cast<unsigned char>(b[6]) | static_cast<unsigned char>(b[7]) << 8;
}
int GifHeight(const std::string& b) {
  return static_cast<unsigned char>(b[8]) | static_cast<unsigned char>(b[9]) << 8;
}

class SystemToolsTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const ByteVec& b) {
    return dir_.WriteFile(name, Text(b));
  }
  core::testing::TempDir dir_;
};

TEST_F(SystemToolsTest, ToolDirectoryHoldsAllSevenPrograms) {
  for (const char* name :
       {"cjpeg-mod", "pngquant-mod", "advpng", "advdef", "gifsicle", "cwebp", "gif2webp"}) {
    const std::string path = ToolsDir() + "/" + name;
    EXPECT_EQ(::access(path.c_str(), X_OK), 0) << path;
  }
}

TEST_F(SystemToolsTest, AdvpngAndAdvdefRecompressInPlace) {
  const img::PNGChunk gama = img::NewPNGChunk("gAMA", {0, 0, 0xB1, 0x8F}).value;
  for (const char* tool : {"advpng", "advdef"}) {
    const ByteVec plain = MakePng(120, 80, 3);  // the chunks below point into it
    auto chunks = img::ParsePNGChunks(plain).value;
    ASSERT_FALSE(img::InsertPNGChunkBeforeImageData(chunks, gama));
    const ByteVec before = img::PNGFileBytes(chunks);
    const std::string path = Write(std::string(tool) + ".png", before);
    const ProcessResult r = RunTool(tool, {"-z", "-3", path});
    ASSERT_FALSE(r.start_error) << r.start_error.text();
    EXPECT_EQ(r.exit_status, 0) << tool;
    EXPECT_EQ(r.stderr_bytes, "") << tool;
    const ByteVec after = Read(path);
    EXPECT_LE(after.size(), before.size()) << tool;
    auto [out, err] = img::ParsePNGChunks(after);
    ASSERT_FALSE(err) << tool << ": " << err.text();
    if (std::string(tool) == "advdef") {
      // The adapter sends PNGs with colour information to advdef because it keeps them.
      auto i = img::FindPNGChunk(out, "gAMA");
      ASSERT_TRUE(i);
      EXPECT_EQ(out[*i].Bytes(), gama.Bytes());
    }
  }
}

TEST_F(SystemToolsTest, GifsicleWithAndWithoutOutputFile) {
  const std::string in = Write("in.gif", MakeGif(64, 40));
  // No option: three arguments, the GIF on standard output.
  const ProcessResult piped = RunTool("gifsicle", {"-O5", "--lossy=30", in});
  ASSERT_EQ(piped.exit_status, 0) << piped.stderr_bytes;
  EXPECT_EQ(piped.stderr_bytes, "");
  EXPECT_TRUE(IsGif(piped.stdout_bytes));
  EXPECT_EQ(GifWidth(piped.stdout_bytes), 64);

  // Output file and target size: six arguments.
  const std::string out = dir_.Join("out.gif");
  const ProcessResult filed =
      RunTool("gifsicle", {"-O5", "--lossy=30", "-o", out, "--resize=20x10", in});
  ASSERT_EQ(filed.exit_status, 0) << filed.stderr_bytes;
  EXPECT_EQ(filed.stderr_bytes, "");
  const std::string gif = core::testing::ReadFileOrDie(out);
  ASSERT_TRUE(IsGif(gif));
  EXPECT_EQ(GifWidth(gif), 20);
  EXPECT_EQ(GifHeight(gif), 10);
}

TEST_F(SystemToolsTest, WebpEncodersWriteTheOutputFile) {
  const std::string png = Write("in.png", MakePng(48, 32, 4));
  const std::string jpg = Write("in.jpg", MakeJpeg(48, 32));
  const std::string gif = Write("in.gif", MakeGif(48, 32));
  const struct {
    const char* tool;
    std::vector<std::string> lead;
    std::string input;
  } cases[] = {
      {"cwebp", {}, png},
      {"cwebp", {"-lossless"}, png},
      {"cwebp", {}, jpg},
      {"cwebp", {"-lossless"}, jpg},
      {"gif2webp", {"-lossy"}, gif},
      {"gif2webp", {}, gif},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string out = dir_.Join("out" + std::to_string(n++) + ".webp");
    std::vector<std::string> args = c.lead;
    args.insert(args.end(), {"-o", out, "--", c.input});
    const ProcessResult r = RunTool(c.tool, args);
    ASSERT_FALSE(r.start_error) << r.start_error.text();
    EXPECT_EQ(r.exit_status, 0) << c.tool << " " << r.stderr_bytes;
    // The WebP adapter tolerates standard error only when it mentions "bytes".
    EXPECT_TRUE(r.stderr_bytes.empty() || r.stderr_bytes.find("bytes") != std::string::npos)
        << c.tool << ": " << r.stderr_bytes;
    EXPECT_TRUE(IsWebp(Read(out))) << c.tool;
  }
}

}  // namespace
}  // namespace core::tooltest
