/*
 * Renders CompressOptions as one log line, writing only the fields that differ from their
 * defaults, in a fixed order.
 */
#include "task/compress_options.h"

#include <string_view>
#include <utility>

#include "base/strfmt.h"

namespace core::task {

namespace {

// The text format of the options' message writes strings this way.
void appendQuoted(std::string& out, std::string_view s) { out += QuoteOctalEscaped(s); }

void appendField(std::string& out, std::string_view name) {
  // The separator goes only between fields, so the text has no leading space; quality 80 with
  // lossless set gives "quality: 80 lossless: true".
  if (!out.empty()) out += ' ';
  out += name;
  out += ": ";
}

}  // namespace

std::string ShortText(const CompressOptions& options) {
  std::string out;
  if (!options.output_dir.empty()) {
    appendField(out, "output_dir");
    appendQuoted(out, options.output_dir);
  }
  if (!options.format.empty()) {
    appendField(out, "format");
    appendQuoted(out, options.format);
  }
  // The three 64-bit numbers share one loop, each skipped at its default of 0.
  const std::pair<std::string_view, std::uint64_t> numbers[] = {
      {"targetSize", options.targetSize},
      {"targetWidth", options.targetWidth},
      {"targetHeight", options.targetHeight},
  };
  for (const auto& [name, value] : numbers) {
    if (value == 0) continue;
    appendField(out, name);
    out += std::to_string(value);
  }
  if (options.quality != 0) {
    appendField(out, "quality");
    out += std::to_string(options.quality);
  }
  if (options.lossless) {
    appendField(out, "lossless");
    out += "true";
  }
  if (!options.metadata.empty()) {
    appendField(out, "metadata");
    appendQuoted(out, options.metadata);
  }
  // keep_dates defaults to true, so only false is written.
  if (!options.keep_dates) {
    appendField(out, "keep_dates");
    out += "false";
  }
  return out;
}

}  // namespace core::task
