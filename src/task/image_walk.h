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
// What cannot be used is skipped, and said: a root that cannot be examined, a
// directory that cannot be listed or an entry that cannot be examined is skipped
// (its images are not found) and the walk goes on with the next entry; a
// directory or image file whose name is not valid UTF-8 is skipped (the
// interface cannot carry such a path). Each skip is counted in WalkSkips and
// gets a WARN line naming the path in escaped form, the first kLoggedSkips of
// them one by one and the rest in one summary line at the end of the walk.
//
// Thread safety: each call is independent; the FileSystem must be usable from
// the calling thread.
#ifndef CORE_TASK_IMAGE_WALK_H_
#define CORE_TASK_IMAGE_WALK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/file_system.h"
#include "base/mutex.h"

namespace core::task {

// One find of the walk: the path and the entry's own information (not that of a
// link's target).
struct PathFileInfo {
  std::string Path;
  FileInfo Info;
};

// True when the extension of name, in lower case, is one of the image extensions.
bool IsImageName(std::string_view name);

// What one or more walks skipped. The walk writes it; any thread may read the
// counts and samples meanwhile.
class WalkSkips {
 public:
  static constexpr std::uint64_t kLoggedSkips = 10;
  static constexpr std::size_t kSamples = 5;

  enum class Kind {
    kUnreadable,    // a folder (or entry) that could not be read: its images are missing
    kUnusableName,  // a name that is not valid UTF-8
  };
  // Counts a skip and logs it (one by one up to kLoggedSkips).
  void Add(Kind kind, const std::string& path, const Error& why) EXCLUDES(mu_);
  // One WARN line for the skips not logged one by one since the last call.
  void LogSummary() EXCLUDES(mu_);

  std::uint64_t Unreadable() const { return unreadable_.load(); }
  std::uint64_t UnusableNames() const { return unusableNames_.load(); }
  // The first kSamples skipped paths, as found (not made valid UTF-8).
  std::vector<std::string> Samples() const EXCLUDES(mu_);

 private:
  std::atomic<std::uint64_t> unreadable_{0};
  std::atomic<std::uint64_t> unusableNames_{0};
  mutable Mutex mu_;
  std::vector<std::string> samples_ GUARDED_BY(mu_);
  std::uint64_t logged_ GUARDED_BY(mu_) = 0;      // lines written one by one
  std::uint64_t summarised_ GUARDED_BY(mu_) = 0;  // skips counted in summaries
};

// Walks `roots` and calls `found` for each find, in walk order. Skips are
// counted into `skips` when given (and logged in any case).
void GrepImages(FileSystem& fs, const std::vector<std::string>& roots,
                const std::function<void(PathFileInfo)>& found, WalkSkips* skips = nullptr);

// The same, putting each find on `queue` and closing it when done.
void GrepImagesChan(FileSystem& fs, Chan<PathFileInfo>& queue,
                    const std::vector<std::string>& roots);

}  // namespace core::task

#endif  // CORE_TASK_IMAGE_WALK_H_
