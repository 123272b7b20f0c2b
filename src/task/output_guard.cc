/*
 * Keeps a compression from overwriting a file it did not write. CheckOutputFree allows the output
 * path only when nothing is there, or when it is a regular file that the journal records as the
 * unchanged result of the same source. After a write, RecordOutputResult stamps both files and
 * records them, so a later check can recognise the file.
 */
#include "task/output_guard.h"

#include "base/log.h"
#include "base/strfmt.h"
#include "journal/file_stamp.h"

namespace core::task {
namespace {

// True when the journal's newest result at `out` came from `source` and the
// file there is still exactly that result.
bool IsOurResult(FileSystem& fs, journal::Journal& journal, const std::string& source,
                 const std::string& out) {
  auto [row, err] = journal.FindOutput(out);
  // A journal read error is logged and counts as "not ours", so the check refuses rather than
  // overwrites.
  if (err) {
    log::Warnf("journal: %v", err);
    return false;
  }
  if (!row || row->source_path != source || !row->result.known()) return false;
  // A stamp check that fails counts as changed, so the file is not treated as ours.
  auto [changed, cerr] = journal::ChangedSince(fs, out, row->result);
  return !cerr && !changed;
}

}  // namespace

Error CheckOutputFree(FileSystem& fs, journal::Journal* journal, const std::string& source,
                      const std::string& out) {
  // Lstat does not follow a link at out, and only kRegular passes below, so a link there is always
  // refused.
  auto [info, err] = fs.Lstat(out);
  if (err.Is(ErrorKind::kNotFound)) return {};
  // Other examination errors are returned as they are, keeping their kind (for example a
  // permission error).
  if (err) return err;
  if (info.type == FileType::kRegular && journal != nullptr &&
      IsOurResult(fs, *journal, source, out)) {
    return {};
  }
  return Error::New(Sprintf("%s exists and is not an earlier result of %s: it was left as it is "
                            "and nothing was written",
                            out, source),
                    ErrorKind::kExists);
}

void RecordOutputResult(FileSystem& fs, journal::Journal* journal, const std::string& source,
                        const std::string& out, const std::string& options) {
  if (journal == nullptr) return;
  auto [sourceStamp, e1] = journal::StampFile(fs, source);
  auto [result, e2] = journal::StampFile(fs, out);
  // A failed stamp or record only warns: the output is already written and is not undone.
  if (e1 || e2) {
    log::Warnf("journal: the result %s is not recorded: %v", out, e1 ? e1 : e2);
    return;
  }
  auto [row, rerr] = journal->RecordOutput({.source_path = source,
                                            .result_path = out,
                                            .source = sourceStamp,
                                            .result = result,
                                            .options = options});
  if (rerr) log::Warnf("journal: %v", rerr);
}

}  // namespace core::task
