// Copying a file into place, as the pipeline does with a finished result.
//
// Thread safety: no shared state; copies to different destinations may run at once.
#ifndef CORE_TASK_FILE_COPY_H_
#define CORE_TASK_FILE_COPY_H_

#include <string>

#include "base/error.h"
#include "base/file_system.h"

namespace core::task {

// Copies the file a to b. Prints "cp a b" first. The bytes go to a temporary file
// in b's directory that is flushed to the disk and renamed over b, so b is either
// the old file or the complete copy, also after a crash; an existing b keeps its
// permission bits, a new one gets 0644 (before the umask). A failure other than
// opening a prints "打开文件 <b> 出错: <error>".
Error cp(const std::string& a, const std::string& b, FileSystem& fs = RealFileSystem());

}  // namespace core::task

#endif  // CORE_TASK_FILE_COPY_H_
