// advpng and advdef as the adapters run them: in place, smaller or untouched,
// damaged input reported and left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/temp_dir.h"
#include "testing/test_codecs.h"
#include "testing/tools/tool_images.h"

namespace core::tooltest {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// Write puts bytes into the temporary directory and returns their path. FilesInDir counts the
// directory's entries to catch temporary files left behind by a replacement.
class PngRecompressToolTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const ByteVec& b) {
    return dir_.WriteFile(name, Text(b));
  }
  ByteVec Read(const std::string& path) { return Bytes(core::testing::ReadFileOrDie(path)); }
  std::size_t FilesInDir() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_.path()),
                                                  std::filesystem::directory_iterator()));
  }
  core::testing::TempDir dir_;
};

// Each tool writes its own file, so two files remain at the end. Mode 0640 checks that the
// replacement carries the original permission bits.
TEST_F(PngRecompressToolTest, RewritesInPlaceOnlyWhenSmaller) {
  for (const char* tool : {"advpng", "advdef"}) {
    const ByteVec before = MakePng(120, 80, 4);
    const std::string path = Write(std::string(tool) + ".png", before);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const ProcessResult r = RunTool(tool, {"-z", "-3", path});
    ASSERT_FALSE(r.start_error) << r.start_error.text();
    EXPECT_EQ(r.exit_status, 0) << tool << ": " << r.stderr_bytes;
    EXPECT_EQ(r.stderr_bytes, "") << tool;
    const ByteVec once = Read(path);
    EXPECT_LT(once.size(), before.size()) << tool;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << tool;

    // A second run finds nothing smaller and leaves the file byte for byte.
    const ProcessResult again = RunTool(tool, {"-z", "-3", path});
    // The rerun must still exit 0, because a result that is not smaller is reported without being
    // an error.
    EXPECT_EQ(again.exit_status, 0) << tool;
    EXPECT_EQ(Read(path), once) << tool;
  }
  EXPECT_EQ(FilesInDir(), 2u);  // no temporary file left behind
}

// The flipped byte breaks a CRC, so parsing fails before any write. The text file has no signature
// at all.
TEST_F(PngRecompressToolTest, DamagedInputIsReportedAndUntouched) {
  const ByteVec png = [] {
    ByteVec b = MakePng(60, 40, 3);
    b[b.size() - 20] ^= 0x40;  // inside the image data: the CRC no longer matches
    return b;
  }();
  const ByteVec not_png = Bytes("this is not a PNG file");
  for (const char* tool : {"advpng", "advdef"}) {
    for (const ByteVec* bad : {&png, &not_png}) {
      // Both bad inputs reuse bad.png, which is why one file is left at the end.
      const std::string path = Write("bad.png", *bad);
      const ProcessResult r = RunTool(tool, {"-z", "-3", path});
      EXPECT_NE(r.exit_status, 0) << tool;
      EXPECT_NE(r.stderr_bytes.find("bad.png"), std::string::npos)
          << tool << ": " << r.stderr_bytes;
      EXPECT_EQ(Read(path), *bad) << tool;
    }
    const ProcessResult missing = RunTool(tool, {"-z", "-3", dir_.Join("missing.png")});
    EXPECT_NE(missing.exit_status, 0) << tool;
    EXPECT_NE(missing.stderr_bytes, "") << tool;
    // An unknown option ends with the usage text and a nonzero status before any file is read.
    const ProcessResult usage = RunTool(tool, {"-x", dir_.Join("bad.png")});
    EXPECT_NE(usage.exit_status, 0) << tool;
  }
  EXPECT_EQ(FilesInDir(), 1u);
}

// One damaged file among good ones: the good ones are still done.
TEST_F(PngRecompressToolTest, GoodFilesAreDoneBesideADamagedOne) {
  const ByteVec good = MakePng(80, 50, 3);
  const std::string a = Write("a.png", good), b = Write("b.png", Bytes("junk")),
                    c = Write("c.png", good);
  // The tool moves on after the junk file, so a and c shrink, yet the status is 1 because one file
  // failed.
  const ProcessResult r = RunTool("advpng", {"-z", "-3", a, b, c});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_LT(Read(a).size(), good.size());
  EXPECT_EQ(Read(b), Bytes("junk"));
  EXPECT_LT(Read(c).size(), good.size());
}

}  // namespace
}  // namespace core::tooltest
