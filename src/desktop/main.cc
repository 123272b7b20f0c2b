// The desktop application: a window on the page of an in-process server.
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/shutdown.h"
#include "desktop/application.h"

int main(int argc, char** argv) {
  using namespace core;
  // Before any thread starts: SIGTERM and SIGINT end the process as they end core.
  InstallSignalHandlers();
  const char* debug = std::getenv("ozu_debug");
  log::SetLevel(debug != nullptr && *debug != '\0' ? log::Level::DEBUG : log::Level::INFO);
  const int status = desktop::RunApplication(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Workers of the engine may still hold their threads: end without running
  // static destructors, as the signal path does.
  std::_Exit(status);
}
