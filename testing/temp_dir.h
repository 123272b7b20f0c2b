// A temporary directory for one test, removed with everything inside it when the
// object goes out of scope. Real-disk tests work only inside one of these.
#ifndef CORE_TESTING_TEMP_DIR_H_
#define CORE_TESTING_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace core::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(std::string_view name) const;
  // Writes bytes to path()/name (creating parent directories) and returns the full path.
  std::string WriteFile(std::string_view name, std::string_view bytes) const;

 private:
  std::string path_;
};

// Reads a whole file; throws std::runtime_error (failing the test) when it cannot.
std::string ReadFileOrDie(const std::string& path);

// The repository root (from CORE_SOURCE_DIR, which ctest sets) and the build root.
std::string SourceDir();
std::string BinaryDir();

}  // namespace core::testing

#endif  // CORE_TESTING_TEMP_DIR_H_
