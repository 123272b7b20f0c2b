// The orderly end of the process on SIGTERM or SIGINT, and the signal set-up
// that keeps the process alive otherwise.
//
// InstallSignalHandlers (once, at the very start of main):
//   - SIGPIPE is ignored process-wide: a write to a closed pipe or socket fails
//     with EPIPE instead of ending the process;
//   - SIGTERM and SIGINT are blocked in the calling thread and in every thread
//     started after it, and taken by a thread of this module (sigwait), which
//     writes one log line, runs the shutdown hooks (newest first, each once)
//     and ends the process with status 0. A second signal during that changes
//     nothing. Call it before any other thread starts.
//
// Layers add their hook at start-up: the server stops accepting, the task layer
// stops its workers, kills running tools and puts originals back. A hook must
// return; nothing after the hooks runs static destructors.
//
// Thread safety: AddShutdownHook and RunShutdownHooks may be called from any thread.
#ifndef CORE_BASE_SHUTDOWN_H_
#define CORE_BASE_SHUTDOWN_H_

#include <functional>

namespace core {

void InstallSignalHandlers();

void AddShutdownHook(std::function<void()> hook);

// Runs the hooks now, newest first; later calls run nothing. Used by the signal
// thread and by tests.
void RunShutdownHooks();

// True once the hooks have begun to run: code that fails because a hook stopped
// it (e.g. the listener) waits for the end instead of reporting an error.
bool ShuttingDown();

}  // namespace core

#endif  // CORE_BASE_SHUTDOWN_H_
