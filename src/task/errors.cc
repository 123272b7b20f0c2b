#include "task/errors.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/strfmt.h"

namespace core::task {

const Error errorFormatNotSupported = Error::New("FORMAT_NOT_SUPPORTED");
const Error errorRenameFilename = Error::New("RENAME_FILENAME_FAILED");
const Error errorTargetSizeRequired = Error::New("TARGET_SIZE_REQUIRED");
const Error errorTargetSizePredictSearchNotFound = Error::New("TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND");
const Error errorTargetSizeBinarySearchNotFound = Error::New("TARGET_SIZE_BINARY_SEARCH_NOT_FOUND");
const Error errorNoQualityFound = Error::New("NO_QUALITY_FOUND");
const Error errorAlreadyCompressed = Error::New("ALREADY_COMPRESSED");
const Error ErrorCompressLarger = Error::New("COMPRESS_LARGER");
const Error ErrorCompressFileFailed = Error::New("COMPRESS_FILE_FAILED");
const Error ErrorCompressFailed = Error::New("COMPRESS_FAILED");
const Error errorNotCompressed = Error::New("not compressed");
const Error errorNoBackup = Error::New("no backup");

Error errorWithSize(const Error& e, std::int64_t size) { return Error::New(Sprintf("%s,%d", e, size)); }

Result<std::int64_t> getFileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {0, Error::FromErrno(errno, "stat", path)};
  return {static_cast<std::int64_t>(st.st_size), Error()};
}

}  // namespace core::task
