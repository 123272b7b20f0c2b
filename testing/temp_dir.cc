/*
 * Makes a unique directory per TempDir under $TMPDIR (or /tmp) and deletes it on destruction,
 * first giving the owner full rights on each directory inside so removal can enter them. Also
 * writes and reads whole files, and reports the source and build roots from environment variables
 * with compiled-in defaults.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace core::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/core-test-XXXXXX";
  // mkdtemp rewrites the six X's in place, so tmpl ends up holding the created path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Every call below takes ec, so cleanup never throws from the destructor; an iteration error
  // ends the loop and remove_all still runs.
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Rights are added before increment() descends into the entry, so a locked subdirectory can
    // still be entered.
    if (it->is_directory(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::WriteFile(std::string_view name, std::string_view bytes) const {
  std::string p = Join(name);
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p);
  return p;
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string SourceDir() {
  const char* d = std::getenv("CORE_SOURCE_DIR");
  // Unlike TMPDIR, an empty variable is used as it is.
  return d ? d : CORE_DEFAULT_SOURCE_DIR;
}

std::string BinaryDir() {
  const char* d = std::getenv("CORE_BINARY_DIR");
  return d ? d : CORE_DEFAULT_BINARY_DIR;
}

}  // namespace core::testing
