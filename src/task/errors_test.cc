/*
 * Checks that every fixed error has its text, keeps its identity when copied and differs from
 * every other fixed error and from a fresh error of the same text, and that errorWithSize appends
 * the size to a new error.
 */
#include "task/errors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
      {ErrorCancelled, "cancelled"},
      {errorNotCompressed, "not compressed"},
      {errorNoBackup, "no backup"},
  };
  for (const auto& c : kCases) {
    // Every fixed error is truthy, that is, an error.
    EXPECT_TRUE(c.err) << c.text;
    EXPECT_EQ(c.err.text(), c.text);
    Error copy = c.err;
    EXPECT_EQ(copy, c.err) << c.text;
    // A fresh error with the same text is a different error.
    EXPECT_FALSE(Error::New(c.text) == c.err) << c.text;
    // Each pair is compared both ways, skipping the case itself by address.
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

  // A negative size is printed with its sign.
  Error r = errorWithSize(errorTargetSizeRequired, -3);
  EXPECT_EQ(r.text(), "TARGET_SIZE_REQUIRED,-3");
  EXPECT_FALSE(r == errorTargetSizeRequired);

  // The largest int64 is printed in full, with no truncation or sign change.
  EXPECT_EQ(errorWithSize(Error::New("x"), 9223372036854775807).text(), "x,9223372036854775807");
}

}  // namespace
}  // namespace core::task
