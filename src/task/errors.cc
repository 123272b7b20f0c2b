/*
 * Defines the task layer's fixed errors as constant-initialised values, each with its text and,
 * for some, an error kind, plus errorWithSize, which builds a new error from one of them.
 */
#include "task/errors.h"

#include "base/strfmt.h"

namespace core::task {

constinit const FixedError errorFormatNotSupported("FORMAT_NOT_SUPPORTED", ErrorKind::kUnsupported);
constinit const FixedError errorRenameFilename("RENAME_FILENAME_FAILED");
constinit const FixedError errorTargetSizeRequired("TARGET_SIZE_REQUIRED",
                                                   ErrorKind::kTargetUnreached);
constinit const FixedError errorTargetSizePredictSearchNotFound(
    "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND", ErrorKind::kTargetUnreached);
constinit const FixedError errorTargetSizeBinarySearchNotFound(
    "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND", ErrorKind::kTargetUnreached);
constinit const FixedError errorNoQualityFound("NO_QUALITY_FOUND", ErrorKind::kTargetUnreached);
constinit const FixedError errorAlreadyCompressed("ALREADY_COMPRESSED");
constinit const FixedError ErrorCompressLarger("COMPRESS_LARGER");
constinit const FixedError ErrorCompressFileFailed("COMPRESS_FILE_FAILED");
constinit const FixedError ErrorCompressFailed("COMPRESS_FAILED");
constinit const FixedError ErrorCancelled("cancelled", ErrorKind::kCancelled);
constinit const FixedError errorNotCompressed("not compressed");
constinit const FixedError errorNoBackup("no backup");

// Keeps e's kind but makes a new error, so the result never compares equal to e:
// errorWithSize(errorTargetSizeRequired, -3) gives "TARGET_SIZE_REQUIRED,-3".
Error errorWithSize(const Error& e, std::int64_t size) {
  return Error::New(Sprintf("%s,%d", e, size), e.kind());
}

}  // namespace core::task
