// The rules that name an image's files: where its result goes, where its
// original is found while a result replaces it, and the name an edited result is
// kept under. Pure functions of their arguments: none touches the disk or fails.
//
//   result     OutputPathFor: the output directory joined with the file name, or
//              the image's own path when there is no output directory; ".webp"
//              appended for the conversions "webp_lossy" and "webp_lossless".
//   in place   IsReplacing: no output directory, or the image's own directory.
//   original   OriginalPathFor: the backup while a result replaces the image in
//              place, else the image's own path.
//   edited     EditedCopyPath: "b.jpg" -> "b (edited).jpg", "b (edited 2).jpg", ...
#ifndef CORE_TASK_IMAGE_PATHS_H_
#define CORE_TASK_IMAGE_PATHS_H_

#include <string>
#include <string_view>

#include "task/compress_options.h"

namespace core::task {

// The conversions whose result is a WebP file.
bool IsWebpFormat(std::string_view format);

// `path` is the image's cleaned path; `option` the options in force, null for none.
bool IsReplacing(const std::string& path, const CompressOptions* option);
std::string OutputPathFor(const std::string& path, const CompressOptions* option);
// In place, under another name (a WebP conversion beside the deleted original).
bool IsReplacingWithDifferentFormat(const std::string& path, const CompressOptions* option);
// Where the original's bytes are: `backupPath` while a result replaces the image
// in place (compressed) and a backup is known, else `path`.
std::string OriginalPathFor(const std::string& path, const CompressOptions* option, bool compressed,
                            const std::string& backupPath);

// The n-th name (n >= 1) tried for keeping the changed file at `out` beside it.
std::string EditedCopyPath(const std::string& out, int n);

}  // namespace core::task

#endif  // CORE_TASK_IMAGE_PATHS_H_
