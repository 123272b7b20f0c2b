// What the batch command tells its user: one result per file (a plain line or a
// JSON object), a progress line for terminals, and the summary at the end.
//
// Thread safety: plain values and pure functions; Tally is not locked (the
// command's main thread owns it).
#ifndef CORE_CLI_REPORT_H_
#define CORE_CLI_REPORT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core::cli {

enum class Status {
  kCompressed,  // the result is in place (or in the output folder)
  kNotSmaller,  // the result was not smaller: the original stays, nothing written
  kFailed,      // error says why
  kSkipped,     // not attempted (not an image name, compressed already, interrupted, dry run)
  kRestored,    // --restore put the original back
};

// "compressed", "not_smaller", "failed", "skipped", "restored".
std::string_view StatusName(Status status);

struct FileResult {
  std::string path;
  std::string output;  // empty when nothing is planned there
  Status status = Status::kSkipped;
  std::int64_t bytes_before = 0;
  std::int64_t bytes_after = 0;  // the result's size; for kNotSmaller the refused result's
  std::string error;             // why, for every status but kCompressed and kRestored
  // The picture as shown (EXIF orientation applied) before and after; 0 when
  // unknown (not probed, or no result).
  std::int64_t width_before = 0;
  std::int64_t height_before = 0;
  std::int64_t width_after = 0;
  std::int64_t height_after = 0;
};

// One line of JSON without line end: {"path":..,"output":..,"status":..,
// "bytes_before":..,"bytes_after":..,"width_before":..,"height_before":..,
// "width_after":..,"height_after":..,"error":..}; "error" is null when empty,
// a dimension null when unknown.
// Strings are escaped for JSON, bytes that are not UTF-8 become "?".
std::string JsonLine(const FileResult& result);

// One line for people, without line end: "compressed a.jpg -> out/a.jpg: 120.0 kB -> 80.0 kB
// (-33%)", followed by ", 5640x3172 -> 379x213" when the dimensions changed.
std::string PlainLine(const FileResult& result);

// 1234567 -> "1.2 MB"; below 1000: "999 B".
std::string HumanBytes(std::int64_t bytes);

// The totals of a batch.
struct Tally {
  int total = 0;  // files in the batch
  int done = 0;   // files with a result
  int compressed = 0;
  int not_smaller = 0;
  int failed = 0;
  int skipped = 0;
  int restored = 0;
  std::int64_t bytes_before = 0;  // of the compressed files
  std::int64_t bytes_after = 0;
  std::vector<FileResult> failures;
  // What the walk could not use (not files of the batch): folders it could not
  // read and names that are not valid UTF-8. Either makes the exit status 1.
  std::uint64_t unreadable_folders = 0;
  std::uint64_t unusable_names = 0;

  void Add(const FileResult& result);
  std::int64_t Saved() const { return bytes_before - bytes_after; }
};

// The progress line (no line end) for a terminal of `width` columns: a bar, files
// done/total, bytes saved, files per second and the time left.
std::string ProgressLine(const Tally& tally, std::chrono::steady_clock::duration elapsed,
                         int width);

enum class Mode { kCompress, kDryRun, kRestore };

// The summary: counts, each failure with its reason, totals before/after and saved.
// `interrupted` says how many files were finished. Ends with a line end.
std::string SummaryText(const Tally& tally, Mode mode, bool interrupted);

}  // namespace core::cli

#endif  // CORE_CLI_REPORT_H_
