// The defaults of the settings, for code that runs outside an application object
// (task::Engine, which carries its own settings in its Config and puts the tool
// settings in scope around each compression). The executables never write them;
// only tests do, before they start threads.
#ifndef CORE_BASE_GLOBAL_H_
#define CORE_BASE_GLOBAL_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace core::global {

// Directory of the external encoder executables, as given on the command line
// (empty by default; see ToolDir in base/tool_dir.h for how it is resolved).
inline std::string BinDir;
// Directory holding the "backup" and "thumbnail" folders; empty means the working directory.
inline std::string CacheDir;
// Address-space limit in bytes for every external encoder run. A few bytes of
// hostile header (a GIF declaring 65535x65535 pixels) can make a tool allocate
// many gigabytes; under this limit its allocation fails and the run reports an
// error instead of taking the machine down. 4 GiB is far above what a real
// 100-megapixel photograph needs in any of the tools.
inline std::uint64_t ToolAddressSpaceLimit = std::uint64_t{4} << 30;
// Wall time after which an external encoder run is killed with its children and
// fails (a tool that never ends would otherwise hold its worker and its image
// forever, and shutdown would wait for it). Generous: the slowest real run seen,
// advpng on a 400-megapixel PNG, takes a few minutes.
inline std::chrono::milliseconds ToolTimeLimit = std::chrono::minutes(20);
// How long a progress stream (CompressProgress, WatchImages) may leave events
// unsent before it is dropped: far longer than any pause of a client that reads,
// short enough that a client that stopped reading does not pile up a whole
// batch's events.
inline std::chrono::milliseconds ProgressDropTimeout = std::chrono::seconds(30);

}  // namespace core::global

#endif  // CORE_BASE_GLOBAL_H_
