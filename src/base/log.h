// The process-wide levelled logger and the direct diagnostic lines on standard output.
//
// Line layout (one line per message):
//   ESC[<colour>m<LEVEL right-aligned in 6>ESC[0m[<seconds since start, %04d>] <message padded to
//   25> then for each field, sorted by name: " ESC[<colour>m<name>ESC[0m=<value>"
// Colours: DEBUG 37, INFO 34, WARN 33, ERROR 31, FATAL 31.
//
// Thread safety: every function may be called from any thread; writes of whole
// lines are serialised, so lines from concurrent threads never mix. A FATAL
// message is written and the process then exits with status 1.
#ifndef CORE_BASE_LOG_H_
#define CORE_BASE_LOG_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strfmt.h"

namespace core::log {

enum class Level { DEBUG, INFO, WARN, ERROR, FATAL };

struct Field {
  std::string name;
  std::string value;
};

// `bytes` made safe for a log line: text (UTF-8 without control characters other
// than tab, newline and carriage return) comes back unchanged; text with a few
// stray bytes gets each of them as \xNN; anything that looks like binary data (a
// NUL byte, or more than one byte in kBinaryShare that is not text) becomes
// "<N bytes of binary data>". No log line ever carries raw binary data: the
// message and every field go through this.
std::string TextForLog(std::string_view bytes);
inline constexpr std::size_t kBinaryShare = 16;

// The whole line for a message, including the trailing '\n'. Pure; used by Write.
std::string FormatLine(Level level, std::int64_t seconds, std::string_view message,
                       std::vector<Field> fields = {});

// Messages below the minimum level are dropped. Default: INFO.
void SetLevel(Level min_level);
Level MinLevel();

// Replaces where lines go (default: standard output). Tests use it to capture
// lines; nullptr restores standard output. Not to be called while other threads log.
void SetWriterForTest(std::function<void(const std::string&)> writer);
// The same for programs whose standard output carries something else (the
// batch command's JSON): every line, the direct diagnostic lines included,
// goes to `writer`.
void SetWriter(std::function<void(const std::string&)> writer);

// Writes one message (already formatted) with fields at the given level.
void Write(Level level, std::string_view message, std::vector<Field> fields = {});

// Writes a line straight to standard output, bypassing levels and layout but
// serialised with the logger, made safe by TextForLog. A '\n' is appended when missing.
void Println(std::string_view line);

template <typename... Args>
void Debugf(std::string_view format, const Args&... args) {
  if (MinLevel() <= Level::DEBUG) Write(Level::DEBUG, Sprintf(format, args...));
}
template <typename... Args>
void Infof(std::string_view format, const Args&... args) {
  if (MinLevel() <= Level::INFO) Write(Level::INFO, Sprintf(format, args...));
}
template <typename... Args>
void Warnf(std::string_view format, const Args&... args) {
  Write(Level::WARN, Sprintf(format, args...));
}
template <typename... Args>
void Errorf(std::string_view format, const Args&... args) {
  Write(Level::ERROR, Sprintf(format, args...));
}
[[noreturn]] void FatalLine(std::string_view message);
template <typename... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  FatalLine(Sprintf(format, args...));
}

}  // namespace core::log

#endif  // CORE_BASE_LOG_H_
