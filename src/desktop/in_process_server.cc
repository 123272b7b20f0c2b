#include "desktop/in_process_server.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/file_system.h"
#include "base/global.h"
#include "base/log.h"
#include "base/shutdown.h"
#include "base/strfmt.h"
#include "base/subprocess.h"
#include "journal/journal.h"
#include "journal/recovery.h"
#include "task/default_manager.h"
#include "task/task_image.h"
#include "web/http_server.h"
#include "web/lumo_rpc.h"
#include "web/peer_owner.h"
#include "web/server.h"
#include "web/socket.h"
#include "web/static_assets.h"

namespace core::desktop {
namespace {

// How long the end waits for the workers to settle once their encoders are
// killed: each only puts its input back and records the failure, which takes
// milliseconds; the limit keeps a wedged disk from holding the window open.
constexpr std::chrono::seconds kSettleLimit{10};

bool Busy(const task::ImageStatus& s) {
  return s.state == task::ImageState::kWaiting || s.state == task::ImageState::kCompressing;
}

int CountBusy() {
  const std::vector<task::ImageStatus> images = task::Manager().States().Snapshot();
  return static_cast<int>(std::count_if(images.begin(), images.end(), Busy));
}

void WaitForWorkersToSettle() {
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  while (CountBusy() > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      log::Warnf("shutdown: compressions still running after %v s", kSettleLimit.count());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::unique_ptr<InProcessServer> InProcessServer::Start(const ServerConfig& config, Error* err) {
  // Hooks run newest first: the listener's hook (added below) stops accepting,
  // then the encoders are killed, then the workers put their inputs back.
  AddShutdownHook(&WaitForWorkersToSettle);
  AddShutdownHook(&KillAllTools);
  web::InstallCompressCallbacks(task::Manager());
  web::SetStaticAssets(web::EmbeddedUiAssets());
  web::SetRouterReleaseMode(!global::Debug);

  global::BinDir = config.toolDir;
  global::CacheDir = config.cacheDir;
  task::Manager().States().Configure({.dropTimeout = global::ProgressDropTimeout});
  log::Infof("CacheDir: %v", global::CacheDir);
  log::Infof("BinDir: %v", global::BinDir);
  if (!global::CacheDir.empty()) {
    FileSystem& fs = RealFileSystem();
    // Lives as long as the process: workers may still use it at exit.
    journal::Journal* journal = journal::Journal::Open(fs, global::CacheDir).release();
    journal::Recover(fs, *journal);
    if (int n = task::RemoveWorkFiles(fs, global::CacheDir); n > 0) {
      log::Infof("removed %v unfinished work files from %v/work", n, global::CacheDir);
    }
    journal::LogCacheUse(*journal);
    task::UseJournal(journal);
  }

  web::RaiseOpenFileLimit();
  auto [opened, listenErr] = web::Listener::Listen(Sprintf("127.0.0.1:%v", config.port));
  if (listenErr) {
    *err = listenErr;
    return nullptr;
  }
  auto listener = std::make_shared<web::Listener>(std::move(opened));
  AddShutdownHook([listener] { listener->StopAccepting(); });
  std::unique_ptr<InProcessServer> server(new InProcessServer());
  server->port_ = listener->port();
  // Connection threads share the front door, so it lives as long as the last of them.
  auto door = std::make_shared<const web::FrontDoor>(std::make_unique<web::LumoRPC>());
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
  return task::Manager().IncludeCounted(nullptr, paths).size();
}

int InProcessServer::BusyCount() const { return CountBusy(); }

task::ImageStates& InProcessServer::States() const { return task::Manager().States(); }

void StopEngine() { RunShutdownHooks(); }

}  // namespace core::desktop
