// Results written beside or away from an image never take the place of a file
// that we did not write: a destination that exists is written over only when it
// is our own earlier result of the same image, as the journal's record of
// results in output folders tells (path, source, and the result's stamp: the
// file must still be exactly what we wrote).
//
//   if (Error e = CheckOutputFree(fs, journal, "/p/a.jpg", "/out/a.jpg")) ...  // "... exists ..."
//   ... write the result ...
//   RecordOutputResult(fs, journal, "/p/a.jpg", "/out/a.jpg", "quality: 80");
//
// Without a journal nothing is known to be ours: every existing destination is refused.
//
// Thread safety: pure apart from the file system and the journal (which locks itself).
#ifndef CORE_TASK_OUTPUT_GUARD_H_
#define CORE_TASK_OUTPUT_GUARD_H_

#include <string>

#include "base/error.h"
#include "base/file_system.h"
#include "journal/journal.h"

namespace core::task {

// No error when nothing is at `out` (not even a dangling link), or when the file
// there is the unchanged result that the journal recorded for `source`.
// Otherwise an error of kind kExists whose text names `out` and says it exists;
// an error examining `out` is returned as it is.
Error CheckOutputFree(FileSystem& fs, journal::Journal* journal, const std::string& source,
                      const std::string& out);

// Records the file now at `out` as the result of `source` (no-op without a
// journal; a failure is logged, since the result itself is fine).
void RecordOutputResult(FileSystem& fs, journal::Journal* journal, const std::string& source,
                        const std::string& out, const std::string& options);

}  // namespace core::task

#endif  // CORE_TASK_OUTPUT_GUARD_H_
