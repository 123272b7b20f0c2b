/*
 * Turns the engine's image-state changes into batch-end summaries and the sentence that tells
 * them. BatchWatch's thread pulls changes from a watcher and feeds each one to a single
 * BatchTracker, which keeps every image's last state and the set of busy ones. When that set
 * empties after something was busy, Apply returns the counts and resets them, and the thread
 * passes them to the callback.
 */
#include "desktop/batch_summary.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

namespace core::desktop {

std::string SummaryText(const BatchSummary& summary) {
  static constexpr const char* kUnits[] = {"bytes", "kB", "MB", "GB", "TB"};
  std::string size;
  if (summary.savedBytes < 1000) {
    size = std::to_string(summary.savedBytes) + (summary.savedBytes == 1 ? " byte" : " bytes");
  } else {
    double value = static_cast<double>(summary.savedBytes);
    int unit = 0;
    // The unit stops at TB. For example, 38,200,000 divides twice to 38.2 "MB", and
    // 123,456,789,012 becomes 123.46 "GB", which prints as "123 GB" because it is at least 100.
    while (value >= 1000 && unit < 4) {
      value /= 1000;
      ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, value >= 100 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
    size = buf;
  }
  std::string text = std::to_string(summary.compressed) +
                     (summary.compressed == 1 ? " image compressed, " : " images compressed, ") +
                     size + " saved";
  if (summary.failed > 0) text += ", " + std::to_string(summary.failed) + " failed";
  return text;
}

std::optional<BatchSummary> BatchTracker::Apply(const task::ImagesChange& change) {
  // Removals come first, so removing the last busy image can end a batch with nothing counted.
  for (std::uint64_t id : change.removed) {
    states_.erase(id);
    busy_.erase(id);
  }
  for (const task::ImageStatus& s : change.images) {
    const auto before = states_.find(s.id);
    const bool wasBusy = busy_.contains(s.id);
    // This is read before the overwrite below, so repeating the same compressed record counts only
    // once.
    const bool changed = before == states_.end() || before->second != s.state;
    states_[s.id] = s.state;
    if (s.state == task::ImageState::kWaiting || s.state == task::ImageState::kCompressing) {
      busy_.insert(s.id);
      running_ = true;
      continue;
    }
    busy_.erase(s.id);
    // Only an image that was part of this batch counts: one shown compressed
    // when it was added (an earlier run's result) does not.
    if (!wasBusy || !changed) continue;
    if (s.state == task::ImageState::kCompressed) {
      ++current_.compressed;
      // A file that grew adds zero rather than reducing the total.
      current_.savedBytes += std::max<std::int64_t>(0, s.originalSize - s.compressedSize);
    } else if (s.state == task::ImageState::kFailed) {
      ++current_.failed;
    }
  }
  // running_ keeps a quiet tracker from returning a summary on every later change.
  if (!running_ || !busy_.empty()) return std::nullopt;
  running_ = false;
  return std::exchange(current_, BatchSummary{});
}

BatchWatch::BatchWatch(task::ImageStates& states, std::function<void(const BatchSummary&)> onEnd) {
  std::shared_ptr<task::ImageWatcher> watcher = states.Watch();
  // The thread holds its own copy of the watcher pointer, so the watcher lives as long as the
  // thread.
  thread_ = std::jthread([watcher, onEnd = std::move(onEnd)](std::stop_token stop) {
    BatchTracker tracker;
    while (!stop.stop_requested()) {
      task::ImagesChange change;
      // The timeout only lets the thread see a stop request.
      const auto wake = watcher->Next(std::chrono::milliseconds(200), &change);
      if (wake == task::ImageWatcher::Wake::kDropped) return;
      if (wake != task::ImageWatcher::Wake::kChange) continue;
      if (auto summary = tracker.Apply(change)) onEnd(*summary);
    }
  });
}

}  // namespace core::desktop
