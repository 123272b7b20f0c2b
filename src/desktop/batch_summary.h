// The end of a batch as the window tells it: a tracker that follows the
// engine's image states and notices when the last waiting or running
// compression ends, and the sentence it is told in
// ("47 images compressed, 38.2 MB saved").
//
// Thread safety: BatchTracker is used by one thread (the watcher's);
// BatchWatch runs that thread and calls its callback on it.
#ifndef CORE_DESKTOP_BATCH_SUMMARY_H_
#define CORE_DESKTOP_BATCH_SUMMARY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "task/image_state.h"

namespace core::desktop {

struct BatchSummary {
  int compressed = 0;
  int failed = 0;
  std::int64_t savedBytes = 0;
  bool operator==(const BatchSummary&) const = default;
};

// "47 images compressed, 38.2 MB saved" (decimal units, as the page shows
// sizes), with ", 2 failed" when some failed.
std::string SummaryText(const BatchSummary& summary);

class BatchTracker {
 public:
  // Takes one batch of changes; returns the summary when it ended the batch
  // (nothing waiting or being compressed any more, after something was).
  std::optional<BatchSummary> Apply(const task::ImagesChange& change);

 private:
  std::map<std::uint64_t, task::ImageState> states_;
  std::set<std::uint64_t> busy_;
  BatchSummary current_;
  bool running_ = false;
};

// Watches `states` on a thread of its own and calls onEnd (on that thread) at
// the end of each batch. Stops when destroyed.
class BatchWatch {
 public:
  BatchWatch(task::ImageStates& states, std::function<void(const BatchSummary&)> onEnd);

 private:
  std::jthread thread_;
};

}  // namespace core::desktop

#endif  // CORE_DESKTOP_BATCH_SUMMARY_H_
