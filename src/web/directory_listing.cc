/*
 * Lists a folder for browsing. The path defaults to the home folder and must otherwise be
 * absolute. Each entry is examined with fstatat relative to the open folder, without following
 * links, and regular files of at least four bytes are opened to check whether they start like a
 * JPEG, PNG or GIF. Entries are returned folders first, then by name. Failures become errors whose
 * text includes the folder and the lowercased system message.
 */
#include "web/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/filepath.h"
#include "img/formats.h"

namespace core::web {

namespace {

// Detection needs the first four bytes of a file (img/formats.h).
constexpr std::size_t kSniffBytes = 4;

std::string ErrnoWords(int err) {
  std::string text = std::strerror(err);
  // Lowercases the first letter so the system message reads as the end of a sentence like "cannot
  // read folder /x: permission denied".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Whether the regular file `name` in dir starts like a JPEG, PNG or GIF image.
bool LooksLikeImage(int dir, const char* name) {
  // O_NONBLOCK keeps the open of a FIFO from waiting, and O_NOFOLLOW refuses a link swapped in
  // since the listing.
  const int fd = ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::array<std::uint8_t, kSniffBytes> head{};
  ssize_t n = -1;
  // The entry may have been replaced since it was examined: read only from a regular file.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      // Reads up to four bytes from the start, retrying when interrupted. A short read still goes
      // to detection with the bytes it got.
      n = ::pread(fd, head.data(), head.size(), 0);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n <= 0) return false;
  const std::string format =
      img::DetectBytesFormat(std::span(head.data(), static_cast<std::size_t>(n)));
  return format == "jpg" || format == "png" || format == "gif";
}

}  // namespace

std::string HomeFolder() {
  // HOME counts only when it is absolute. Otherwise the home comes from the password entry, and
  // failing both the result is "/".
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return filepath::Clean(home);
  std::array<char, 4096> buf{};
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return filepath::Clean(found->pw_dir);
  }
  return "/";
}

Result<DirectoryListing> ListFolder(std::string_view path) {
  DirectoryListing listing;
  if (path.empty()) {
    // An empty path lists the home folder.
    listing.path = HomeFolder();
  } else if (path.front() != '/') {
    return {{}, Error::New("not an absolute path: " + std::string(path))};
  } else {
    listing.path = filepath::Clean(path);
  }
  // The root has no parent, so `parent` stays empty there.
  if (listing.path != "/") listing.parent = filepath::Dir(listing.path);

  const int dir = ::open(listing.path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (dir < 0) {
    const int err = errno;
    if (err == ENOTDIR) return {{}, Error::New("not a folder: " + listing.path)};
    return {{}, Error::New("cannot read folder " + listing.path + ": " + ErrnoWords(err))};
  }
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    const int err = errno;
    ::close(dir);
    return {{}, Error::New("cannot read folder " + listing.path + ": " + ErrnoWords(err))};
  }
  int failure = 0;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell the two
    // apart.
    errno = 0;
    const dirent* d = ::readdir(stream);
    if (d == nullptr) {
      failure = errno;
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that vanished since the folder was read is left out.
    if (::fstatat(dir, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirectoryEntryInfo e;
    e.name = std::string(name);
    e.isDir = S_ISDIR(st.st_mode);
    e.isLink = S_ISLNK(st.st_mode);
    // Folders carry no size.
    if (!e.isDir) e.size = static_cast<std::int64_t>(st.st_size);
    // Files shorter than the four sniffed bytes are never opened.
    if (S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(kSniffBytes)) {
      e.isImage = LooksLikeImage(dir, d->d_name);
    }
    listing.entries.push_back(std::move(e));
  }
  ::closedir(stream);  // closes dir too
  if (failure != 0) {
    return {{}, Error::New("cannot read folder " + listing.path + ": " + ErrnoWords(failure))};
  }
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const DirectoryEntryInfo& a, const DirectoryEntryInfo& b) {
              // Folders sort before everything else, then names in byte order, so "B" comes before
              // "a".
              if (a.isDir != b.isDir) return a.isDir;
              return a.name < b.name;
            });
  return {std::move(listing), {}};
}

}  // namespace core::web
