// The application object: the registry and scheduler (taskManager) wired to the
// real compression pipeline, format detection, header probes and thumbnails,
// on one file system, one process runner, one journal and one set of settings.
//
// Each executable's main builds exactly one from a Config (the server, the batch
// command, the desktop window) and hands references to what it serves; no
// library reaches a process-wide instance. Everything the engine is configured
// with is fixed at construction: the callbacks, the tool directory and limits,
// the cache folder and the number of workers. Nothing is written to a global.
//
// Thread safety: the engine's own members are read-only after construction;
// Manager() is thread safe (task_manager.h).
#ifndef CORE_TASK_ENGINE_H_
#define CORE_TASK_ENGINE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/file_system.h"
#include "base/subprocess.h"
#include "img/compress.h"
#include "journal/journal.h"
#include "task/task_image.h"
#include "task/task_manager.h"

namespace core::task {

struct EngineSettings {
  // Directory of the external encoder executables; empty: "tools" beside the
  // running executable; relative: from the working directory (base/tool_dir.h).
  std::string binDir;
  // Holds the "backup", "thumbnail" and "work" folders; empty: the working directory.
  std::string cacheDir;
  // Wall time after which an encoder run is killed with its children and fails
  // (a tool that never ends would hold its worker and its image forever).
  std::chrono::milliseconds toolTimeLimit = std::chrono::minutes(20);
  // Address-space limit of every encoder run: a few bytes of hostile header can
  // make a tool allocate gigabytes; 4 GiB is far above a real 100-megapixel photo.
  std::uint64_t toolAddressSpace = std::uint64_t{4} << 30;
  // How long a progress stream may leave events unsent before it is dropped.
  std::chrono::milliseconds progressDropTimeout = std::chrono::seconds(30);
  // Compressions at once; at least 1.
  std::size_t workers = DefaultParallelism();
  // Header probes of every included image and result, for the page's dimensions.
  bool probePictures = true;
};

class Engine {
 public:
  struct Config {
    // Every file access of the registry and the pipeline; must outlive the engine.
    FileSystem* fs = &RealFileSystem();
    // Starts the encoders; null: the operating system's. Must outlive the engine.
    ProcessRunner* runner = nullptr;
    // The journal of replacements; null: one in memory for this process.
    // Must outlive the engine.
    journal::Journal* journal = nullptr;
    EngineSettings settings;
    CompressCallbacks callbacks;
    // When cancelled, running encoders are killed and every later compression
    // fails with "cancelled" at once (the batch command's interruption). Null:
    // only Restore and Remove cancel, each its own image. Must outlive the engine.
    CancelToken* stop = nullptr;
  };

  // Starts the dispatcher.
  explicit Engine(Config config);
  // Stops the dispatcher and waits for the running compressions.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  taskManager& Manager() { return *manager_; }
  const TaskEnv& Env() const { return env_; }
  const EngineSettings& Settings() const { return settings_; }
  // The tool directory (resolved) and limits every encoder run of this engine uses.
  const img::ToolSettings& Tools() const { return tools_; }

 private:
  const EngineSettings settings_;
  const img::ToolSettings tools_;
  TaskEnv env_;
  std::unique_ptr<taskManager> manager_;  // last: its threads use everything above
};

// Sets fs, compress, detect, probe and thumbnail of env to the real ones, with
// the registry's and the pipeline's file accesses going through `fs` (which must
// outlive env); leaves cache_dir and the journal alone. The encoders run with the
// tool settings in scope on the compressing thread (img::ScopedToolSettings).
void UseRealCollaborators(TaskEnv& env, FileSystem& fs = RealFileSystem());

}  // namespace core::task

#endif  // CORE_TASK_ENGINE_H_
