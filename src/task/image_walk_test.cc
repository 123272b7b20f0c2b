/*
 * Tests the image walk on a real temporary tree and on a fault-injecting wrapper around it. The
 * tests cover the extension rule, walk order, how links, roots and non-regular files are treated,
 * and how unreadable entries and non-UTF-8 names are skipped, counted and logged. Several tests go
 * through the fixture's Walk helper, which turns finds into "path size" strings relative to the
 * temporary directory so expectations can be literal lists. Log lines are copied while a capture
 * is active, so only the walk's own output is compared.
 */
#include "task/image_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/log.h"
#include "testing/base/fault_file_system.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace core::task {
namespace {

using core::testing::TempDir;

class ImageWalkTest : public ::testing::Test {
 protected:
  // The walk's finds as "path size" with the temporary directory cut off.
  std::vector<std::string> Walk(FileSystem& fs, const std::vector<std::string>& roots) {
    std::vector<std::string> out;
    GrepImages(fs, roots, [&](PathFileInfo f) {
      std::string p = f.Path;
      // rfind with position 0 is a prefix test: with the temporary directory "/tmp/x", the find
      // "/tmp/x/r/a.png" of size 1 becomes "/r/a.png 1", while paths outside it stay whole.
      if (p.rfind(tmp_.path(), 0) == 0) p = p.substr(tmp_.path().size());
      out.push_back(p + " " + std::to_string(f.Info.size));
    });
    return out;
  }

  TempDir tmp_;
  FileSystem& real_ = RealFileSystem();
};

TEST_F(ImageWalkTest, ExtensionRule) {
  // The rows show that matching ignores case, that a leading dot is an ordinary character (".png"
  // counts), that a name without a dot has no extension, that only the last extension counts
  // ("h.png.bak"), and that a trailing space breaks the match.
  const std::pair<const char*, bool> rows[] = {
      {"A.JPG", true},  {"b.Jpeg", true}, {".x.png", true},     {"g.GIF", true},
      {".png", true},   {"c.jpe", false}, {"d.webp", false},    {"e.bmp", false},
      {"f.tif", false}, {"png", false},   {"h.png.bak", false}, {"i.jpeg ", false},
  };
  for (const auto& [name, image] : rows) EXPECT_EQ(IsImageName(name), image) << name;
}

TEST_F(ImageWalkTest, NameOrderDepthFirstWithoutFollowingLinks) {
  tmp_.WriteFile("r/A.JPG", "1");
  tmp_.WriteFile("r/b.Jpeg", "22");
  tmp_.WriteFile("r/.x.png", "333");
  for (const char* n : {"r/c.jpe", "r/d.webp", "r/e.bmp", "r/f.tif"}) tmp_.WriteFile(n, "no");
  tmp_.WriteFile("r/g.png/h.gif", "4444");  // a directory with an image name
  tmp_.WriteFile("r/B/z.png", "55555");
  tmp_.WriteFile("elsewhere/inside.png", "x");
  ASSERT_EQ(::symlink(tmp_.Join("elsewhere").c_str(), tmp_.Join("r/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("A.JPG", tmp_.Join("r/link.png").c_str()), 0);

  // The order is byte-wise: '.' (0x2E) < 'A' (0x41) < 'B' (0x42) < 'b' (0x62), so directory B is
  // entered between A.JPG and b.Jpeg. The directory g.png is not reported, but its content is.
  // dirlink is not followed, so inside.png is absent. link.png has size 5 because a symbolic
  // link's own size is the length of its target string "A.JPG".
  EXPECT_EQ(Walk(real_, {tmp_.Join("r")}),
            (std::vector<std::string>{
                "/r/.x.png 3", "/r/A.JPG 1", "/r/B/z.png 5", "/r/b.Jpeg 2", "/r/g.png/h.gif 4",
                "/r/link.png 5",  // the link itself, not A.JPG
            }));
}

TEST_F(ImageWalkTest, Roots) {
  tmp_.WriteFile("d/a.png", "aa");
  tmp_.WriteFile("e/b.png", "bbb");
  ASSERT_EQ(::symlink(tmp_.Join("d").c_str(), tmp_.Join("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Join("d/a.png").c_str(), tmp_.Join("filelink.png").c_str()), 0);
  // Roots are handled in order and duplicates are not merged. The missing root gives nothing, and
  // dirlink is a link with a non-image name. d/a.png is found once as its own root and again under
  // d, and b.png likewise under e and as its own root.
  EXPECT_EQ(Walk(real_, {tmp_.Join("missing"), tmp_.Join("e"), tmp_.Join("dirlink"),
                         tmp_.Join("d/a.png"), tmp_.Join("d"), tmp_.Join("e/b.png")}),
            (std::vector<std::string>{"/e/b.png 3", "/d/a.png 2", "/d/a.png 2", "/e/b.png 3"}));
  // A link root is a file: reported under its own name when that is an image name.
  auto finds = Walk(real_, {tmp_.Join("filelink.png")});
  ASSERT_EQ(finds.size(), 1u);
  // The link's size is the length of its absolute target, which depends on the temporary path, so
  // only the 14-character prefix "/filelink.png " is compared.
  EXPECT_EQ(finds[0].substr(0, 14), "/filelink.png ");
  // Roots with extra separators and dots give clean paths below them.
  EXPECT_EQ(Walk(real_, {tmp_.path() + "//e/./"}), (std::vector<std::string>{"/e/b.png 3"}));
}

TEST_F(ImageWalkTest, OnlyRegularFilesAndLinksToThemAreReported) {
  tmp_.WriteFile("r/a.png", "1");
  ASSERT_EQ(::mkfifo(tmp_.Join("r/fifo.jpg").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", tmp_.Join("r/zero.jpg").c_str()), 0);
  ASSERT_EQ(::symlink("fifo.jpg", tmp_.Join("r/tofifo.png").c_str()), 0);
  ASSERT_EQ(::symlink("missing.png", tmp_.Join("r/dangling.png").c_str()), 0);
  ASSERT_EQ(::symlink("a.png", tmp_.Join("r/toa.gif").c_str()), 0);
  // The FIFO, the link to a device, the link to the FIFO and the dangling link are all dropped.
  // toa.gif, a link to a regular file, is kept with its own size 5 ("a.png").
  EXPECT_EQ(Walk(real_, {tmp_.Join("r")}),
            (std::vector<std::string>{"/r/a.png 1", "/r/toa.gif 5"}));
  // The same as roots.
  EXPECT_EQ(Walk(real_, {tmp_.Join("r/fifo.jpg"), tmp_.Join("r/zero.jpg"), tmp_.Join("r/toa.gif")}),
            (std::vector<std::string>{"/r/toa.gif 5"}));
}

TEST_F(ImageWalkTest, WhatCannotBeReadIsSkippedCountedAndTheWalkGoesOn) {
  tmp_.WriteFile("r/1.png", "1");
  tmp_.WriteFile("r/2/x.png", "2");
  tmp_.WriteFile("r/3.png", "3");
  tmp_.WriteFile("s/4.png", "4");
  struct Case {
    const char* name;
    FsOp op;
    const char* path;
    std::vector<std::string> finds;
    std::uint64_t unreadable;
  };
  // Each case fails one operation with EACCES on one path and expects exactly one skip. Every size
  // is 1 because each file holds one character.
  const Case cases[] = {
      {"unreadable folder", FsOp::kReadDir, "r/2", {"/r/1.png 1", "/r/3.png 1", "/s/4.png 1"}, 1},
      {"entry that cannot be examined",
       FsOp::kLstat,
       "r/3.png",
       {"/r/1.png 1", "/r/2/x.png 1", "/s/4.png 1"},
       1},
      {"unreadable root", FsOp::kReadDir, "r", {"/s/4.png 1"}, 1},
      {"root that cannot be examined",
       FsOp::kLstat,
       "s",
       {"/r/1.png 1", "/r/2/x.png 1", "/r/3.png 1"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh wrapper per case, so an injected failure does not carry into the next case.
    FaultInjectingFileSystem fs(real_);
    fs.FailAlways(c.op, EACCES, tmp_.Join(c.path));
    WalkSkips skips;
    std::vector<std::string> finds;
    std::vector<std::string> lines;
    {
      core::testing::CapturedLog log;
      GrepImages(
          fs, {tmp_.Join("r"), tmp_.Join("s")},
          [&](PathFileInfo f) {
            finds.push_back(f.Path.substr(tmp_.path().size()) + " " + std::to_string(f.Info.size));
          },
          &skips);
      lines = log.lines();
    }
    EXPECT_EQ(finds, c.finds);
    EXPECT_EQ(skips.Unreadable(), c.unreadable);
    EXPECT_EQ(skips.UnusableNames(), 0u);
    EXPECT_EQ(skips.Samples(), std::vector<std::string>{tmp_.Join(c.path)});
    // One skip is below kLoggedSkips, so it is logged on its own line and no summary line follows.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(tmp_.Join(c.path)), std::string::npos) << lines[0];
  }
}

TEST_F(ImageWalkTest, ManySkipsAreLoggedOneByOneThenSummarised) {
  // Fifteen unreadable folders plus one non-UTF-8 image name make 16 skips. The first 10 are
  // logged one by one and the other 6 in one summary line, giving 11 lines, while Samples stops at
  // kSamples.
  const std::uint64_t folders = WalkSkips::kLoggedSkips + 5;
  FaultInjectingFileSystem fs(real_);
  for (std::uint64_t i = 0; i < folders; ++i) {
    const std::string dir = "r/d" + std::to_string(100 + i);
    tmp_.WriteFile(dir + "/x.png", "x");
    fs.FailAlways(FsOp::kReadDir, EACCES, tmp_.Join(dir));
  }
  tmp_.WriteFile("r/bad\xff.jpg", "b");
  tmp_.WriteFile("r/ok.jpg", "o");
  WalkSkips skips;
  std::vector<std::string> lines;
  std::size_t found = 0;
  {
    core::testing::CapturedLog log;
    GrepImages(
        fs, {tmp_.Join("r")}, [&](PathFileInfo) { ++found; }, &skips);
    lines = log.lines();
  }
  // Only ok.jpg is found: each x.png sits in a folder whose listing fails, and bad\xff.jpg has an
  // unusable name.
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(skips.Unreadable(), folders);
  EXPECT_EQ(skips.UnusableNames(), 1u);
  EXPECT_EQ(skips.Samples().size(), WalkSkips::kSamples);
  ASSERT_EQ(lines.size(), WalkSkips::kLoggedSkips + 1);
  EXPECT_NE(lines.back().find("skipped 6 more (in all 15 folders that cannot be read, 1 names "
                              "that are not valid UTF-8)"),
            std::string::npos)
      << lines.back();
}

TEST_F(ImageWalkTest, InvalidUtf8NamesAreSkippedWithOneWarning) {
  tmp_.WriteFile("r/ok.png", "1");
  tmp_.WriteFile("r/bad\xff.png", "2");
  tmp_.WriteFile("r/dir\xfe/inner.png", "3");
  tmp_.WriteFile("r/caf\xc3\xa9.png", "4");
  tmp_.WriteFile("r/other\xff.txt", "5");  // not an image: no warning either
  std::vector<std::string> lines;
  std::vector<std::string> finds;
  {
    core::testing::CapturedLog log;
    finds = Walk(real_, {tmp_.Join("r")});
    lines = log.lines();
  }
  // bad\xff.png is skipped, and so is the folder dir\xfe, which hides inner.png. caf\xc3\xa9 is
  // valid UTF-8 and is found. other\xff.txt is not an image name, so it gives no warning.
  EXPECT_EQ(finds, (std::vector<std::string>{"/r/caf\xc3\xa9.png 1", "/r/ok.png 1"}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  // In the log line the invalid byte appears escaped as the literal text \xff. The lines follow
  // walk order ("bad" before "dir").
  EXPECT_NE(lines[0].find("/r/bad\\xff.png\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("/r/dir\\xfe\""), std::string::npos) << lines[1];
}

TEST_F(ImageWalkTest, ChanDeliversInOrderAndCloses) {
  tmp_.WriteFile("r/a.png", "1");
  tmp_.WriteFile("r/b.png", "2");
  // Unbuffered, so the walker blocks on each find until the loop takes it. The loop ends only when
  // Take returns empty after GrepImagesChan closes the channel; otherwise it would hang.
  Chan<PathFileInfo> queue;  // unbuffered
  std::thread walker([&] { GrepImagesChan(real_, queue, {tmp_.Join("r")}); });
  std::vector<std::string> names;
  while (auto f = queue.Take()) names.push_back(f->Info.name);
  walker.join();
  EXPECT_EQ(names, (std::vector<std::string>{"a.png", "b.png"}));
}

}  // namespace
}  // namespace core::task
