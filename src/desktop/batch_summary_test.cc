#include "desktop/batch_summary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace core::desktop {
namespace {

using task::ImageState;

TEST(BatchSummaryTest, Text) {
  struct Case {
    BatchSummary summary;
    std::string text;
  };
  const Case cases[] = {
      {{47, 0, 38'200'000}, "47 images compressed, 38.2 MB saved"},
      {{1, 0, 1}, "1 image compressed, 1 byte saved"},
      {{2, 0, 999}, "2 images compressed, 999 bytes saved"},
      {{3, 0, 1000}, "3 images compressed, 1.0 kB saved"},
      {{10000, 0, 123'456'789'012}, "10000 images compressed, 123 GB saved"},
      {{0, 2, 0}, "0 images compressed, 0 bytes saved, 2 failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(SummaryText(c.summary), c.text);
}

task::ImageStatus Status(std::uint64_t id, ImageState state, std::int64_t original = 0,
                         std::int64_t compressed = 0) {
  task::ImageStatus s;
  s.id = id;
  s.state = state;
  s.originalSize = original;
  s.compressedSize = compressed;
  return s;
}

TEST(BatchSummaryTest, TrackerEndsABatchWhenTheLastBusyImageSettles) {
  BatchTracker tracker;
  // Added: one idle, one compressed in an earlier run (not part of a batch).
  EXPECT_EQ(tracker.Apply(
                {{Status(1, ImageState::kIdle, 900), Status(2, ImageState::kCompressed, 800, 500),
                  Status(3, ImageState::kIdle, 700)}}),
            std::nullopt);
  EXPECT_EQ(
      tracker.Apply({{Status(1, ImageState::kWaiting, 900), Status(3, ImageState::kWaiting, 700)}}),
      std::nullopt);
  EXPECT_EQ(tracker.Apply({{Status(1, ImageState::kCompressing, 900)}}), std::nullopt);
  // One done, one still waiting: not the end yet.
  EXPECT_EQ(tracker.Apply({{Status(1, ImageState::kCompressed, 900, 400)}}), std::nullopt);
  // A change that is not a state change (the same compressed record again) counts once.
  EXPECT_EQ(tracker.Apply({{Status(1, ImageState::kCompressed, 900, 400),
                            Status(3, ImageState::kCompressing, 700)}}),
            std::nullopt);
  EXPECT_EQ(tracker.Apply({{Status(3, ImageState::kFailed, 700)}}),
            (BatchSummary{.compressed = 1, .failed = 1, .savedBytes = 500}));
  // Nothing is running: later changes end no batch until one starts again.
  EXPECT_EQ(tracker.Apply({{Status(3, ImageState::kRestored, 700)}}), std::nullopt);
  EXPECT_EQ(tracker.Apply({{Status(3, ImageState::kWaiting, 700)}}), std::nullopt);
  // An image removed while it waits ends the batch too, with nothing counted.
  EXPECT_EQ(tracker.Apply({{}, {3}}), BatchSummary{});
}

}  // namespace
}  // namespace core::desktop
