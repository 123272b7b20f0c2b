// Asks the desktop's file manager to show one file: first through the D-Bus
// call org.freedesktop.FileManager1.ShowItems (run as `gdbus call --session`),
// which opens the folder with the file selected; when that fails, `xdg-open` on
// the file's folder. Programs are found on $PATH and run through the process
// seam with an argument vector, never a shell.
//
// xdg-open runs in a session of its own (`setsid --wait`, when setsid is there),
// so that a file manager it starts as its child is not ended with the process
// group of the run.
//
// Thread safety: Show may be called from any thread; the runner and the lookup
// must allow that.
#ifndef CORE_WEB_SHOW_IN_FOLDER_H_
#define CORE_WEB_SHOW_IN_FOLDER_H_

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/file_system.h"
#include "base/subprocess.h"

namespace core::web {

// How long a file manager may take to answer before the next way is tried.
inline constexpr std::chrono::seconds kFileManagerTimeLimit{10};

// The error when neither way worked: "no file manager answered" (kind kOther),
// followed by what each attempt said.
inline constexpr const char* kNoFileManager = "no file manager answered";

class FolderShower {
 public:
  // Finds a program by name; "" when there is none.
  using Find = std::function<std::string(const std::string& name)>;

  FolderShower(ProcessRunner& runner, Find find) : runner_(runner), find_(std::move(find)) {}

  // Shows the file at the absolute path `file`. No error when a file manager
  // took the request.
  Error Show(const std::string& file) const;

 private:
  ProcessRunner& runner_;
  Find find_;
};

// A Find that looks through the folders of $PATH for an executable file.
FolderShower::Find FindOnPath(FileSystem& fs);

// A file:// URI for an absolute path: every byte outside the unreserved
// characters and "/" percent-encoded, so it can stand inside a quoted string.
std::string FileUri(const std::string& path);

}  // namespace core::web

#endif  // CORE_WEB_SHOW_IN_FOLDER_H_
