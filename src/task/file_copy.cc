#include "task/file_copy.h"

#include "base/log.h"
#include "base/strfmt.h"

namespace core::task {

Error cp(const std::string& a, const std::string& b, FileSystem& fs) {
  log::Println(Sprintf("cp %s %s", a, b));
  // A source that cannot be opened is its own error; every later failure is one of
  // writing the destination.
  if (auto [src, err] = fs.OpenRead(a); err) return err;
  Error err = CopyFile(fs, a, b, {.new_file_mode = 0644});
  if (err) log::Println(Sprintf("打开文件 %s 出错: %v", b, err));
  return err;
}

}  // namespace core::task
