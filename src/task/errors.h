// The compression engine's error vocabulary: the fixed errors that the pipeline,
// the target-size search and the image registry raise, and two small helpers.
//
// Each fixed error is a single constant-initialised value (FixedError): it is
// valid before any code of the program runs, so it may be copied even from
// another file's static initialiser, and it is only read. Compare by identity
// (err == ErrorCompressLarger), never by text. Names that begin with a capital
// letter are meant for the layers above the task layer; the others stay inside it.
#ifndef CORE_TASK_ERRORS_H_
#define CORE_TASK_ERRORS_H_

#include <cstdint>
#include <string>

#include "base/error.h"

namespace core::task {

// "FORMAT_NOT_SUPPORTED": the detected format has no route, or the options ask
// for a conversion that does not exist.
extern const FixedError errorFormatNotSupported;
// "RENAME_FILENAME_FAILED": the input could not be moved to its temporary name.
extern const FixedError errorRenameFilename;
// "TARGET_SIZE_REQUIRED": the scaled target size is 0.
extern const FixedError errorTargetSizeRequired;
// "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND": the scale search found no candidate.
extern const FixedError errorTargetSizePredictSearchNotFound;
// "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND": the quality search found no candidate small enough.
extern const FixedError errorTargetSizeBinarySearchNotFound;
// "NO_QUALITY_FOUND": PNG or GIF at fixed dimensions is still too large.
extern const FixedError errorNoQualityFound;
// "ALREADY_COMPRESSED": the registry record is marked compressed already.
extern const FixedError errorAlreadyCompressed;
// "COMPRESS_LARGER": the result is not smaller than the size recorded at include time.
extern const FixedError ErrorCompressLarger;
// "COMPRESS_FILE_FAILED": the result file cannot be examined after a successful compression.
extern const FixedError ErrorCompressFileFailed;
// "COMPRESS_FAILED": part of the vocabulary; nothing raises it.
extern const FixedError ErrorCompressFailed;
// "cancelled": the image was restored or removed before its compression ended.
extern const FixedError ErrorCancelled;
// "not compressed": Restore found nothing to restore.
extern const FixedError errorNotCompressed;
// "no backup": the record holds no backup.
extern const FixedError errorNoBackup;

// A new error (never one of the fixed values) of e's kind whose text is e's
// text, a comma and size in decimal: "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND,950".
// The four target-size errors above have kind kTargetUnreached.
Error errorWithSize(const Error& e, std::int64_t size);

}  // namespace core::task

#endif  // CORE_TASK_ERRORS_H_
