// One folder's entries for the page's folder browser.
//
// Lists without following anything: every entry is examined with lstat, so a
// symbolic link is reported as a link (with the link's own size) and never as
// the folder or file it points to. Only regular files are opened, with
// O_NONBLOCK and O_NOFOLLOW so that a FIFO or device put in their place never
// blocks the call, and only their first bytes are read, to tell JPEG, PNG and
// GIF images from other files. Nothing else of any file is read.
//
// Thread safety: no shared state.
#ifndef CORE_WEB_DIRECTORY_LISTING_H_
#define CORE_WEB_DIRECTORY_LISTING_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace core::web {

struct DirectoryEntryInfo {
  std::string name;  // as on disk; may be any bytes
  bool isDir = false;
  std::int64_t size = 0;  // bytes, for files and links
  bool isImage = false;   // a regular file whose first bytes are JPEG, PNG or GIF
  bool isLink = false;
};

struct DirectoryListing {
  std::string path;                         // the cleaned absolute path that was listed
  std::string parent;                       // its parent; empty at the root
  std::vector<DirectoryEntryInfo> entries;  // folders first, then the rest; each group by name
};

// The user's home folder: $HOME when set and absolute, else the passwd entry's, else "/".
std::string HomeFolder();

// Lists the folder at path (absolute; empty means HomeFolder()). Errors are in
// words for a person: "cannot read folder /x: permission denied",
// "cannot read folder /x: no such file or directory", "not an absolute path: x".
Result<DirectoryListing> ListFolder(std::string_view path);

}  // namespace core::web

#endif  // CORE_WEB_DIRECTORY_LISTING_H_
