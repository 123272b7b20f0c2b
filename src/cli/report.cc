/*
 * Formats per-file results and batch totals as text. JsonLine and PlainLine render one FileResult,
 * using StatusName for the status word. Tally::Add accumulates results into counters and keeps a
 * copy of each failure; ProgressLine and SummaryText then render that Tally. Paths and errors,
 * which may hold any bytes, go through MakeUtf8Valid (and QuoteJson for JSON), and error texts are
 * flattened to one line.
 */
#include "cli/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/strfmt.h"
#include "task/util.h"

namespace core::cli {
namespace {

// Any text as a JSON string: made valid UTF-8 first.
std::string JsonString(std::string_view raw) { return QuoteJson(task::MakeUtf8Valid(raw)); }

std::string Duration(double seconds) {
  // Rounded to whole seconds: 59.6 gives "1:00", and 3725 gives "1:02:05".
  const auto s = std::llround(seconds);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

// An error text for a line of its own: valid UTF-8, line ends as blanks, no
// trailing blanks (a tool's report ends with a line end).
std::string OneLine(std::string_view text) {
  std::string s = task::MakeUtf8Valid(text);
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

std::string_view StatusName(Status status) {
  switch (status) {
    case Status::kCompressed:
      return "compressed";
    case Status::kNotSmaller:
      return "not_smaller";
    case Status::kFailed:
      return "failed";
    case Status::kSkipped:
      return "skipped";
    case Status::kRestored:
      return "restored";
  }
  // Reached only by a value outside the five enumerators.
  return "failed";
}

std::string JsonLine(const FileResult& r) {
  // Zero or negative means unknown and prints as JSON null, not 0.
  auto dim = [](std::int64_t v) { return v > 0 ? Sprintf("%v", v) : std::string("null"); };
  return Sprintf(
      R"({"path":%s,"output":%s,"status":"%s","bytes_before":%v,"bytes_after":%v,)"
      R"("width_before":%s,"height_before":%s,"width_after":%s,"height_after":%s,"error":%s})",
      JsonString(r.path), r.output.empty() ? std::string("null") : JsonString(r.output),
      StatusName(r.status), r.bytes_before, r.bytes_after, dim(r.width_before),
      dim(r.height_before), dim(r.width_after), dim(r.height_after),
      r.error.empty() ? std::string("null") : JsonString(r.error));
}

std::string HumanBytes(std::int64_t bytes) {
  // Magnitude and sign are split, so negative savings print as "-1.5 kB". Units are decimal:
  // 1234567 gives "1.2 MB", and 999 gives "999 B".
  const double b = static_cast<double>(bytes < 0 ? -bytes : bytes);
  const char* sign = bytes < 0 ? "-" : "";
  char buf[32];
  if (b < 1000) {
    std::snprintf(buf, sizeof buf, "%s%lld B", sign, static_cast<long long>(b));
  } else if (b < 1e6) {
    std::snprintf(buf, sizeof buf, "%s%.1f kB", sign, b / 1e3);
  } else if (b < 1e9) {
    std::snprintf(buf, sizeof buf, "%s%.1f MB", sign, b / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%s%.1f GB", sign, b / 1e9);
  }
  return buf;
}

std::string PlainLine(const FileResult& r) {
  std::string line = Sprintf("%s %s", StatusName(r.status), r.path);
  // An in-place result has output equal to path, so only the path is shown.
  if (!r.output.empty() && r.output != r.path) line += " -> " + r.output;
  switch (r.status) {
    case Status::kCompressed: {
      // Example: 2000 to 500 bytes gives -75, printed "-75%"; the '+' flag shows growth as "+20%".
      // A zero size before gives 0, not a division by zero.
      const double pct = r.bytes_before > 0
                             ? 100.0 * static_cast<double>(r.bytes_after - r.bytes_before) /
                                   static_cast<double>(r.bytes_before)
                             : 0.0;
      char buf[16];
      std::snprintf(buf, sizeof buf, "%+.0f%%", pct);
      line +=
          Sprintf(": %s -> %s (%s)", HumanBytes(r.bytes_before), HumanBytes(r.bytes_after), buf);
      // The dimensions are shown only when both widths are known and something changed.
      if (r.width_before > 0 && r.width_after > 0 &&
          (r.width_before != r.width_after || r.height_before != r.height_after)) {
        line += Sprintf(", %vx%v -> %vx%v", r.width_before, r.height_before, r.width_after,
                        r.height_after);
      }
      break;
    }
    case Status::kNotSmaller:
      line += Sprintf(": kept, the result (%s) was not smaller than %s", HumanBytes(r.bytes_after),
                      HumanBytes(r.bytes_before));
      break;
    default:
      // Covers failed, skipped and restored; the error is shown only if there is one.
      if (!r.error.empty()) line += ": " + OneLine(r.error);
  }
  return line;
}

void Tally::Add(const FileResult& r) {
  // done counts every status, but only compressed files add to the byte totals used for Saved.
  ++done;
  switch (r.status) {
    case Status::kCompressed:
      ++compressed;
      bytes_before += r.bytes_before;
      bytes_after += r.bytes_after;
      break;
    case Status::kNotSmaller:
      ++not_smaller;
      break;
    case Status::kFailed:
      ++failed;
      failures.push_back(r);
      break;
    case Status::kSkipped:
      ++skipped;
      break;
    case Status::kRestored:
      ++restored;
      break;
  }
}

std::string ProgressLine(const Tally& t, std::chrono::steady_clock::duration elapsed, int width) {
  const double secs = std::chrono::duration<double>(elapsed).count();
  // Example: 3 done in 3 s gives 1.0 files/s; with 1 of 4 left, the time left is 1 s, shown as
  // "0:01".
  const double rate = secs > 0 ? t.done / secs : 0;
  std::string eta = "--:--";
  // Stays "--:--" before any file is done and once all are done.
  if (rate > 0 && t.done < t.total) eta = Duration((t.total - t.done) / rate);
  char rate_text[32];
  std::snprintf(rate_text, sizeof rate_text, "%.1f files/s", rate);
  const std::string right = Sprintf(" %v/%v  saved %s  %s  left %s", t.done, t.total,
                                    HumanBytes(t.Saved()), rate_text, eta);
  // The bar gets what the text leaves, minus two brackets and a spare column, capped at 40; on a
  // narrow terminal it disappears.
  const int bar = std::clamp(width - static_cast<int>(right.size()) - 3, 0, 40);
  std::string line;
  if (bar > 0) {
    // Integer share: bar 40 with 3 of 4 done fills 30; with total 0 the bar is full.
    const int filled = t.total > 0 ? bar * t.done / t.total : bar;
    line = "[" + std::string(filled, '#') + std::string(bar - filled, '.') + "]";
  }
  line += right;
  // Cut to width in case the text alone is wider than the terminal.
  if (static_cast<int>(line.size()) > width && width > 0) line.resize(width);
  return line;
}

std::string SummaryText(const Tally& t, Mode mode, bool interrupted) {
  std::string s;
  if (interrupted) {
    s += Sprintf("Interrupted: %v of %v files were finished; the others were left as they are.\n",
                 t.done, t.total);
  }
  switch (mode) {
    case Mode::kDryRun:
      // Dry-run results carry kSkipped (see Status), so the skipped count is reported as what
      // would be compressed.
      s += Sprintf("Dry run: %v files would be compressed, %v would fail; nothing was written.\n",
                   t.skipped, t.failed);
      break;
    case Mode::kRestore:
      s += Sprintf("Restored: %v   nothing to restore: %v   failed: %v\n", t.restored, t.skipped,
                   t.failed);
      break;
    case Mode::kCompress:
      s += Sprintf("Compressed: %v   not smaller (kept): %v   failed: %v   skipped: %v\n",
                   t.compressed, t.not_smaller, t.failed, t.skipped);
      if (t.compressed > 0) {
        // Example: 2000 to 500 bytes saves 1500, which is 75.0%.
        const double pct = t.bytes_before > 0 ? 100.0 * static_cast<double>(t.Saved()) /
                                                    static_cast<double>(t.bytes_before)
                                              : 0.0;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%.1f%%", pct);
        s += Sprintf("Total: %s -> %s, saved %s (%s)\n", HumanBytes(t.bytes_before),
                     HumanBytes(t.bytes_after), HumanBytes(t.Saved()), buf);
      }
      break;
  }
  // The caller copies these from the plan; the Tally's Add never sets them.
  if (t.unreadable_folders > 0 || t.unusable_names > 0) {
    s += Sprintf(
        "Not read: %v folders that could not be read, %v names that are not valid "
        "UTF-8; the images in them were left out (see the warnings above)\n",
        t.unreadable_folders, t.unusable_names);
  }
  // Every failure gets its own line, with its error flattened.
  for (const FileResult& f : t.failures) {
    s += Sprintf("  failed %s: %s\n", f.path, OneLine(f.error));
  }
  return s;
}

}  // namespace core::cli
