// The batch command: compresses files and folders with the engine of the
// application, without its server. See cli/args.h for the command line.
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file_system.h"
#include "base/filepath.h"
#include "base/log.h"
#include "cli/args.h"
#include "cli/batch.h"
#include "cli/plan.h"
#include "cli/report.h"
#include "journal/journal.h"
#include "journal/recovery.h"
#include "task/engine.h"
#include "task/task_image.h"

namespace {

using namespace core;
using namespace core::cli;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// How often a terminal's progress line is redrawn while nothing finishes.
constexpr std::chrono::milliseconds kProgressEvery{200};

int UsageError(const std::string& why) {
  std::fprintf(stderr, "shrink: %s\nTry 'shrink --help' for more information.\n", why.c_str());
  return kExitUsage;
}

std::string DefaultCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && *xdg != '\0') return filepath::Join(xdg, "core");
  const char* home = std::getenv("HOME");
  return filepath::Join(filepath::Join(home != nullptr ? home : "", ".cache"), "core");
}

int TerminalWidth() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Where results and progress go: JSON on standard output; a progress line on a
// terminal's standard error, plain lines on any other; failures always.
class Output {
 public:
  Output(const CliOptions& o, int total)
      : json_(o.json), quiet_(o.quiet), bar_(!o.quiet && ::isatty(STDERR_FILENO) == 1) {
    tally_.total = total;
  }

  void Result(const FileResult& r) {
    tally_.Add(r);
    // A restore learns its files as it goes.
    if (tally_.total < tally_.done) tally_.total = tally_.done;
    if (json_) {
      std::string line = JsonLine(r) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    const bool failure = r.status == Status::kFailed;
    if (failure || (!quiet_ && !bar_ && !json_)) Line(PlainLine(r));
    Progress();
  }

  void Progress() {
    if (!bar_) return;
    std::string line =
        "\r" +
        ProgressLine(tally_, std::chrono::steady_clock::now() - start_, TerminalWidth() - 1) +
        "\x1b[K";
    std::fputs(line.c_str(), stderr);
    drawn_ = true;
  }

  void Summary(Mode mode, bool interrupted) {
    ClearBar();
    if (quiet_) return;
    std::fputs(SummaryText(tally_, mode, interrupted).c_str(), stderr);
  }

  const Tally& tally() const { return tally_; }
  void Skipped(std::uint64_t unreadable, std::uint64_t unusable) {
    tally_.unreadable_folders = unreadable;
    tally_.unusable_names = unusable;
  }

 private:
  void Line(const std::string& text) {
    ClearBar();
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  void ClearBar() {
    if (drawn_) std::fputs("\r\x1b[K", stderr);
    drawn_ = false;
  }

  const bool json_;
  const bool quiet_;
  const bool bar_;
  bool drawn_ = false;
  Tally tally_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::atomic<int> g_signal{0};
// The batch that SIGINT and SIGTERM stop, while it exists.
Mutex g_batchMu;
Batch* g_batch GUARDED_BY(g_batchMu) = nullptr;

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by a thread of their own (below), so every other
  // thread, the encoders' runner included, starts with them blocked. A closed
  // pipe on standard output must not end the process in the middle of a file.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  ParsedArgs parsed = ParseArgs(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (parsed.outcome) {
    case ParsedArgs::Outcome::kHelp:
      std::fputs(UsageText().c_str(), stdout);
      return 0;
    case ParsedArgs::Outcome::kVersion:
      std::fputs(VersionText().c_str(), stdout);
      return 0;
    case ParsedArgs::Outcome::kError:
      return UsageError(parsed.error);
    case ParsedArgs::Outcome::kRun:
      break;
  }
  const CliOptions& options = parsed.options;

  // The engine's own log lines are for the server's log. Here only its warnings
  // are shown, on standard error (each file's failure is reported with the file);
  // its diagnostic lines are dropped.
  log::SetLevel(log::Level::WARN);
  log::SetWriter([quiet = options.quiet](const std::string& line) {
    if (!quiet && line.rfind("\x1b[33m", 0) == 0) std::fputs(line.c_str(), stderr);
  });
  const std::string cacheDir =
      options.cache_dir.empty() ? DefaultCacheDir() : filepath::Clean(options.cache_dir);

  FileSystem& fs = RealFileSystem();
  Plan plan;
  if (!options.restore) {
    auto [made, err] = MakePlan(fs, options);
    if (err) return UsageError(err.text());
    plan = std::move(made);
  }

  // The journal of replacements, shared with the server: it holds the originals
  // replaced in place, and the results written into output folders (so that a
  // file there is written over only when it is our own earlier result).
  std::unique_ptr<journal::Journal> journal;
  if (!options.dry_run) {
    if (Error e = MkdirAll(fs, cacheDir, 0777)) {
      std::fprintf(stderr, "shrink: cache folder %s: %s\n", cacheDir.c_str(), e.text().c_str());
      if (options.in_place || options.restore) return kExitFailed;
      std::fputs("shrink: no file already in the output folder will be replaced\n", stderr);
    } else {
      journal = journal::Journal::Open(fs, cacheDir);
      // What a crash of any process left (this command's or the server's) is
      // finished or rolled back first, as the server does at start; whatever a
      // process that still runs owns is left to it.
      if (journal->OnDisk()) {
        journal::Recover(fs, *journal);
        task::RemoveWorkFiles(fs, cacheDir);
      }
    }
  }

  Batch batch(options, cacheDir, journal.get(), fs);
  // The application, assembled once, as the server assembles it.
  task::EngineSettings settings{.binDir = options.tool_dir,
                                // Without a journal the cache folder could not be made: the
                                // encoders' copies then lie hidden beside the results.
                                .cacheDir = journal != nullptr ? cacheDir : std::string(),
                                // The batch probes each file itself, once, before it is queued.
                                .probePictures = false};
  if (options.jobs > 0) settings.workers = static_cast<std::size_t>(options.jobs);
  // The server's journal: replacements in place, results in output folders, and
  // the claims that keep two processes off one file. Null (no cache folder): one
  // in memory, for this run.
  task::Engine engine({.fs = &fs,
                       .journal = journal.get(),
                       .settings = std::move(settings),
                       .callbacks = batch.Callbacks(),
                       .stop = batch.StopToken()});
  {
    MutexLock lock(g_batchMu);
    g_batch = &batch;
  }
  std::thread([stop] {
    int signo = 0;
    if (::sigwait(&stop, &signo) != 0) return;
    g_signal.store(signo);
    MutexLock lock(g_batchMu);
    if (g_batch == nullptr) return;
    std::fputs("\nshrink: stopping: ending the running encoders...\n", stderr);
    g_batch->Cancel();
  }).detach();

  Output out(options, static_cast<int>(plan.files.size()));
  out.Skipped(plan.unreadable_folders, plan.unusable_names);
  auto sink = [&out](const FileResult& r) { out.Result(r); };
  auto tick = [&out] { out.Progress(); };
  Mode mode = Mode::kCompress;
  if (options.restore) {
    mode = Mode::kRestore;
    batch.RunRestore(engine, sink, tick, kProgressEvery);
  } else {
    if (options.dry_run) mode = Mode::kDryRun;
    batch.Run(engine, plan, sink, tick, kProgressEvery);
  }
  {
    MutexLock lock(g_batchMu);
    g_batch = nullptr;
  }
  const bool interrupted = batch.cancelled();
  out.Summary(mode, interrupted);
  std::fflush(stdout);
  std::fflush(stderr);
  if (interrupted) return 128 + g_signal.load();
  const Tally& t = out.tally();
  return t.failed > 0 || t.unreadable_folders > 0 || t.unusable_names > 0 ? kExitFailed : 0;
}
