// The core process: the loopback back end of the desktop application.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/file_system.h"
#include "base/global.h"
#include "base/log.h"
#include "base/shutdown.h"
#include "base/subprocess.h"
#include "entry/flags.h"
#include "journal/journal.h"
#include "journal/recovery.h"
#include "task/default_manager.h"
#include "task/image_state.h"
#include "web/lumo_rpc.h"
#include "web/router.h"
#include "web/server.h"
#include "web/static_assets.h"

namespace {

// How long the end of the process waits for the workers to settle once their
// encoders are killed. Each then only puts its input back and records the
// failure, which takes milliseconds; the limit keeps a wedged disk from holding
// the end up forever.
constexpr std::chrono::seconds kSettleLimit{10};

// Waits until no image is waiting or being compressed. Runs after KillAllTools,
// which kills every running encoder and makes every later run fail at once, so
// the workers end quickly, each removing its work copies and releasing its
// claims in the journal (the originals never leave their names).
void WaitForWorkersToSettle() {
  using namespace core;
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  for (;;) {
    const std::vector<task::ImageStatus> images = task::Manager().States().Snapshot();
    const bool busy = std::any_of(images.begin(), images.end(), [](const task::ImageStatus& s) {
      return s.state == task::ImageState::kWaiting || s.state == task::ImageState::kCompressing;
    });
    if (!busy) return;
    if (std::chrono::steady_clock::now() > deadline) {
      log::Warnf("shutdown: compressions still running after %v s", kSettleLimit.count());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace core;

  // Before any thread starts: SIGPIPE ignored, SIGTERM/SIGINT end the process in order.
  InstallSignalHandlers();
  // Hooks run newest first: the server's own hook (stop accepting) is added when
  // it starts, so running encoders are ended after that, and then the workers
  // put their inputs back. Originals compressed in place never leave their names
  // while a tool runs, and the tools' work files in the cache are removed at the
  // next start.
  AddShutdownHook(&WaitForWorkersToSettle);
  AddShutdownHook(&KillAllTools);

  // Module start-up, before the command line is read: the task manager with its
  // dispatcher, then the progress callbacks of the RPC layer.
  web::InstallCompressCallbacks(task::Manager());
  web::SetStaticAssets(web::EmbeddedUiAssets());

  // The logger writes to standard output by default.
  const char* debug = std::getenv("ozu_debug");
  global::Debug = debug != nullptr && *debug != '\0';
  if (global::Debug) {
    log::SetLevel(log::Level::DEBUG);
  } else {
    log::SetLevel(log::Level::INFO);
    web::SetRouterReleaseMode(true);
  }

  std::string program = argc > 0 ? argv[0] : "core";
  if (auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
  entry::ParseResult parsed =
      entry::ParseFlags(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (parsed.outcome != entry::ParseResult::Outcome::kOk) {
    std::string text;
    if (parsed.outcome == entry::ParseResult::Outcome::kError) text = parsed.error + "\n";
    text += entry::Usage(program);
    std::fputs(text.c_str(), stderr);
    return 2;
  }
  global::BinDir = parsed.flags.binDir;
  global::CacheDir = parsed.flags.cacheDir;
  global::ToolTimeLimit = std::chrono::seconds(parsed.flags.toolTimeLimit);
  global::ProgressDropTimeout = std::chrono::seconds(parsed.flags.progressDropTimeout);
  // Both kinds of progress stream are dropped after the same time.
  task::Manager().States().Configure({.dropTimeout = global::ProgressDropTimeout});
  const std::int64_t port = parsed.flags.port;

  // The start-up report, then the journal of replacements in the cache folder:
  // opened (a damaged one is moved aside), replayed against the disk and, when
  // asked, pruned, all before the server listens. Without a cache folder the
  // journal lives in memory (the registry makes it on first use) and nothing is
  // logged about it.
  log::Infof("Debug: %v", global::Debug);
  log::Infof("CacheDir: %v", global::CacheDir);
  log::Infof("BinDir: %v", global::BinDir);
  log::Infof("Server Starting...");
  log::Infof("port=%v", port);

  if (!global::CacheDir.empty()) {
    FileSystem& fs = RealFileSystem();
    // Lives as long as the process: workers may still use it at exit.
    journal::Journal* journal = journal::Journal::Open(fs, global::CacheDir).release();
    journal::Recover(fs, *journal);
    if (int n = task::RemoveWorkFiles(fs, global::CacheDir); n > 0) {
      log::Infof("removed %v unfinished work files from %v/work", n, global::CacheDir);
    }
    if (parsed.flags.pruneBackupsDays > 0) {
      // Prune logs what it deleted and what it kept.
      const std::int64_t days = std::min<std::int64_t>(parsed.flags.pruneBackupsDays, 1 << 30);
      journal::Prune(fs, *journal, static_cast<int>(days));
    }
    journal::LogCacheUse(*journal);
    task::UseJournal(journal);
  }

  for (std::uint32_t uid : parsed.flags.allowUids) {
    log::Warnf(
        "serving also user id %v (-allowUid): that user can read, compress and replace "
        "every image this server can",
        uid);
  }
  Error err = web::startServer(Sprintf("127.0.0.1:%v", port), parsed.flags.allowUids);
  log::Fatalf("%v", err);
}
