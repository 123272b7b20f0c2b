// What the page of the application shows about each registered image: its
// state in the compression life cycle, the text of its last failure and its
// detected format, and the watchers that hear about every change.
//
// ImageStates is owned by the task manager, which keeps it correct at include,
// queueing, worker start, success, failure, restore and remove. Readers take a
// snapshot (Snapshot) or subscribe (Watch).
//
// Watchers: any number may be open. Each has its own queue of pending changes,
// bounded by the registry (at most one pending record per image: a newer state
// of the same image replaces the older one, which the watcher then never needs),
// so publishing never blocks and never touches a socket. The watcher's own
// thread takes the whole queue at once (Next) and sends it. A watcher whose
// queue has held undelivered changes for longer than the drop timeout is
// dropped: nothing more is queued for it, and Next reports that once its owner
// gets to it. The check runs whenever a change is published.
//
// Thread safety: every method may be called from any thread. LOCK ORDER: the
// states' lock, then a watcher's lock; both are leaves of the registry's order
// (task_manager.h): nothing else is taken under them.
#ifndef CORE_TASK_IMAGE_STATE_H_
#define CORE_TASK_IMAGE_STATE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "task/outcome.h"

namespace core::task {

enum class ImageState {
  kIdle,         // registered; not queued, never compressed since it was added
  kWaiting,      // queued for compression
  kCompressing,  // a worker is compressing it
  kCompressed,   // its result replaced the original or was written
  kFailed,       // the last compression failed; error holds the text
  kRestored,     // the original was put back
};

// One image as the page sees it.
struct ImageStatus {
  std::uint64_t id = 0;
  std::string path;
  std::int64_t originalSize = 0;
  std::int64_t compressedSize = 0;  // 0 unless compressed
  ImageState state = ImageState::kIdle;
  std::string error;   // raw text of the last failure; may be any bytes
  std::string format;  // "jpg", "png", "gif", or "" while unknown
  // The picture as shown (EXIF orientation applied), from a header probe at
  // include; 0 when it could not be probed. orientation: 1 to 8, 0 when unknown.
  std::int64_t width = 0;
  std::int64_t height = 0;
  int orientation = 0;
  // The result as shown, probed after a compression; 0 unless compressed.
  std::int64_t compressedWidth = 0;
  std::int64_t compressedHeight = 0;
  // How the last compression ended; kNone after a success or a restore.
  Outcome outcome = Outcome::kNone;
  // The file that holds the result while the image is compressed; "" otherwise.
  std::string resultPath;

  bool operator==(const ImageStatus&) const = default;
};

// width x height as shown under an EXIF orientation: orientations 5 to 8 swap the sides.
inline void ShowOriented(int orientation, std::int64_t& width, std::int64_t& height) {
  if (orientation >= 5 && orientation <= 8) std::swap(width, height);
}

// A batch of changes for one watcher.
struct ImagesChange {
  std::vector<ImageStatus> images;     // new or changed records, by id
  std::vector<std::uint64_t> removed;  // ids no longer registered, ascending
};

// The default time a watcher may leave changes undelivered before it is dropped.
inline constexpr std::chrono::seconds kWatchDropTimeout{30};

class ImageStates;

// One subscription. Made by ImageStates::Watch; ends when destroyed.
class ImageWatcher {
 public:
  // The result of Next.
  enum class Wake { kChange, kDropped, kTimeout };

  ~ImageWatcher();
  ImageWatcher(const ImageWatcher&) = delete;
  ImageWatcher& operator=(const ImageWatcher&) = delete;

  // Waits up to timeout for pending changes and takes all of them into *change.
  // The first call returns the first batch at once, even when it is empty.
  // kDropped once the watcher has been dropped (then it stays dropped).
  Wake Next(std::chrono::milliseconds timeout, ImagesChange* change) EXCLUDES(mu_);
  bool dropped() const EXCLUDES(mu_);

 private:
  friend class ImageStates;
  explicit ImageWatcher(ImageStates& states) : states_(states) {}

  using Clock = std::chrono::steady_clock;
  bool emptyLocked() const REQUIRES(mu_) { return pending_.empty() && removed_.empty(); }

  ImageStates& states_;
  mutable Mutex mu_;
  CondVar cv_;
  std::map<std::uint64_t, ImageStatus> pending_ GUARDED_BY(mu_);
  std::set<std::uint64_t> removed_ GUARDED_BY(mu_);
  Clock::time_point undeliveredSince_ GUARDED_BY(mu_);  // valid while not empty
  bool dropped_ GUARDED_BY(mu_) = false;
  bool initial_ GUARDED_BY(mu_) = true;  // the first batch is not taken yet
};

class ImageStates {
 public:
  using Clock = std::chrono::steady_clock;
  struct Config {
    std::chrono::milliseconds dropTimeout = kWatchDropTimeout;
    // The clock the drop timeout is measured with; tests pass their own.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  ImageStates() : ImageStates(Config{}) {}
  explicit ImageStates(Config config) : config_(std::move(config)) {}
  ImageStates(const ImageStates&) = delete;
  ImageStates& operator=(const ImageStates&) = delete;

  // Changes the drop timeout and clock; call before the first watcher.
  void Configure(Config config) EXCLUDES(mu_);

  // --- Written by the task manager ---

  // A newly registered image, idle.
  void Added(const std::vector<ImageStatus>& images) EXCLUDES(mu_);
  void Removed(const std::vector<std::uint64_t>& ids) EXCLUDES(mu_);
  // The probe of a registered image: its stored size and orientation, and its
  // result's stored size when it holds one (0: unknown); both are shown turned
  // by the orientation. Published only when something changed.
  void Measured(std::uint64_t id, std::int64_t width, std::int64_t height, int orientation,
                std::int64_t resultWidth, std::int64_t resultHeight) EXCLUDES(mu_);
  // Queued for compression; remembers the state to return to if it is taken
  // off the queue without being compressed.
  void Waiting(std::uint64_t id) EXCLUDES(mu_);
  void Compressing(std::uint64_t id, std::string format) EXCLUDES(mu_);
  // A finished compression. isCompressed: whether the record holds a result now
  // (read after the compression, so a restore that slipped in between is not
  // overwritten).
  // width, height: the result's stored size, 0 when unknown; it is shown under
  // the original's orientation (the result keeps it). resultPath: the file that
  // holds the result.
  void Compressed(std::uint64_t id, std::int64_t compressedSize, bool isCompressed,
                  std::int64_t width = 0, std::int64_t height = 0, std::string resultPath = {})
      EXCLUDES(mu_);
  // alreadyCompressed: the failure was the refusal of an image that holds a
  // result, which stays compressed. The outcome is kFailedOther.
  void Failed(std::uint64_t id, std::string error, bool alreadyCompressed) EXCLUDES(mu_);
  // A compression that ended with err; its outcome comes from OutcomeOf(err).
  // holdsResult: the image holds a result after it (compressed before, or by
  // the journal's account), so it stays compressed, with resultSize and
  // resultPath when they are given (resultSize > 0); a cancelled compression of
  // such an image then changes nothing but the state. One change is published.
  void Failed(std::uint64_t id, const Error& err, bool holdsResult, std::int64_t resultSize = 0,
              std::string resultPath = {}) EXCLUDES(mu_);
  // Stop cancelled the image before any compression of it began: back to
  // compressed if it held a result, else failed with "cancelled" and the outcome
  // kStopped. Nothing happens to an image that is not waiting.
  void Stopped(std::uint64_t id) EXCLUDES(mu_);
  // Restore ran: restored tells whether the original was put back; otherwise
  // error is its failure text ("" when there was nothing to restore).
  // leftQueue: the image was taken off the waiting queue.
  void Restored(std::uint64_t id, bool restored, std::string error, bool leftQueue) EXCLUDES(mu_);

  // --- Read by the RPC layer ---

  // Every registered image, in id order.
  std::vector<ImageStatus> Snapshot() const EXCLUDES(mu_);
  // A new watcher whose first pending change holds every image that is waiting
  // or compressing (possibly none). The watcher must not outlive this object.
  std::unique_ptr<ImageWatcher> Watch() EXCLUDES(mu_);

 private:
  friend class ImageWatcher;
  struct Record {
    ImageStatus status;
    ImageState beforeWaiting = ImageState::kIdle;
  };

  void failedWith(std::uint64_t id, std::string error, Outcome outcome, bool holdsResult,
                  std::int64_t resultSize = 0, std::string resultPath = {}) EXCLUDES(mu_);
  // Sends the record's current status to every watcher.
  void publishLocked(const ImageStatus& status) REQUIRES(mu_);
  void publishRemovedLocked(std::uint64_t id) REQUIRES(mu_);
  // Queues `status` (or, when null, the removal of `removedId`) for every
  // watcher not dropped, dropping those that fell behind.
  void enqueueLocked(const ImageStatus* status, std::uint64_t removedId) REQUIRES(mu_);
  void forget(ImageWatcher* watcher) EXCLUDES(mu_);

  mutable Mutex mu_;
  Config config_ GUARDED_BY(mu_);
  std::map<std::uint64_t, Record> records_ GUARDED_BY(mu_);
  std::vector<ImageWatcher*> watchers_ GUARDED_BY(mu_);
};

}  // namespace core::task

#endif  // CORE_TASK_IMAGE_STATE_H_
