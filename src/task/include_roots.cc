#include "task/include_roots.h"

#include <algorithm>
#include <string_view>

#include "base/filepath.h"
#include "task/image_walk.h"

namespace core::task {
namespace {

// True when some record's path is root itself or lies below it. records is in
// ascending path order.
bool AnyAt(const std::string& root, const std::vector<std::shared_ptr<TaskImage>>& records) {
  const std::string below = root.ends_with('/') ? root : root + "/";
  auto at = std::lower_bound(
      records.begin(), records.end(), root,
      [](const std::shared_ptr<TaskImage>& r, const std::string& p) { return r->Path < p; });
  for (auto it = at; it != records.end(); ++it) {
    const std::string& path = (*it)->Path;
    if (path == root || path.starts_with(below)) return true;
    if (!path.starts_with(root)) break;  // the sorted paths have left root's range
  }
  return false;
}

}  // namespace

std::vector<RootKind> ClassifyRoots(FileSystem& fs, const std::vector<std::string>& roots,
                                    const std::vector<std::shared_ptr<TaskImage>>& added,
                                    const std::vector<std::shared_ptr<TaskImage>>& registered) {
  std::vector<std::shared_ptr<TaskImage>> newRecords = added;
  std::sort(newRecords.begin(), newRecords.end(),
            [](const auto& a, const auto& b) { return a->Path < b->Path; });
  std::vector<RootKind> kinds;
  kinds.reserve(roots.size());
  for (const std::string& given : roots) {
    if (given.empty()) {
      kinds.push_back(RootKind::kNotFound);
      continue;
    }
    const std::string root = filepath::Clean(given);
    if (AnyAt(root, newRecords)) {
      kinds.push_back(RootKind::kAdded);
      continue;
    }
    // The walk does not follow a link below a root, but a root that is a link
    // to a picture is one; its target tells what it is.
    auto [info, err] = fs.Stat(root);
    if (err) {
      auto [linkInfo, lerr] = fs.Lstat(root);
      // Nothing there, or a link that points nowhere.
      const bool missing = lerr.Is(ErrorKind::kNotFound);
      const bool dangling = !lerr && linkInfo.type == FileType::kSymlink;
      if (err.Is(ErrorKind::kNotFound) && (missing || dangling)) {
        kinds.push_back(RootKind::kNotFound);
      } else {
        kinds.push_back(RootKind::kUnreadable);
      }
      continue;
    }
    const bool registeredHere = AnyAt(root, registered);
    if (info.IsDir()) {
      if (registeredHere) {
        kinds.push_back(RootKind::kAllAdded);
      } else if (fs.ReadDir(root).err) {
        kinds.push_back(RootKind::kUnreadable);
      } else {
        kinds.push_back(RootKind::kNoPictures);
      }
      continue;
    }
    if (info.type != FileType::kRegular || !IsImageName(filepath::Base(root))) {
      kinds.push_back(RootKind::kNotPicture);
      continue;
    }
    kinds.push_back(registeredHere ? RootKind::kAllAdded : RootKind::kUnreadable);
  }
  return kinds;
}

}  // namespace core::task
