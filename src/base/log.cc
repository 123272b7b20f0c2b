/*
 * Formats levelled log lines and writes each whole line either to standard output or to a
 * replaceable writer. Write checks the atomic minimum level. FormatLine then builds the coloured
 * prefix, the padded message and the fields sorted by name. Emit sends the finished line while
 * holding g_mu, the same lock the writer setters take, so two lines never interleave and no line
 * meets a writer swap halfway. Message text and field values pass through TextForLog first.
 * FatalLine writes at FATAL regardless of the level, flushes stdio and exits with status 1.
 */
#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/mutex.h"

namespace core::log {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds in the line prefix count from the process start; this static is
// initialised before main.
const Clock::time_point kStart = Clock::now();

// Atomic so that Write and the Debugf/Infof templates can check the level without taking g_mu.
std::atomic<Level> g_min_level{Level::INFO};
Mutex g_mu;
// An empty function means standard output; it is read and replaced only while g_mu is held.
std::function<void(const std::string&)> g_writer GUARDED_BY(g_mu);

const char* Colour(Level level) {
  switch (level) {
    case Level::DEBUG:
      return "37";
    case Level::INFO:
      return "34";
    case Level::WARN:
      return "33";
    case Level::ERROR:
    case Level::FATAL:
      return "31";
  }
  return "0";
}

const char* Name(Level level) {
  switch (level) {
    case Level::DEBUG:
      return "DEBUG";
    case Level::INFO:
      return "INFO";
    case Level::WARN:
      return "WARN";
    case Level::ERROR:
      return "ERROR";
    case Level::FATAL:
      return "FATAL";
  }
  return "?";
}

// A write may take fewer bytes than asked, so the loop repeats until the view is empty; EINTR
// retries, and any other error drops the rest of the line.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere to report a failing standard output.
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Emit(const std::string& line) {
  MutexLock lock(g_mu);
  // With a writer set, standard output is never touched by the logger.
  if (g_writer) {
    g_writer(line);
  } else {
    std::fflush(stdout);  // keep order with anything written through stdio
    WriteAll(STDOUT_FILENO, line);
  }
}

// The length of the UTF-8 sequence at s[i] that is text, or 0 when the byte is
// not text (a control character, a stray or overlong byte).
std::size_t TextAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // In ASCII, printable bytes plus tab, newline and carriage return are text; NUL, ESC (0x1B),
  // other control bytes and DEL are not.
  if (c < 0x80) return (c >= 0x20 && c != 0x7F) || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  std::size_t n = 0;
  unsigned min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // Keeps the lead byte's payload bits: 0x7F >> n leaves 5 bits for n=2, 4 for n=3 and 3 for n=4.
  unsigned cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and surrogates; C0 AF decodes to 0x2F, below
  // 0x80, so C0 counts as one stray byte and the lone AF as another.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::int64_t SecondsSinceStart() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - kStart).count();
}

}  // namespace

std::string TextForLog(std::string_view bytes) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = TextAt(bytes, i);
    // One NUL anywhere turns the whole input into the summary, whatever else it holds.
    if (n == 0 && bytes[i] == '\0') return Sprintf("<%v bytes of binary data>", bytes.size());
    bad += n == 0 ? 1 : 0;
    i += n == 0 ? 1 : n;
  }
  if (bad == 0) return std::string(bytes);
  // More than one non-text byte in kBinaryShare: for 8 bytes with 6 bad, 6*16 = 96 > 8 gives the
  // summary, while 1 bad byte in 66 gives 16 ≤ 66 and is escaped.
  if (bad * kBinaryShare > bytes.size()) return Sprintf("<%v bytes of binary data>", bytes.size());
  std::string out;
  // Each bad byte grows from one byte to four characters (\xNN), hence 3 extra each.
  out.reserve(bytes.size() + 3 * bad);
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = TextAt(bytes, i);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      out += "\\x";
      out.push_back("0123456789abcdef"[b >> 4]);
      out.push_back("0123456789abcdef"[b & 0xF]);
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string FormatLine(Level level, std::int64_t seconds, std::string_view message,
                       std::vector<Field> fields) {
  // The seconds are zero-padded to 4 but never cut (12345 stays whole), and the message is padded
  // to 25 bytes, not characters.
  std::string line = Sprintf("\x1b[%sm%6s\x1b[0m[%04d] %-25s", Colour(level), Name(level), seconds,
                             TextForLog(message));
  // The sort is stable, so fields with equal names keep the caller's order; sorting touches only
  // this by-value copy.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return a.name < b.name; });
  for (const Field& f : fields) {
    line += Sprintf(" \x1b[%sm%s\x1b[0m=%s", Colour(level), f.name, TextForLog(f.value));
  }
  line.push_back('\n');
  return line;
}

void SetLevel(Level min_level) { g_min_level.store(min_level); }
Level MinLevel() { return g_min_level.load(); }

void SetWriterForTest(std::function<void(const std::string&)> writer) {
  MutexLock lock(g_mu);
  g_writer = std::move(writer);
}

void SetWriter(std::function<void(const std::string&)> writer) {
  SetWriterForTest(std::move(writer));
}

void Write(Level level, std::string_view message, std::vector<Field> fields) {
  // Levels compare by declaration order, DEBUG lowest; a dropped message is never formatted.
  if (level < MinLevel()) return;
  Emit(FormatLine(level, SecondsSinceStart(), message, std::move(fields)));
}

void Println(std::string_view line) {
  std::string s = TextForLog(line);
  // Empty input becomes a lone "\n", and a binary summary also gets its newline.
  if (s.empty() || s.back() != '\n') s.push_back('\n');
  Emit(s);
}

void FatalLine(std::string_view message) {
  Emit(FormatLine(Level::FATAL, SecondsSinceStart(), message));
  // _Exit skips stdio's flush at exit, so all streams are flushed here first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace core::log
