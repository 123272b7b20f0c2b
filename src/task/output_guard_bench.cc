// What the checks that keep a user's files cost per image, apart from encoding.
//
// BM_OutputCheckAndRecord: a result written into an output folder on a journal
// of `rows` earlier results: the check before (the destination is free, or is
// our own unchanged earlier result, which reads its digest) and the record
// after (stamps of the source and of the result).
// BM_EditCheckBeforeRestore: Restore's look at the result: size and time
// differ (an edit, no read), or agree (the digest is read).
//
//   build/src/task/output_guard_bench
// Pictures of 300 kB on the disk that holds TMPDIR (default /tmp).
#include <benchmark/benchmark.h>

#include <string>

#include "base/log.h"
#include "journal/file_stamp.h"
#include "journal/journal.h"
#include "task/output_guard.h"
#include "testing/temp_dir.h"

namespace core::task {
namespace {

using core::testing::TempDir;

constexpr std::size_t kPictureBytes = 300 * 1000;

void BM_OutputCheckAndRecord(benchmark::State& state) {
  const bool earlier = state.range(0) != 0;
  log::SetWriterForTest([](const std::string&) {});
  TempDir dir;
  FileSystem& fs = RealFileSystem();
  auto j = journal::Journal::Open(fs, dir.path(), {.flush = false});
  const std::string source = dir.WriteFile("in/a.jpg", std::string(kPictureBytes, 's'));
  const std::string out = dir.WriteFile("out/a.jpg", std::string(kPictureBytes / 2, 'r'));
  // A journal that knows 1,000 other results.
  for (int i = 0; i < 1000; ++i) {
    const std::string other = dir.Join("out/o" + std::to_string(i) + ".jpg");
    auto [row, err] = j->RecordOutput({.source_path = "/x/" + std::to_string(i),
                                       .result_path = other,
                                       .source = {1, 1, std::string(64, 'a')},
                                       .result = {1, 1, std::string(64, 'b')}});
    if (err) state.SkipWithError(err.text().c_str());
  }
  if (earlier) RecordOutputResult(fs, j.get(), source, out, "");
  const std::string free = dir.Join("out/free.jpg");
  for (auto _ : state) {
    if (Error e = CheckOutputFree(fs, j.get(), source, earlier ? out : free)) {
      state.SkipWithError(e.text().c_str());
      break;
    }
    RecordOutputResult(fs, j.get(), source, out, "");
  }
  state.SetItemsProcessed(state.iterations());
  j.reset();
  log::SetWriterForTest(nullptr);
}
BENCHMARK(BM_OutputCheckAndRecord)->ArgName("earlier_result")->Arg(0)->Arg(1);

void BM_EditCheckBeforeRestore(benchmark::State& state) {
  const bool edited = state.range(0) != 0;
  TempDir dir;
  FileSystem& fs = RealFileSystem();
  const std::string result = dir.WriteFile("a.jpg", std::string(kPictureBytes / 2, 'r'));
  auto [stamp, err] = journal::StampFile(fs, result);
  if (err) state.SkipWithError(err.text().c_str());
  if (edited) stamp.size += 1;
  for (auto _ : state) {
    auto [changed, cerr] = journal::ChangedSince(fs, result, stamp);
    if (cerr || changed != edited) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EditCheckBeforeRestore)->ArgName("edited")->Arg(0)->Arg(1);

}  // namespace
}  // namespace core::task
