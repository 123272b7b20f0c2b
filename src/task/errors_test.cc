#include "task/errors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace core::task {
namespace {

TEST(TaskErrorsTest, FixedTextsAndDistinctIdentities) {
  const struct {
    const Error& err;
    const char* text;
  } kCases[] = {
      {errorFormatNotSupported, "FORMAT_NOT_SUPPORTED"},
      {errorRenameFilename, "RENAME_FILENAME_FAILED"},
      {errorTargetSizeRequired, "TARGET_SIZE_REQUIRED"},
      {errorTargetSizePredictSearchNotFound, "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND"},
      {errorTargetSizeBinarySearchNotFound, "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND"},
      {errorNoQualityFound, "NO_QUALITY_FOUND"},
      {errorAlreadyCompressed, "ALREADY_COMPRESSED"},
      {ErrorCompressLarger, "COMPRESS_LARGER"},
      {ErrorCompressFileFailed, "COMPRESS_FILE_FAILED"},
      {ErrorCompressFailed, "COMPRESS_FAILED"},
      {errorNotCompressed, "not compressed"},
      {errorNoBackup, "no backup"},
  };
  for (const auto& c : kCases) {
    EXPECT_TRUE(c.err) << c.text;
    EXPECT_EQ(c.err.text(), c.text);
    Error copy = c.err;
    EXPECT_EQ(copy, c.err) << c.text;
    // A fresh error with the same text is a different error.
    EXPECT_FALSE(Error::New(c.text) == c.err) << c.text;
    for (const auto& other : kCases) {
      if (&other != &c) {
        EXPECT_FALSE(other.err == c.err) << c.text << " vs " << other.text;
      }
    }
  }
}

TEST(TaskErrorsTest, ErrorWithSizeAppendsSizeAsNewError) {
  Error e = errorWithSize(errorTargetSizeBinarySearchNotFound, 950);
  EXPECT_EQ(e.text(), "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND,950");
  EXPECT_FALSE(e == errorTargetSizeBinarySearchNotFound);

  Error r = errorWithSize(errorTargetSizeRequired, -3);
  EXPECT_EQ(r.text(), "TARGET_SIZE_REQUIRED,-3");
  EXPECT_FALSE(r == errorTargetSizeRequired);

  EXPECT_EQ(errorWithSize(Error::New("x"), 9223372036854775807).text(), "x,9223372036854775807");
}

TEST(TaskErrorsTest, GetFileSize) {
  core::testing::TempDir dir;
  const std::string empty = dir.WriteFile("empty", "");
  const std::string five = dir.WriteFile("five", "12345");
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(five.c_str(), link.c_str()), 0);
  const std::string missing = dir.Join("missing");

  auto [size, err] = getFileSize(five);
  EXPECT_EQ(size, 5);
  EXPECT_FALSE(err);

  auto [esize, eerr] = getFileSize(empty);
  EXPECT_EQ(esize, 0);
  EXPECT_FALSE(eerr);

  // Links are followed: the size is the target's, not the link's.
  auto [lsize, lerr] = getFileSize(link);
  EXPECT_EQ(lsize, 5);
  EXPECT_FALSE(lerr);

  auto [msize, merr] = getFileSize(missing);
  EXPECT_EQ(msize, 0);
  EXPECT_EQ(merr.text(), "stat " + missing + ": no such file or directory");

  // A dangling link fails like a missing file.
  const std::string dangling = dir.Join("dangling");
  ASSERT_EQ(::symlink(missing.c_str(), dangling.c_str()), 0);
  auto [dsize, derr] = getFileSize(dangling);
  EXPECT_EQ(dsize, 0);
  EXPECT_EQ(derr.text(), "stat " + dangling + ": no such file or directory");
}

}  // namespace
}  // namespace core::task
