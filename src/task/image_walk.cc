#include "task/image_walk.h"

#include <algorithm>

#include "base/filepath.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "task/util.h"

namespace core::task {
namespace {

// Joins a clean directory path and an entry name read from it. A listed name has
// no separator and is neither "." nor "..", so plain concatenation is already clean.
std::string JoinEntry(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path += dir;
  if (dir.empty() || dir.back() != '/') path.push_back('/');
  path += name;
  return path;
}

bool NameIsUsable(const std::string& path, const std::string& name) {
  if (IsValidUtf8(name)) return true;
  log::Warnf("skipping a name that is not valid UTF-8: %s", Quote(path));
  return false;
}

// Only regular files are images: a FIFO, a device or a socket (or a link to
// one) named like an image would stall or feed garbage to whoever reads it. A
// link counts when its target is a regular file; it keeps its own information.
bool IsRegularFind(FileSystem& fs, const std::string& path, FileType type) {
  if (type == FileType::kRegular) return true;
  if (type != FileType::kSymlink) return false;
  auto [target, err] = fs.Stat(path);
  return !err && target.type == FileType::kRegular;
}

class Walker {
 public:
  Walker(FileSystem& fs, const std::function<void(PathFileInfo)>& found) : fs_(fs), found_(found) {}

  void WalkRoot(const std::string& root) {
    auto [info, err] = fs_.Lstat(root);
    if (err) return;
    if (!NameIsUsable(root, root)) return;
    if (info.IsDir()) {
      // A root given with extra separators or dots still gives clean child paths.
      WalkDir(filepath::Clean(root)).Ignore();
    } else if (IsImageName(info.name) && IsRegularFind(fs_, root, info.type)) {
      found_(PathFileInfo{root, std::move(info)});
    }
  }

 private:
  // Returns an error to end the walk of the current root.
  Error WalkDir(const std::string& dir) {
    // Only entries of unknown type and possible images need examining; the
    // listing says which entries are directories.
    auto [entries, err] = fs_.ReadDirAndExamine(dir, [](const DirEntry& e) {
      return e.type == FileType::kUnknown ||
             (e.type != FileType::kDirectory && IsImageName(e.name));
    });
    if (err) return err;
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    for (DirEntry& e : entries) {
      if (e.info_err) return e.info_err;
      const FileType type = e.examined ? e.info.type : e.type;
      std::string path = JoinEntry(dir, e.name);
      if (type == FileType::kDirectory) {
        if (!NameIsUsable(path, e.name)) continue;
        if (Error derr = WalkDir(path)) return derr;
        continue;
      }
      if (!IsImageName(e.name)) continue;
      if (!IsRegularFind(fs_, path, type)) continue;
      if (!NameIsUsable(path, e.name)) continue;
      found_(PathFileInfo{std::move(path), std::move(e.info)});
    }
    return {};
  }

  FileSystem& fs_;
  const std::function<void(PathFileInfo)>& found_;
};

}  // namespace

bool IsImageName(std::string_view name) {
  std::string ext = filepath::Ext(name);
  if (ext.size() < 4 || ext.size() > 5) return false;
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif";
}

void GrepImages(FileSystem& fs, const std::vector<std::string>& roots,
                const std::function<void(PathFileInfo)>& found) {
  Walker walker(fs, found);
  for (const std::string& root : roots) walker.WalkRoot(root);
}

void GrepImagesChan(FileSystem& fs, Chan<PathFileInfo>& queue,
                    const std::vector<std::string>& roots) {
  GrepImages(fs, roots, [&](PathFileInfo find) { queue.Put(std::move(find)); });
  queue.Close();
}

}  // namespace core::task
