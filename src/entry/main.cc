// The core process: the loopback back end of the desktop application.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/log.h"
#include "base/shutdown.h"
#include "base/subprocess.h"
#include "entry/flags.h"
#include "journal/journal.h"
#include "journal/recovery.h"
#include "task/engine.h"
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

// Waits until no image is waiting or being compressed, woken by each worker's
// end. Runs after KillAllTools, which kills every running encoder and makes
// every later run fail at once, so the workers end quickly, each removing its
// work copies and releasing its claims in the journal (the originals never
// leave their names).
void WaitForWorkersToSettle(core::task::Engine& engine) {
  if (!engine.Manager().WaitUntilIdle(kSettleLimit)) {
    core::log::Warnf("shutdown: compressions still running after %v s", kSettleLimit.count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace core;

  // Before any thread starts: SIGPIPE ignored, SIGTERM/SIGINT end the process in order.
  InstallSignalHandlers();
  web::SetStaticAssets(web::EmbeddedUiAssets());

  // The logger writes to standard output by default.
  const char* debugVar = std::getenv("ozu_debug");
  const bool debug = debugVar != nullptr && *debugVar != '\0';
  if (debug) {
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
  const entry::Flags& flags = parsed.flags;
  const std::int64_t port = flags.port;

  // The start-up report, then the journal of replacements in the cache folder:
  // opened (a damaged one is moved aside), replayed against the disk and, when
  // asked, pruned, all before the server listens. Without a cache folder the
  // journal lives in memory (the registry makes it on first use) and nothing is
  // logged about it.
  log::Infof("Debug: %v", debug);
  log::Infof("CacheDir: %v", flags.cacheDir);
  log::Infof("BinDir: %v", flags.binDir);
  log::Infof("Server Starting...");
  log::Infof("port=%v", port);

  FileSystem& fs = RealFileSystem();
  std::unique_ptr<journal::Journal> journal;
  if (!flags.cacheDir.empty()) {
    journal = journal::Journal::Open(fs, flags.cacheDir);
    journal::Recover(fs, *journal);
    if (int n = task::RemoveWorkFiles(fs, flags.cacheDir); n > 0) {
      log::Infof("removed %v unfinished work files from %v/work", n, flags.cacheDir);
    }
    if (flags.pruneBackupsDays > 0) {
      // Prune logs what it deleted and what it kept.
      const std::int64_t days = std::min<std::int64_t>(flags.pruneBackupsDays, 1 << 30);
      journal::Prune(fs, *journal, static_cast<int>(days));
    }
    journal::LogCacheUse(*journal);
  }

  // Where the workers' progress events go; as long-lived as the engine below.
  web::ProgressFeed progress;
  // The application, assembled once. It is never destroyed: the process ends
  // from the shutdown hooks (or a fatal error) while main still waits in the
  // server, and workers may still use the journal then.
  task::Engine engine({
      .fs = &fs,
      .journal = journal.get(),
      .settings = {.binDir = flags.binDir,
                   .cacheDir = flags.cacheDir,
                   .toolTimeLimit = std::chrono::seconds(flags.toolTimeLimit),
                   // Both kinds of progress stream are dropped after the same time.
                   .progressDropTimeout = std::chrono::seconds(flags.progressDropTimeout)},
      .callbacks = progress.Callbacks(),
  });
  // Hooks run newest first: the server's own hook (stop accepting) is added when
  // it starts, so running encoders are ended after that, and then the workers
  // put their inputs back. Originals compressed in place never leave their names
  // while a tool runs, and the tools' work files in the cache are removed at the
  // next start.
  AddShutdownHook([&engine] { WaitForWorkersToSettle(engine); });
  AddShutdownHook(&KillAllTools);

  for (std::uint32_t uid : flags.allowUids) {
    log::Warnf(
        "serving also user id %v (-allowUid): that user can read, compress and replace "
        "every image this server can",
        uid);
  }
  Error err = web::startServer(engine, progress, Sprintf("127.0.0.1:%v", port), flags.allowUids);
  log::Fatalf("%v", err);
}
