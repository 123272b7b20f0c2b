// Runs a planned batch through the same engine as the server: the application
// object that main builds (the registry, the scheduler, the compression of one
// image with its backup and journal), with the real encoders, format detection
// and file system. main builds it with Callbacks() and StopToken() of the batch.
//
//   - -o DIR: each file is compressed into its planned output folder. The
//     original never leaves its name: the encoder works on a copy in the cache's
//     work folder (without a cache folder, hidden beside the result), and the
//     copy is gone on every way out.
//   - --in-place: the originals are replaced with backups in the cache folder and
//     the journal there, exactly as the server does, so that the server's Restore
//     and Restore below undo each other's replacements. An image the journal
//     knows as compressed is not compressed twice.
//   - A file that changes (size or modification time) while it is compressed is
//     left as it is, and its result is dropped and reported.
//
// Cancel (from any thread, e.g. on SIGINT) kills the running encoders and ends
// the batch: running compressions end as if they had failed (the original stays
// or is put back, temporary files are removed), files not started are reported
// as skipped ("interrupted").
//
// Thread safety: Run and RunRestore on one thread; Cancel from any thread.
#ifndef CORE_CLI_BATCH_H_
#define CORE_CLI_BATCH_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/file_system.h"
#include "base/subprocess.h"
#include "cli/args.h"
#include "cli/plan.h"
#include "cli/report.h"
#include "img/dimensions.h"
#include "journal/journal.h"
#include "task/engine.h"

namespace core::cli {

struct PlanIndex;

class Batch {
 public:
  // Called on the thread of Run for each file as its result comes in.
  using ResultSink = std::function<void(const FileResult&)>;
  // Called on the thread of Run at least every `tick` while it waits.
  using Tick = std::function<void()>;

  // `journal` may be null (dry runs, and -o DIR without a cache folder: then the
  // run keeps one in memory, and no file already in an output folder is
  // replaced); it and fs must outlive the batch.
  Batch(const CliOptions& options, std::string cache_dir, journal::Journal* journal,
        FileSystem& fs);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // What the engine reports each compression to, and the token that interrupts
  // its encoders: give both to the engine that Run and RunRestore are given.
  task::CompressCallbacks Callbacks();
  CancelToken* StopToken() { return &cancel_; }

  // Compresses every planned file (or, for a dry run, says what would be done)
  // with `engine`, and stops it at the end. Every planned file gets exactly one result.
  void Run(task::Engine& engine, const Plan& plan, const ResultSink& sink, const Tick& tick,
           std::chrono::milliseconds every);
  // Restores the originals of the images below `paths` that were compressed in place.
  void RunRestore(task::Engine& engine, const ResultSink& sink, const Tick& tick,
                  std::chrono::milliseconds every);

  // Stops the batch; see the file comment. Idempotent.
  void Cancel();
  bool cancelled() const { return cancelled_.load(); }

 private:
  void Wait(std::size_t expected, const ResultSink& sink, const Tick& tick,
            std::chrono::milliseconds every);
  void Deliver(FileResult result) EXCLUDES(mu_);

  const CliOptions options_;
  const std::string cacheDir_;
  journal::Journal* const journal_;
  FileSystem& fs_;

  CancelToken cancel_;
  std::atomic<bool> cancelled_{false};

  Mutex mu_;
  CondVar changed_;
  std::deque<FileResult> results_ GUARDED_BY(mu_);  // delivered by Run's thread

  // The plan as the callbacks need it.
  // unguarded: written by Run before the first image is queued, then only read by the workers'
  // callbacks.
  std::unique_ptr<PlanIndex> index_;
};

}  // namespace core::cli

#endif  // CORE_CLI_BATCH_H_
