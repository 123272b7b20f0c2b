#include "task/compress_options.h"

#include <string_view>
#include <utility>

namespace core::task {

namespace {

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default: {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7f) {
          out += '\\';
          out += static_cast<char>('0' + (b >> 6));
          out += static_cast<char>('0' + ((b >> 3) & 7));
          out += static_cast<char>('0' + (b & 7));
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

void appendField(std::string& out, std::string_view name) {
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
  if (!options.keep_dates) {
    appendField(out, "keep_dates");
    out += "false";
  }
  return out;
}

}  // namespace core::task
