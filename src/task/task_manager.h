// The task manager: the registry of every included image and the scheduler that
// compresses them in the background.
//
// The application object (task/engine.h) owns one, built with the real
// collaborators; tests make their own with fakes. The RPC layer calls Include,
// Compress, Remove and Restore, the image endpoint GetImage. Compressions run on
// worker threads, at most `parallel` at once (by default max(logical processors - 1,
// 1)); the dispatcher takes the first waiting image whenever a slot is free and
// sleeps, without a timeout, while the queue is empty: queueing an image wakes it.
// Each compression is reported through the three callbacks given at construction,
// which run on the worker's thread with no lock held.
//
// Ids come from one process-wide counter: the first is 1, and none is used twice,
// also not for a path that is removed and included again. Paths are cleaned
// lexically when they enter the registry.
//
// No disk work runs under the manager's lock: Include walks the folders, asks the
// journal and probes headers without it and takes it for each batch of
// registrations; Restore copies originals back and Remove deletes backups
// without it. So GetImage, Images and every other operation wait at most for a
// few map updates, never for a walk or a copy. A path found by two Includes at
// once is registered by the first to take the lock; the other skips it.
//
// LOCK ORDER of the registry (a thread may take a lock only after those above it
// that it already holds; never the reverse):
//   1. taskManager::mu_            (a few map updates at a time; nothing on disk)
//   2. TaskImage's record lock     (Restore, Discard; a compression only while it
//                                   starts and while it settles, never across the
//                                   encoder, so nobody waits for an encode here);
//                                   never taken under mu_ any more
//   3. ImageQueue::mu_             (each queue operation)
//   and separately: a TaskImage's thumbnail lock (the whole build of its thumbnail),
//   then one of the process's thumbnail build slots (task_image.cc).
//   Leaves, under which no other lock is taken: a TaskImage's field lock,
//   a CancelToken's lock (it kills the tools it cancels),
//   OutputClaims' lock, the manager's slot lock (slotMu_), the ImageStates lock
//   (then a watcher's lock).
// A thread holding a record's lock takes neither the manager's lock nor the
// queue's lock. The dispatcher and the workers never take the manager's lock.
#ifndef CORE_TASK_TASK_MANAGER_H_
#define CORE_TASK_TASK_MANAGER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "journal/journal.h"
#include "task/image_state.h"
#include "task/image_walk.h"
#include "task/queue.h"
#include "task/task_image.h"

namespace core::task {

// max(logical processors usable by the process - 1, 1).
std::size_t DefaultParallelism();

// What a running Include has found so far: the number of finds (also of images
// registered already, and repeated finds) and the name of the latest one. The
// walk writes it; any thread may read it meanwhile, without ever holding the walk up
// for longer than a string copy.
class IncludeProgress {
 public:
  // Called by the walk for each find.
  void Found(std::string_view name) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      last_.assign(name);
    }
    count_.fetch_add(1, std::memory_order_release);
  }
  std::uint64_t Count() const { return count_.load(std::memory_order_acquire); }
  std::string LastName() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return last_;
  }
  // What the walk could not use (folders it could not read, unusable names).
  WalkSkips& Skips() { return skips_; }
  const WalkSkips& Skips() const { return skips_; }

 private:
  std::atomic<std::uint64_t> count_{0};
  mutable Mutex mu_;
  std::string last_ GUARDED_BY(mu_);
  WalkSkips skips_;  // its own lock
};

using ImageCallback = std::function<void(const std::shared_ptr<TaskImage>&)>;
using FailedCallback = std::function<void(const std::shared_ptr<TaskImage>&, const Error&)>;

// How each background compression is reported: on the worker's thread, with no
// lock held. An empty one is not called.
struct CompressCallbacks {
  ImageCallback onStart;
  ImageCallback onSuccess;
  FailedCallback onFailed;
};

class taskManager {
 public:
  struct Config {
    std::size_t parallel = DefaultParallelism();
    CompressCallbacks callbacks;
    // The image states' drop timeout and clock.
    ImageStates::Config states;
  };

  // Starts the dispatcher. env must outlive the manager.
  explicit taskManager(const TaskEnv& env) : taskManager(env, Config{}) {}
  taskManager(const TaskEnv& env, Config config);
  // Stop().
  ~taskManager();
  taskManager(const taskManager&) = delete;
  taskManager& operator=(const taskManager&) = delete;

  // Registers the image files found below `roots` (files or folders) and returns
  // the new records in ascending path order. The name of every find goes to
  // `progress` (if given) in walk order, also for images registered already;
  // each Put waits until the caller takes it, so the caller takes names on
  // another thread. `progress` is never closed.
  std::vector<std::shared_ptr<TaskImage>> Include(Chan<std::string>* progress,
                                                  const std::vector<std::string>& roots)
      EXCLUDES(mu_);
  // The same, counting each find's name into `progress` (if given) instead: the
  // walk never waits for a reader, so it runs at the speed of the file system.
  std::vector<std::shared_ptr<TaskImage>> IncludeCounted(IncludeProgress* progress,
                                                         const std::vector<std::string>& roots)
      EXCLUDES(mu_);
  // Every registered record, by path in ascending byte order.
  std::vector<std::shared_ptr<TaskImage>> Images() EXCLUDES(mu_);
  // The record with this id, or null.
  std::shared_ptr<TaskImage> GetImage(std::uint64_t id) EXCLUDES(mu_);
  // Queues the named images (all registered ones when ids is empty; unknown ids
  // are skipped) with these options, shared by all of them.
  void Compress(const std::vector<std::uint64_t>& ids,
                std::shared_ptr<const CompressOptions> options) EXCLUDES(mu_);
  // Unregisters the named images and deletes their backup and thumbnail files.
  // The image files and results stay. Prints "remove <record>" for each. An
  // image that is waiting leaves the queue; one that the dispatcher has taken or
  // that is being compressed is cancelled (TaskImage::Discard): its worker
  // reports it failed with "cancelled". Never waits for an encoder; the files
  // are deleted after the image has left the registry (and after a restore of
  // it that is copying has ended).
  void Remove(const std::vector<std::uint64_t>& ids) EXCLUDES(mu_);
  // Restores the named images and takes them off the waiting queue. A running
  // compression of one of them (or one the dispatcher has taken) is cancelled
  // and reported failed with "cancelled"; it has put nothing in place, so there
  // is nothing to restore. Never waits for an encoder.
  void Restore(const std::vector<std::uint64_t>& ids) EXCLUDES(mu_);
  // Cancels every waiting and running compression of the named images (of all
  // registered ones when ids is empty; unknown ids are skipped). A waiting image
  // (also one the dispatcher has taken) is reported stopped at once
  // (ImageStates::Stopped) and leaves the queue; a running one is cancelled like Restore cancels
  // it, and its worker reports it with "cancelled". Finished results stay, originals are untouched.
  // Never waits for an encoder.
  void StopCompressing(const std::vector<std::uint64_t>& ids) EXCLUDES(mu_);
  // Restore that reports: the images whose original could not be put back, each
  // named with the cause, in one error ("image 3 (/p/a.jpg): ..."; "; "
  // between them). Unknown ids and images not compressed are not errors. An image
  // whose result was changed since (an edit) is refused unless keepEdited (see
  // TaskImage::Restore); when every failure is such a refusal the error's kind is
  // kChanged. Each image leaves the queue before its original is copied back; a
  // Compress request that comes during the copy queues it again.
  Error RestoreReporting(const std::vector<std::uint64_t>& ids, bool keepEdited = false)
      EXCLUDES(mu_);

  // Stops the dispatcher (images still waiting are not compressed) and waits for
  // running workers; later Compress requests queue images that never start.
  // Idempotent; not from a callback. Called by the owner's thread only.
  void Stop() EXCLUDES(slotMu_);

  // Each image's state for the page, kept by the operations above and the workers.
  ImageStates& States() { return states_; }

  // Blocks until no image is waiting or being compressed (the dispatcher's
  // queue is empty and every worker has ended), or until `limit` has passed;
  // true when idle. Woken by each worker's end, never by a clock tick.
  bool WaitUntilIdle(std::chrono::milliseconds limit) EXCLUDES(slotMu_);

  // The files, processes and journal the manager works with.
  const TaskEnv& env() const { return env_; }

  // For tests and diagnostics.
  std::size_t parallel() const { return parallel_; }
  std::size_t WaitingCount() const { return waitingQueue_.Length(); }
  // True while the dispatcher holds an image it took off the queue and waits
  // because every slot is taken.
  bool DispatcherWaitsForSlot() EXCLUDES(slotMu_);
  // True while the dispatcher sleeps because the queue is empty (it wakes only
  // when an image is queued or the manager ends).
  bool DispatcherIdle() EXCLUDES(slotMu_);

 private:
  // One find of an Include that was not registered when the walk saw it.
  struct Find {
    std::string path;
    std::int64_t size = 0;
  };

  // Include, calling onFind (if set) with the name of every find.
  std::vector<std::shared_ptr<TaskImage>> includeWith(
      const std::function<void(const std::string&)>& onFind, const std::vector<std::string>& roots,
      WalkSkips* skips = nullptr) EXCLUDES(mu_);
  // Registers the finds (ascending, no path twice) that nobody registered
  // meanwhile, a batch per lock; returns the new records.
  std::vector<std::shared_ptr<TaskImage>> registerFinds(
      const std::vector<Find>& finds, const std::map<std::string, journal::Replacement>& converted)
      EXCLUDES(mu_);
  // Queues the image and wakes the dispatcher.
  void enqueue(const std::shared_ptr<TaskImage>& image) EXCLUDES(slotMu_);

  struct Worker {
    std::jthread thread;
    std::shared_ptr<bool> done;  // written under slotMu_
  };

  void ForeverDoCompress() EXCLUDES(slotMu_);
  void doCompress(const std::shared_ptr<TaskImage>& image);
  bool has(std::string_view path) const REQUIRES(mu_);
  void register_(const std::shared_ptr<TaskImage>& image) REQUIRES(mu_);
  void unregister(const std::shared_ptr<TaskImage>& image) REQUIRES(mu_);

  const TaskEnv& env_;
  const std::size_t parallel_;
  const CompressCallbacks callbacks_;

  Mutex mu_;
  ImageQueue waitingQueue_;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskImage>> id2image_ GUARDED_BY(mu_);
  // Keys view the records' own Path.
  std::map<std::string_view, std::shared_ptr<TaskImage>> path2image_ GUARDED_BY(mu_);

  // The parallel slots: running_ counts taken ones. slotChanged_ is signalled
  // when a worker ends, an image is queued and the manager stops.
  Mutex slotMu_;
  CondVar slotChanged_;
  std::size_t running_ GUARDED_BY(slotMu_) = 0;
  bool waitsForSlot_ GUARDED_BY(slotMu_) = false;
  bool idle_ GUARDED_BY(slotMu_) = false;    // the dispatcher sleeps on an empty queue
  bool queued_ GUARDED_BY(slotMu_) = false;  // an image was queued since it last looked
  bool stopping_ GUARDED_BY(slotMu_) = false;
  // unguarded: touched by the dispatcher thread only, then by Stop once it has joined it.
  std::list<Worker> workers_;

  ImageStates states_;  // its own leaf locks (image_state.h)

  std::thread dispatcher_;  // last: starts after everything above exists
};

}  // namespace core::task

#endif  // CORE_TASK_TASK_MANAGER_H_
