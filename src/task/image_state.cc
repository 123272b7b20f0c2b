/*
 * Keeps the page's view of every registered image and fans each change out to subscribed watchers.
 * ImageStates holds one Record per id under its own lock, and each report method edits that
 * record, then calls publishLocked. publishLocked copies the new status into every live watcher's
 * pending map, keyed by id, so a later change of the same image replaces an earlier one. Watch
 * seeds a watcher with the waiting and compressing images and registers it; the watcher's
 * destructor unregisters it through forget. Next, run on the watcher's own thread, blocks on its
 * condition variable and moves the whole queue out at once.
 */
#include "task/image_state.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace core::task {

// ---------------------------------------------------------------------------
// ImageWatcher

ImageWatcher::~ImageWatcher() { states_.forget(this); }

// The wait ends on a drop, on pending changes, or on initial_, which makes the first call return
// at once even with nothing queued; kTimeout means none of these held.
ImageWatcher::Wake ImageWatcher::Next(std::chrono::milliseconds timeout, ImagesChange* change) {
  MutexLock lock(mu_);
  if (!cv_.WaitFor(mu_, timeout,
                   [&]() REQUIRES(mu_) { return dropped_ || initial_ || !emptyLocked(); }))
    return Wake::kTimeout;
  // A drop wins over anything else; enqueueLocked already emptied the queue when it dropped the
  // watcher.
  if (dropped_) return Wake::kDropped;
  initial_ = false;
  change->images.clear();
  // removed_ is a set and pending_ a map, so both lists come out in ascending id order.
  change->removed.assign(removed_.begin(), removed_.end());
  change->images.reserve(pending_.size());
  for (auto& [id, status] : pending_) change->images.push_back(std::move(status));
  // Emptying both queues makes emptyLocked true again, so the next enqueue restarts the
  // undelivered timer.
  pending_.clear();
  removed_.clear();
  return Wake::kChange;
}

bool ImageWatcher::dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

// ---------------------------------------------------------------------------
// ImageStates

void ImageStates::Configure(Config config) {
  MutexLock lock(mu_);
  config_ = std::move(config);
}

void ImageStates::enqueueLocked(const ImageStatus* status, std::uint64_t removedId) {
  // With no watchers the clock is not read at all.
  if (watchers_.empty()) return;
  const Clock::time_point now = config_.now();
  for (ImageWatcher* w : watchers_) {
    bool drop = false;
    {
      MutexLock lock(w->mu_);
      if (w->dropped_) continue;
      // The timer runs from the first change left untaken, not from the last Next. With a 30 s
      // timeout, a change at t=0 left untaken drops the watcher when another change arrives at
      // t=30. A watcher that emptied its queue and gets a change at t=129 starts a fresh timer.
      if (!w->emptyLocked() && now - w->undeliveredSince_ >= config_.dropTimeout) {
        // Its thread has not taken anything for too long: a client that does not
        // read. Keep the work going and free what was queued for it.
        w->dropped_ = true;
        w->pending_.clear();
        w->removed_.clear();
        drop = true;
      } else {
        // Stamped only on the empty-to-non-empty step, so later changes do not extend the
        // deadline.
        if (w->emptyLocked()) w->undeliveredSince_ = now;
        if (status != nullptr) {
          // Overwriting by id keeps at most one pending record per image.
          w->pending_[status->id] = *status;
        } else {
          // A removal cancels any pending update of the same id, and the set absorbs repeated
          // removals.
          w->pending_.erase(removedId);
          w->removed_.insert(removedId);
        }
      }
    }
    // Notified after the watcher's lock is released; a freshly dropped watcher is woken too, so a
    // blocked Next returns kDropped.
    w->cv_.NotifyAll();
    if (drop) {
      log::Warnf(
          "[page] dropped an image watcher that left changes undelivered for more than %v ms",
          config_.dropTimeout.count());
    }
  }
}

void ImageStates::publishLocked(const ImageStatus& status) { enqueueLocked(&status, 0); }

void ImageStates::publishRemovedLocked(std::uint64_t id) { enqueueLocked(nullptr, id); }

void ImageStates::Added(const std::vector<ImageStatus>& images) {
  MutexLock lock(mu_);
  for (const ImageStatus& image : images) {
    // try_emplace leaves an existing id untouched, so a repeated Added neither overwrites nor
    // publishes.
    auto [it, fresh] = records_.try_emplace(image.id, Record{image, ImageState::kIdle});
    if (fresh) publishLocked(it->second.status);
  }
}

void ImageStates::Removed(const std::vector<std::uint64_t>& ids) {
  MutexLock lock(mu_);
  for (std::uint64_t id : ids) {
    // Unknown ids, such as 99 in the tests, publish nothing.
    if (records_.erase(id) != 0) publishRemovedLocked(id);
  }
}

void ImageStates::Measured(std::uint64_t id, std::int64_t width, std::int64_t height,
                           int orientation, std::int64_t resultWidth, std::int64_t resultHeight) {
  MutexLock lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  ImageStatus& s = it->second.status;
  const ImageStatus before = s;
  // The sides are turned before they are stored: stored 600 x 300 with orientation 6 becomes width
  // 300, height 600.
  ShowOriented(orientation, width, height);
  s.width = width;
  s.height = height;
  s.orientation = orientation;
  // Result sides are set only when the image is compressed and a positive width was probed.
  if (resultWidth > 0 && s.state == ImageState::kCompressed) {
    ShowOriented(orientation, resultWidth, resultHeight);
    s.compressedWidth = resultWidth;
    s.compressedHeight = resultHeight;
  }
  if (!(s == before)) publishLocked(s);
}

void ImageStates::Waiting(std::uint64_t id) {
  MutexLock lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  ImageStatus& s = it->second.status;
  // A second Waiting would overwrite beforeWaiting with kWaiting and lose the state to return to.
  if (s.state == ImageState::kWaiting) return;
  it->second.beforeWaiting = s.state;
  s.state = ImageState::kWaiting;
  publishLocked(s);
}

void ImageStates::Compressing(std::uint64_t id, std::string format) {
  MutexLock lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return;  // removed meanwhile
  ImageStatus& s = it->second.status;
  s.state = ImageState::kCompressing;
  if (!format.empty()) s.format = std::move(format);
  publishLocked(s);
}

void ImageStates::Compressed(std::uint64_t id, std::int64_t compressedSize, bool isCompressed,
                             std::int64_t width, std::int64_t height, std::string resultPath) {
  MutexLock lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  ImageStatus& s = it->second.status;
  // A restore that ran between the compression and this report has already
  // told the truth; it stays.
  if (!isCompressed && s.state == ImageState::kRestored) return;
  s.state = ImageState::kCompressed;
  s.compressedSize = compressedSize;
  // Uses the orientation recorded by Measured: a 300 x 150 result under orientation 6 shows as 150
  // x 300.
  ShowOriented(s.orientation, width, height);
  s.compressedWidth = width;
  s.compressedHeight = height;
  s.error.clear();
  s.outcome = Outcome::kNone;
  s.resultPath = std::move(resultPath);
  publishLocked(s);
}

void ImageStates::Failed(std::uint64_t id, std::string error, bool alreadyCompressed) {
  failedWith(id, std::move(error), Outcome::kFailedOther, alreadyCompressed);
}

void ImageStates::Failed(std::uint64_t id, const Error& err, bool holdsResult,
                         std::int64_t resultSize, std::string resultPath) {
  failedWith(id, err.text(), OutcomeOf(err), holdsResult, resultSize, std::move(resultPath));
}

void ImageStates::failedWith(std::uint64_t id, std::string error, Outcome outcome, bool holdsResult,
                             std::int64_t resultSize, std::string resultPath) {
  MutexLock lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  ImageStatus& s = it->second.status;
  if (holdsResult && outcome == Outcome::kStopped) {
    // Only a repeated request was cancelled: the result in force stays as shown.
    if (s.state == ImageState::kCompressed) return;
    s.state = ImageState::kCompressed;
    publishLocked(s);
    return;
  }
  // When holdsResult is true, the result fields stay, but the error text and outcome are still
  // recorded.
  s.state = holdsResult ? ImageState::kCompressed : ImageState::kFailed;
  if (!holdsResult) {
    s.compressedSize = s.compressedWidth = s.compressedHeight = 0;
    s.resultPath.clear();
  } else if (resultSize > 0) {
    s.compressedSize = resultSize;
    s.resultPath = std::move(resultPath);
  }
  s.error = std::move(error);
  s.outcome = outcome;
  publishLocked(s);
}

void ImageStates::Stopped(std::uint64_t id) {
  MutexLock lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  ImageStatus& s = it->second.status;
  if (s.state != ImageState::kWaiting) return;
  if (it->second.beforeWaiting == ImageState::kCompressed) {
    s.state = ImageState::kCompressed;
  } else {
    s.state = ImageState::kFailed;
    s.compressedSize = s.compressedWidth = s.compressedHeight = 0;
    s.resultPath.clear();
    s.error = "cancelled";
    s.outcome = Outcome::kStopped;
  }
  publishLocked(s);
}

void ImageStates::Restored(std::uint64_t id, bool restored, std::string error, bool leftQueue) {
  MutexLock lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  ImageStatus& s = it->second.status;
  const ImageStatus before = s;
  if (restored) {
    s.state = ImageState::kRestored;
    s.compressedSize = s.compressedWidth = s.compressedHeight = 0;
    s.error.clear();
    s.outcome = Outcome::kNone;
    s.resultPath.clear();
  } else {
    // An idle image queued and then restored with nothing to restore goes back to kIdle.
    if (leftQueue && s.state == ImageState::kWaiting) s.state = it->second.beforeWaiting;
    if (!error.empty()) s.error = std::move(error);  // the original stays in the backup
  }
  if (!(s == before)) publishLocked(s);
}

std::vector<ImageStatus> ImageStates::Snapshot() const {
  MutexLock lock(mu_);
  std::vector<ImageStatus> all;
  all.reserve(records_.size());
  for (const auto& [id, record] : records_) all.push_back(record.status);
  return all;
}

std::unique_ptr<ImageWatcher> ImageStates::Watch() {
  // The constructor is private to the friend, hence new instead of make_unique.
  std::unique_ptr<ImageWatcher> w(new ImageWatcher(*this));
  // The states' lock comes before the watcher's, per the lock order. Holding it across seeding and
  // registration means no change can fall between the seed and the first enqueue.
  MutexLock lock(mu_);
  {
    MutexLock wlock(w->mu_);
    for (const auto& [id, record] : records_) {
      ImageState st = record.status.state;
      if (st == ImageState::kWaiting || st == ImageState::kCompressing)
        w->pending_.emplace(id, record.status);
    }
    w->undeliveredSince_ = config_.now();
  }
  watchers_.push_back(w.get());
  return w;
}

void ImageStates::forget(ImageWatcher* watcher) {
  MutexLock lock(mu_);
  // After this returns, no enqueue can reach the watcher being destroyed.
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
}

}  // namespace core::task
