/*
 * Reads a whole file into memory, and replaces a file by writing a temporary sibling and renaming
 * it over the target.
 */
#include "tools/common/file_bytes.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace core::tools {

std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Copies every byte through the stream buffer; reaching end of file is normal, so only bad()
  // counts as a read failure.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

Error ReplaceFileBytes(const std::string& path, std::span<const std::uint8_t> bytes,
                       std::string_view tmpSuffix) {
  const std::string tmp = path + std::string(tmpSuffix);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close so that a failed final flush is caught too; errno is saved before remove
    // can overwrite it.
    if (!out) {
      const int e = errno;
      std::remove(tmp.c_str());
      return Error::FromErrno(e, "write", tmp);
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    std::remove(tmp.c_str());
    return Error::FromErrno(e, "rename", path);
  }
  return Error();
}

}  // namespace core::tools
