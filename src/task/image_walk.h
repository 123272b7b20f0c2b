// The image walk: finds the image files below a list of roots.
//
// For each root in the given order the tree is walked depth first, the entries of
// each directory in ascending byte-wise order of their names, without following
// symbolic links (a link, also one to a directory and also a root that is one,
// counts as a file with the link's own size). Directories are entered, never
// reported. A regular file, or a link to one, is reported when its extension
// (the last element from its last '.' on), in lower case, is ".png", ".jpg",
// ".jpeg" or ".gif"; names beginning with a dot are not special. FIFOs, devices,
// sockets, links to them and dangling links are never reported. The root's path is reported as
// given; every other path is its parent's joined with the entry's name.
//
// The first error below a root (the root cannot be examined, a directory cannot
// be listed, an entry cannot be examined) ends the walk of that root silently;
// finds already reported stay reported and the next root is walked.
//
// A directory or image file whose name is not valid UTF-8 is skipped (the
// interface cannot carry such a path) with one WARN line naming the path in
// escaped form.
//
// Thread safety: each call is independent; the FileSystem must be usable from
// the calling thread.
#ifndef CORE_TASK_IMAGE_WALK_H_
#define CORE_TASK_IMAGE_WALK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/file_system.h"

namespace core::task {

// One find of the walk: the path and the entry's own information (not that of a
// link's target).
struct PathFileInfo {
  std::string Path;
  FileInfo Info;
};

// True when the extension of name, in lower case, is one of the image extensions.
bool IsImageName(std::string_view name);

// Walks `roots` and calls `found` for each find, in walk order.
void GrepImages(FileSystem& fs, const std::vector<std::string>& roots,
                const std::function<void(PathFileInfo)>& found);

// The same, putting each find on `queue` and closing it when done.
void GrepImagesChan(FileSystem& fs, Chan<PathFileInfo>& queue,
                    const std::vector<std::string>& roots);

}  // namespace core::task

#endif  // CORE_TASK_IMAGE_WALK_H_
