/*
 * Checks FromWire field by field over a table of messages built by small helpers, and compares
 * task::ShortText of each result with the message's own ShortDebugString.
 */
#include "web/wire_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace core::web {
namespace {

::CompressOptions Wire(std::string output_dir, std::string format, std::uint64_t size,
                       std::uint64_t width, std::uint64_t height) {
  ::CompressOptions m;
  m.set_output_dir(std::move(output_dir));
  m.set_format(std::move(format));
  m.set_targetsize(size);
  m.set_targetwidth(width);
  m.set_targetheight(height);
  return m;
}

::CompressOptions WithModes(::CompressOptions m, std::uint32_t quality, bool lossless) {
  m.set_quality(quality);
  m.set_lossless(lossless);
  return m;
}

::CompressOptions WithMetadata(::CompressOptions m, std::string metadata) {
  m.set_metadata(std::move(metadata));
  return m;
}

// Every field arrives unchanged, and the one-line text of the options (what the
// pipeline logs) is the text the message itself gives, byte for byte, also for
// quotes, backslashes, control bytes and non-ASCII names.
TEST(WireOptionsTest, FieldsAndLogTextMatchTheMessage) {
  // kMax checks that 64-bit sizes and dimensions pass without narrowing.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The default instance comes first and most later cases change one field of an otherwise empty
  // message; the case built with explicit length 13 keeps the embedded NUL and the byte after it,
  // which a C-string constructor would cut off.
  const ::CompressOptions cases[] = {
      ::CompressOptions(),
      Wire("", "", 0, 0, 0),
      Wire("/tmp/out", "", 0, 0, 0),
      Wire("", "webp_lossy", 0, 0, 0),
      Wire("", "", 1'000'000, 0, 0),
      Wire("", "", 0, 640, 0),
      Wire("", "", 0, 0, 480),
      Wire("/home/u/图片 \"q\" 'a' \\b", "webp_lossless", kMax, 1, kMax),
      Wire(std::string("a\nb\rc\td\x01\x1f\x7f\xff\0z", 13), "jpg", 7, 8, 9),
      WithModes(Wire("", "", 0, 0, 0), 80, false),
      WithModes(Wire("", "", 0, 0, 0), 0, true),
      WithModes(Wire("/o", "webp_lossy", 5, 0, 0), 100, true),
      WithModes(Wire("", "", 0, 0, 0), std::numeric_limits<std::uint32_t>::max(), false),
      WithMetadata(Wire("", "", 0, 0, 0), "all"),
      WithMetadata(WithModes(Wire("/o", "webp_lossless", 0, 0, 0), 0, true), "private"),
      WithMetadata(Wire("", "", 0, 0, 0), "x\"y\n"),
  };
  for (const ::CompressOptions& wire : cases) {
    // The message's text names the failing case in the test output.
    SCOPED_TRACE(wire.ShortDebugString());
    const task::CompressOptions o = FromWire(wire);
    EXPECT_EQ(o.output_dir, wire.output_dir());
    EXPECT_EQ(o.format, wire.format());
    EXPECT_EQ(o.targetSize, wire.targetsize());
    EXPECT_EQ(o.targetWidth, wire.targetwidth());
    EXPECT_EQ(o.targetHeight, wire.targetheight());
    EXPECT_EQ(o.quality, wire.quality());
    EXPECT_EQ(o.lossless, wire.lossless());
    // metadata is copied as a plain string, so any text, such as one with a quote and a newline,
    // comes through unchanged.
    EXPECT_EQ(o.metadata, wire.metadata());
    EXPECT_EQ(task::ShortText(o), wire.ShortDebugString());
  }
}

}  // namespace
}  // namespace core::web
