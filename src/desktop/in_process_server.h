// The application's engine and its server, run inside the window's process:
// the journal in the cache folder recovered as core does at start, the task
// manager, and the front door on a free port of 127.0.0.1 serving only this
// process's user.
//
// This is the one file of the window that knows how the engine is assembled;
// the window talks to it through the functions below.
//
// Thread safety: Start once from the main thread; the rest may be called from
// any thread.
#ifndef CORE_DESKTOP_IN_PROCESS_SERVER_H_
#define CORE_DESKTOP_IN_PROCESS_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "task/engine.h"
#include "task/image_state.h"

namespace core::web {
class ProgressFeed;
}  // namespace core::web

namespace core::desktop {

struct ServerConfig {
  std::string cacheDir;  // empty: the journal lives in memory
  std::string toolDir;   // empty: "tools" beside the executable
  int port = 0;          // 0: any free port
};

class InProcessServer {
 public:
  // Recovers the cache, starts the engine and listens. Returns null and sets
  // *err when listening fails.
  static std::unique_ptr<InProcessServer> Start(const ServerConfig& config, Error* err);
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  int port() const { return port_; }
  std::string PageAddress() const;

  // Registers the images found below paths (files or folders), as the page's
  // Include does; returns the number of new images.
  std::size_t Include(const std::vector<std::string>& paths);

  // The images waiting or being compressed now.
  int BusyCount() const;

  // The engine's image states, which the page also watches.
  task::ImageStates& States() const;

 private:
  InProcessServer() = default;
  // The application object; lives as long as the process (workers may still
  // run when it ends), like core's.
  task::Engine* engine_ = nullptr;
  web::ProgressFeed* progress_ = nullptr;  // where engine_'s events go; as long-lived
  int port_ = 0;
  std::jthread serving_;
};

// Stops accepting, kills the running encoders and waits for the workers to
// put every original back in place: the shutdown hooks that SIGTERM runs,
// which Start adds. Call once, at the end of the process.
void StopEngine();

}  // namespace core::desktop

#endif  // CORE_DESKTOP_IN_PROCESS_SERVER_H_
