// Process-wide settings. Written only during start-up, before the server accepts
// its first request; read-only afterwards, so they need no lock.
#ifndef CORE_BASE_GLOBAL_H_
#define CORE_BASE_GLOBAL_H_

#include <string>

namespace core::global {

// Directory of the external encoder executables, as given on the command line
// (empty by default; see ToolDir in the tool runner for how it is resolved).
inline std::string BinDir;
// Directory holding the "backup" and "thumbnail" folders; empty means the working directory.
inline std::string CacheDir;
// Debug mode, from the ozu_debug environment variable.
inline bool Debug = false;

}  // namespace core::global

#endif  // CORE_BASE_GLOBAL_H_
