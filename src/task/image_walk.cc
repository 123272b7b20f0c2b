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

bool NameIsUsable(WalkSkips& skips, const std::string& path, const std::string& name) {
  if (IsValidUtf8(name)) return true;
  skips.Add(WalkSkips::Kind::kUnusableName, path, {});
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
  Walker(FileSystem& fs, const std::function<void(PathFileInfo)>& found, WalkSkips& skips)
      : fs_(fs), found_(found), skips_(skips) {}

  void WalkRoot(const std::string& root) {
    auto [info, err] = fs_.Lstat(root);
    if (err) {
      skips_.Add(WalkSkips::Kind::kUnreadable, root, err);
      return;
    }
    if (!NameIsUsable(skips_, root, root)) return;
    if (info.IsDir()) {
      // A root given with extra separators or dots still gives clean child paths.
      WalkDir(filepath::Clean(root));
    } else if (IsImageName(info.name) && IsRegularFind(fs_, root, info.type)) {
      found_(PathFileInfo{root, std::move(info)});
    }
  }

 private:
  void WalkDir(const std::string& dir) {
    // Only entries of unknown type and possible images need examining; the
    // listing says which entries are directories.
    auto [entries, err] = fs_.ReadDirAndExamine(dir, [](const DirEntry& e) {
      return e.type == FileType::kUnknown ||
             (e.type != FileType::kDirectory && IsImageName(e.name));
    });
    if (err) {
      skips_.Add(WalkSkips::Kind::kUnreadable, dir, err);
      return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    for (DirEntry& e : entries) {
      std::string path = JoinEntry(dir, e.name);
      if (e.info_err) {
        skips_.Add(WalkSkips::Kind::kUnreadable, path, e.info_err);
        continue;
      }
      const FileType type = e.examined ? e.info.type : e.type;
      if (type == FileType::kDirectory) {
        if (!NameIsUsable(skips_, path, e.name)) continue;
        WalkDir(path);
        continue;
      }
      if (!IsImageName(e.name)) continue;
      if (!IsRegularFind(fs_, path, type)) continue;
      if (!NameIsUsable(skips_, path, e.name)) continue;
      found_(PathFileInfo{std::move(path), std::move(e.info)});
    }
  }

  FileSystem& fs_;
  const std::function<void(PathFileInfo)>& found_;
  WalkSkips& skips_;
};

}  // namespace

void WalkSkips::Add(Kind kind, const std::string& path, const Error& why) {
  (kind == Kind::kUnreadable ? unreadable_ : unusableNames_).fetch_add(1);
  MutexLock lock(mu_);
  if (samples_.size() < kSamples) samples_.push_back(path);
  if (logged_ >= kLoggedSkips) return;
  ++logged_;
  if (kind == Kind::kUnusableName) {
    log::Warnf("skipping a name that is not valid UTF-8: %s", QuoteHexEscaped(path));
  } else {
    log::Warnf("skipping a path that cannot be read (no image below it is included): %s: %v",
               QuoteHexEscaped(path), why);
  }
}

void WalkSkips::LogSummary() {
  MutexLock lock(mu_);
  const std::uint64_t total = unreadable_.load() + unusableNames_.load();
  const std::uint64_t unlogged = total - logged_ - summarised_;
  if (unlogged == 0) return;
  summarised_ += unlogged;
  log::Warnf(
      "skipped %v more (in all %v folders that cannot be read, %v names that are not "
      "valid UTF-8)",
      unlogged, unreadable_.load(), unusableNames_.load());
}

std::vector<std::string> WalkSkips::Samples() const {
  MutexLock lock(mu_);
  return samples_;
}

bool IsImageName(std::string_view name) {
  std::string ext = filepath::Ext(name);
  if (ext.size() < 4 || ext.size() > 5) return false;
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif";
}

void GrepImages(FileSystem& fs, const std::vector<std::string>& roots,
                const std::function<void(PathFileInfo)>& found, WalkSkips* skips) {
  WalkSkips own;
  WalkSkips& counted = skips != nullptr ? *skips : own;
  Walker walker(fs, found, counted);
  for (const std::string& root : roots) walker.WalkRoot(root);
  counted.LogSummary();
}

void GrepImagesChan(FileSystem& fs, Chan<PathFileInfo>& queue,
                    const std::vector<std::string>& roots) {
  GrepImages(fs, roots, [&](PathFileInfo find) { queue.Put(std::move(find)); });
  queue.Close();
}

}  // namespace core::task
