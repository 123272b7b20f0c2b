// The process-wide task manager and the real collaborators of the registry: the
// compression pipeline (doCompress), format detection from a file's first bytes,
// and thumbnails built by MakeThumbnail and encoded by PNGImageToBytes, all on
// the operating system's file system, with the cache directory taken from the
// CacheDir setting at each use.
#ifndef CORE_TASK_DEFAULT_MANAGER_H_
#define CORE_TASK_DEFAULT_MANAGER_H_

#include "task/task_image.h"
#include "task/task_manager.h"

namespace core::task {

// Sets fs, compress, detect and thumbnail of env to the real ones, with the
// registry's and the pipeline's file accesses going through `fs` (which must
// outlive env); leaves cache_dir alone.
void UseRealCollaborators(TaskEnv& env, FileSystem& fs = RealFileSystem());

// The real collaborators with the CacheDir setting; lives as long as the process.
const TaskEnv& DefaultTaskEnv();

// Gives DefaultTaskEnv the journal of replacements (null: none). Call at start,
// before the first image is included; `journal` must live as long as the process.
void UseJournal(journal::Journal* journal);

// The one task manager of the process, made with DefaultTaskEnv on first use
// (start-up calls it before the command line is read, so its dispatcher runs from
// then on). Never destroyed: workers may still run when the process exits.
taskManager& Manager();

}  // namespace core::task

#endif  // CORE_TASK_DEFAULT_MANAGER_H_
