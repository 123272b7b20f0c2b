/*
 * Pure path rules: the output name follows the output folder and the WebP formats, in place means
 * the cleaned output folder equals the image's folder, and the original is the backup only while a
 * compressed image is replaced in place.
 */
#include "task/image_paths.h"

#include "base/filepath.h"
#include "base/strfmt.h"

namespace core::task {

bool IsWebpFormat(std::string_view format) {
  return format == "webp_lossy" || format == "webp_lossless";
}

bool IsReplacing(const std::string& path, const CompressOptions* option) {
  if (option == nullptr || option->output_dir.empty()) return true;
  // Cleaning makes "/p/" and "/p/./s/.." both equal Dir("/p/a.jpg"), that is "/p".
  return filepath::Clean(option->output_dir) == filepath::Dir(path);
}

std::string OutputPathFor(const std::string& path, const CompressOptions* option) {
  std::string out = path;
  if (option != nullptr && !option->output_dir.empty()) {
    out = filepath::Join(option->output_dir, filepath::Base(path));
  }
  if (option != nullptr && IsWebpFormat(option->format)) out += ".webp";
  return out;
}

bool IsReplacingWithDifferentFormat(const std::string& path, const CompressOptions* option) {
  return IsReplacing(path, option) && OutputPathFor(path, option) != path;
}

std::string OriginalPathFor(const std::string& path, const CompressOptions* option, bool compressed,
                            const std::string& backupPath) {
  if (compressed && IsReplacing(path, option) && !backupPath.empty()) return backupPath;
  return path;
}

std::string EditedCopyPath(const std::string& out, int n) {
  const std::string base = filepath::Base(out);
  // The extension is taken from the base name only, so "/d.x/b" has none and "b.jpg.webp" keeps
  // "b.jpg" as its stem.
  const std::string ext = filepath::Ext(base);
  const std::string stem = base.substr(0, base.size() - ext.size());
  const std::string suffix = n == 1 ? " (edited)" : Sprintf(" (edited %v)", n);
  return filepath::Join(filepath::Dir(out), stem + suffix + ext);
}

}  // namespace core::task
