// The core process: the loopback back end of the desktop application.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/global.h"
#include "base/log.h"
#include "base/shutdown.h"
#include "entry/flags.h"
#include "task/default_manager.h"
#include "web/lumo_rpc.h"
#include "web/router.h"
#include "web/server.h"
#include "web/static_assets.h"

int main(int argc, char** argv) {
  using namespace core;

  // Before any thread starts: SIGPIPE ignored, SIGTERM/SIGINT end the process in order.
  InstallSignalHandlers();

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
  entry::ParseResult parsed = entry::ParseFlags(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (parsed.outcome != entry::ParseResult::Outcome::kOk) {
    std::string text;
    if (parsed.outcome == entry::ParseResult::Outcome::kError) text = parsed.error + "\n";
    text += entry::Usage(program);
    std::fputs(text.c_str(), stderr);
    return 2;
  }
  global::BinDir = parsed.flags.binDir;
  global::CacheDir = parsed.flags.cacheDir;
  const std::int64_t port = parsed.flags.port;

  // The start-up report runs beside the server; a listener that fails at once
  // may end the process before all five lines are out.
  std::thread([port] {
    log::Infof("Debug: %v", global::Debug);
    log::Infof("CacheDir: %v", global::CacheDir);
    log::Infof("BinDir: %v", global::BinDir);
    log::Infof("Server Starting...");
    log::Infof("port=%v", port);
  }).detach();

  Error err = web::startServer(Sprintf("127.0.0.1:%v", port));
  log::Fatalf("%v", err);
}
