/*
 * Opens a file's folder in the desktop file manager by trying two external programs in turn and
 * returning at the first run that succeeds. Programs come from the injected Find, usually
 * FindOnPath, and run through the injected runner under one time limit. The reason each attempt
 * failed is collected in order, and all of them are joined into a single error when neither
 * attempt succeeds. FileUri turns the path into a percent-encoded URI for the D-Bus argument.
 */
#include "web/show_in_folder.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/filepath.h"
#include "base/strfmt.h"

namespace core::web {
namespace {

// Letters, digits, "-._~" and "/" pass unchanged, so "/" keeps separating path segments; a quote
// or space never survives into the URI.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// What a run said when it did not succeed, for the error; "" when it did.
std::string Failure(const ProcessResult& r) {
  // A program that could not be started reports that error and nothing else.
  if (r.start_error) return r.start_error.text();
  if (r.exited && r.exit_status == 0) return {};
  std::string text = ExitText(r);
  std::string_view err = r.stderr_bytes;
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.remove_suffix(1);
  // Trailing newlines and spaces are trimmed, so stderr "not found\n" adds ": not found" after the
  // exit text.
  if (!err.empty()) text += ": " + std::string(err);
  return text;
}

}  // namespace

std::string FileUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path) {
    if (Unreserved(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

Error FolderShower::Show(const std::string& file) const {
  ProcessLimits limits;
  limits.time_limit = kFileManagerTimeLimit;
  std::vector<std::string> said;

  if (const std::string gdbus = find_("gdbus"); !gdbus.empty()) {
    // ShowItems(as uris, s startup_id); the URI is percent-encoded, so it
    // needs no escaping inside the quoted string of the array.
    const std::vector<std::string> args = {"call",
                                           "--session",
                                           "--dest",
                                           "org.freedesktop.FileManager1",
                                           "--object-path",
                                           "/org/freedesktop/FileManager1",
                                           "--method",
                                           "org.freedesktop.FileManager1.ShowItems",
                                           "['" + FileUri(file) + "']",
                                           ""};
    // The final empty argument fills the startup_id parameter of ShowItems.
    const std::string why = Failure(runner_.Run(gdbus, args, "", limits));
    if (why.empty()) return {};
    said.push_back("the D-Bus file manager call: " + why);
  } else {
    said.push_back("gdbus is not installed");
  }

  if (const std::string open = find_("xdg-open"); !open.empty()) {
    const std::string folder = filepath::Dir(file);
    ProcessResult r;
    // With --wait, setsid waits for xdg-open and returns its exit status, so Failure judges
    // xdg-open itself rather than setsid.
    if (const std::string setsid = find_("setsid"); !setsid.empty()) {
      r = runner_.Run(setsid, {"--wait", open, folder}, "", limits);
    } else {
      r = runner_.Run(open, {folder}, "", limits);
    }
    const std::string why = Failure(r);
    if (why.empty()) return {};
    said.push_back("xdg-open: " + why);
  } else {
    said.push_back("xdg-open is not installed");
  }

  // For example, "no file manager answered (gdbus is not installed; xdg-open: …)", with one part
  // per attempt in the order tried.
  std::string text = kNoFileManager;
  text += " (";
  for (std::size_t i = 0; i < said.size(); ++i) {
    if (i > 0) text += "; ";
    text += said[i];
  }
  text += ")";
  return Error::New(text);
}

FolderShower::Find FindOnPath(FileSystem& fs) {
  return [&fs](const std::string& name) -> std::string {
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to this fixed list; a PATH set to an empty value searches no folder
    // at all.
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      // With PATH "bin::/usr/bin", the entries "bin" and "" are skipped and only "/usr/bin/<name>"
      // is checked.
      if (dir.empty() || dir.front() != '/') continue;  // only absolute folders
      const std::string candidate = filepath::Join(std::string(dir), name);
      auto [info, err] = fs.Stat(candidate);
      // The candidate must be a regular file with an execute bit for owner, group or others; a
      // failed Stat simply moves on to the next folder.
      if (!err && info.type == FileType::kRegular && (info.mode & 0111) != 0) return candidate;
    }
    return {};
  };
}

}  // namespace core::web
