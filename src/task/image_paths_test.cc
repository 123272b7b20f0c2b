/*
 * Table tests of the path rules: each case feeds one path, options or none, a compressed flag and
 * a backup to all four functions, and separate tables check edited-copy names and the two WebP
 * format names.
 */
#include "task/image_paths.h"

#include <gtest/gtest.h>

#include <optional>

namespace core::task {
namespace {

// Inputs first, then the expected results of IsReplacing, OutputPathFor,
// IsReplacingWithDifferentFormat and OriginalPathFor in that order.
struct PathCase {
  const char* name;
  const char* path;
  std::optional<CompressOptions> option;  // nullopt: no options in force
  bool compressed;
  const char* backup;
  // Expected:
  bool replacing;
  const char* out;
  bool differentFormat;
  const char* original;
};

// Options with only an output folder and a format set.
CompressOptions Into(const char* dir, const char* format = "") {
  CompressOptions o;
  o.output_dir = dir;
  o.format = format;
  return o;
}

TEST(ImagePathsTest, RulesFollowTheOptionsInForce) {
  // A relative output folder never equals the absolute image folder, so it is not in place; a WebP
  // result keeps the full old name, as in "a.jpg.webp".
  const PathCase cases[] = {
      {"no options", "/p/a.jpg", std::nullopt, false, "", true, "/p/a.jpg", false, "/p/a.jpg"},
      {"in place, compressed: original in the backup", "/p/a.jpg", Into(""), true, "/c/b/a", true,
       "/p/a.jpg", false, "/c/b/a"},
      {"in place, not compressed: a stale backup is not the original", "/p/a.jpg", Into(""), false,
       "/c/b/a", true, "/p/a.jpg", false, "/p/a.jpg"},
      {"in place, compressed, backup unknown", "/p/a.jpg", Into(""), true, "", true, "/p/a.jpg",
       false, "/p/a.jpg"},
      {"output folder", "/p/a.jpg", Into("/out"), true, "/c/b/a", false, "/out/a.jpg", false,
       "/p/a.jpg"},
      {"relative output folder", "/p/a.jpg", Into("out"), false, "", false, "out/a.jpg", false,
       "/p/a.jpg"},
      {"own folder with a trailing slash is in place", "/p/a.jpg", Into("/p/"), true, "/c/b/a",
       true, "/p/a.jpg", false, "/c/b/a"},
      {"own folder spelt differently is in place", "/p/a.jpg", Into("/p/./s/.."), false, "", true,
       "/p/a.jpg", false, "/p/a.jpg"},
      {"a sub-folder is not in place", "/p/a.jpg", Into("/p/s"), false, "", false, "/p/s/a.jpg",
       false, "/p/a.jpg"},
      {"lossy WebP in place", "/p/a.jpg", Into("", "webp_lossy"), true, "/c/b/a", true,
       "/p/a.jpg.webp", true, "/c/b/a"},
      {"lossless WebP into a folder", "/p/a.png", Into("/out", "webp_lossless"), false, "", false,
       "/out/a.png.webp", false, "/p/a.png"},
      {"an unknown format keeps the name", "/p/a.gif", Into("", "webp"), false, "", true,
       "/p/a.gif", false, "/p/a.gif"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Points at the case's own options, or passes null when the case has none.
    const CompressOptions* option = c.option ? &*c.option : nullptr;
    EXPECT_EQ(IsReplacing(c.path, option), c.replacing);
    EXPECT_EQ(OutputPathFor(c.path, option), c.out);
    EXPECT_EQ(IsReplacingWithDifferentFormat(c.path, option), c.differentFormat);
    EXPECT_EQ(OriginalPathFor(c.path, option, c.compressed, c.backup), c.original);
  }
}

TEST(ImagePathsTest, EditedCopyNames) {
  const struct {
    const char* out;
    int n;
    const char* want;
  } cases[] = {
      {"/d/b.jpg", 1, "/d/b (edited).jpg"},     {"/d/b.jpg", 2, "/d/b (edited 2).jpg"},
      {"/d/b.jpg", 12, "/d/b (edited 12).jpg"}, {"/d/b.jpg.webp", 1, "/d/b.jpg (edited).webp"},
      {"/d/noext", 3, "/d/noext (edited 3)"},   {"/d.x/b", 1, "/d.x/b (edited)"},
  };
  // Numbering starts at 2 with a space before it, n == 1 has no number, and the extension stays
  // last after the suffix.
  for (const auto& c : cases) {
    EXPECT_EQ(EditedCopyPath(c.out, c.n), c.want) << c.out << " " << c.n;
  }
}

TEST(ImagePathsTest, WebpFormats) {
  EXPECT_TRUE(IsWebpFormat("webp_lossy"));
  EXPECT_TRUE(IsWebpFormat("webp_lossless"));
  // Only the two exact conversion names count; a bare "webp" does not.
  EXPECT_FALSE(IsWebpFormat("webp"));
  EXPECT_FALSE(IsWebpFormat(""));
}

}  // namespace
}  // namespace core::task
