#include "desktop/in_process_server.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/file_system.h"
#include "base/log.h"
#include "base/shutdown.h"
#include "base/strfmt.h"
#include "base/subprocess.h"
#include "journal/journal.h"
#include "journal/recovery.h"
#include "task/task_image.h"
#include "web/http_server.h"
#include "web/lumo_rpc.h"
#include "web/peer_owner.h"
#include "web/router.h"
#include "web/server.h"
#include "web/socket.h"
#include "web/static_assets.h"

namespace core::desktop {
namespace {

// How long the end waits for the workers to settle once their encoders are
// killed: each only puts its input back and records the failure, which takes
// milliseconds; the limit keeps a wedged disk from holding the window open.
constexpr std::chrono::seconds kSettleLimit{10};

int CountBusy(task::Engine& engine) {
  const std::vector<task::ImageStatus> images = engine.Manager().States().Snapshot();
  return static_cast<int>(std::count_if(images.begin(), images.end(), [](const auto& s) {
    return s.state == task::ImageState::kWaiting || s.state == task::ImageState::kCompressing;
  }));
}

// Runs after KillAllTools, which makes every running and later encoder run
// fail at once, so the workers end quickly, each removing its work copies and
// releasing its claims in the journal (the originals never leave their names).
void WaitForWorkersToSettle(task::Engine& engine) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  while (CountBusy(engine) > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      log::Warnf("shutdown: compressions still running after %v s", kSettleLimit.count());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::unique_ptr<InProcessServer> InProcessServer::Start(const ServerConfig& config, Error* err) {
  web::SetStaticAssets(web::EmbeddedUiAssets());
  web::SetRouterReleaseMode(log::MinLevel() != log::Level::DEBUG);
  log::Infof("CacheDir: %v", config.cacheDir);
  log::Infof("BinDir: %v", config.toolDir);

  // The journal of replacements, recovered as core recovers it before it
  // listens. It lives as long as the process: workers may still use it at exit.
  FileSystem& fs = RealFileSystem();
  journal::Journal* journal = nullptr;
  if (!config.cacheDir.empty()) {
    journal = journal::Journal::Open(fs, config.cacheDir).release();
    journal::Recover(fs, *journal);
    if (int n = task::RemoveWorkFiles(fs, config.cacheDir); n > 0) {
      log::Infof("removed %v unfinished work files from %v/work", n, config.cacheDir);
    }
    journal::LogCacheUse(*journal);
  }

  web::RaiseOpenFileLimit();
  auto [opened, listenErr] = web::Listener::Listen(Sprintf("127.0.0.1:%v", config.port));
  if (listenErr) {
    *err = listenErr;
    return nullptr;
  }
  std::unique_ptr<InProcessServer> server(new InProcessServer());
  server->progress_ = new web::ProgressFeed();
  server->engine_ = new task::Engine({
      .fs = &fs,
      .journal = journal,
      .settings = {.binDir = config.toolDir, .cacheDir = config.cacheDir},
      .callbacks = server->progress_->Callbacks(),
  });
  task::Engine& engine = *server->engine_;
  // Hooks run newest first: stop accepting, kill the running encoders, then
  // let the workers put their inputs back.
  AddShutdownHook([&engine] { WaitForWorkersToSettle(engine); });
  AddShutdownHook(&KillAllTools);
  auto listener = std::make_shared<web::Listener>(std::move(opened));
  AddShutdownHook([listener] { listener->StopAccepting(); });
  server->port_ = listener->port();

  // Connection threads share the front door, so it lives as long as the last of them.
  auto door = std::make_shared<const web::FrontDoor>(std::make_unique<web::LumoRPC>(
      engine.Manager(),
      web::LumoRPC::ProgressQueueConfig{.dropTimeout = engine.Settings().progressDropTimeout},
      &engine.Tools(), server->progress_));
  // Only this process's user: the page can reach every image the user added.
  auto peers =
      std::make_shared<const web::PeerPolicy>(web::ProcessUid(), std::vector<std::uint32_t>{});
  server->serving_ = std::jthread([listener, door, peers] {
    Error served = web::Serve(*listener, door, {}, peers);
    if (!ShuttingDown()) log::Errorf("server stopped: %v", served);
  });
  return server;
}

InProcessServer::~InProcessServer() {
  // The serving thread ends once the shutdown hooks stopped the listener.
  if (serving_.joinable() && !ShuttingDown()) serving_.detach();
}

std::string InProcessServer::PageAddress() const { return Sprintf("http://127.0.0.1:%v/", port_); }

std::size_t InProcessServer::Include(const std::vector<std::string>& paths) {
  return engine_->Manager().IncludeCounted(nullptr, paths).size();
}

int InProcessServer::BusyCount() const { return CountBusy(*engine_); }

task::ImageStates& InProcessServer::States() const { return engine_->Manager().States(); }

void StopEngine() { RunShutdownHooks(); }

}  // namespace core::desktop
