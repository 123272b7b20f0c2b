// What each path given to an Include gave, in words a person can act on: new
// images, or why none ("does not exist", "is not a picture or a folder", "holds
// no pictures", "all already added", "could not be read").
//
// Thread safety: a pure function of its arguments and the file system.
#ifndef CORE_TASK_INCLUDE_ROOTS_H_
#define CORE_TASK_INCLUDE_ROOTS_H_

#include <memory>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "task/task_image.h"

namespace core::task {

enum class RootKind {
  kAdded,       // new images were registered from it
  kNotFound,    // nothing exists at the path (also an empty path)
  kNotPicture,  // a file without an image name, or something that is no file or folder
  kNoPictures,  // a folder without any image file below it
  kAllAdded,    // its images were all registered already
  kUnreadable,  // it, or its image, could not be read
};

// One kind per root, in the order of roots. added: the records the Include
// registered; registered: every registered record, in ascending path order
// (taskManager::Images()). Roots are cleaned as Include cleans them.
std::vector<RootKind> ClassifyRoots(FileSystem& fs, const std::vector<std::string>& roots,
                                    const std::vector<std::shared_ptr<TaskImage>>& added,
                                    const std::vector<std::shared_ptr<TaskImage>>& registered);

}  // namespace core::task

#endif  // CORE_TASK_INCLUDE_ROOTS_H_
