// What the journal costs the pipeline.
//
// BM_RowsOfOneInPlaceCompression: the rows one compression in place writes, for
// a batch of 1,000 images on one journal; flush=1 writes the protecting rows
// with synchronous=FULL, flush=0 never waits for the disk. claim=1 is journal.h's
// contract (claim, the check that the file is not already a result in force,
// free backup name, begin, the write step, completion, release of the claim);
// claim=0 the rows of earlier builds (no claim or check, a step for moving the
// input away during the encode).
// BM_StampFile: size, time and SHA-256 of a file, done twice per image (the
// original before, the result after).
// BM_OpenAndRecover: start-up with a journal of 100,000 replacements (1,000 of
// them still holding backups that exist on disk), from opening the file to the
// end of recovery.
//
//   build/journal_bench --benchmark_filter=Rows
// Runs on the disk that holds TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/log.h"
#include "journal/journal.h"
#include "journal/recovery.h"
#include "testing/temp_dir.h"

namespace core::journal {
namespace {

using core::testing::TempDir;

constexpr int kBatch = 1000;

void BM_RowsOfOneInPlaceCompression(benchmark::State& state) {
  const bool flush = state.range(0) != 0;
  const bool claimed = state.range(1) != 0;
  log::SetWriterForTest([](const std::string&) {});
  TempDir dir;
  auto j = Journal::Open(RealFileSystem(), dir.path(), {.flush = flush});
  const FileStamp original{910087, 1'700'000'000'000'000'000, std::string(64, 'a')};
  const FileStamp result{701246, 1'700'000'100'000'000'000, std::string(64, 'b')};
  int i = 0;
  for (auto _ : state) {
    const std::string image = dir.path() + "/Pictures/IMG_" + std::to_string(i++) + ".jpg";
    Error e7, e8, e9;
    if (claimed) {
      // The claim on the path and the question whether the file already is a
      // result in force (it is not: one indexed lookup, no file is read).
      auto [holder, ce] = j->Claim(image);
      auto [undo, ue] = j->FindUndo(RealFileSystem(), image);
      e7 = ce;
      e8 = ue;
    }
    auto [backup, e0] = j->FreeBackupPath(dir.path() + "/backup/" + std::to_string(i));
    auto [id, e1] = j->BeginReplacement({image, backup, image, original, "format:\"\""});
    Error e3;
    if (!claimed) {
      // Earlier builds moved the input to a temporary name during the encode.
      auto [move, e2] = j->BeginStep(StepKind::kMoveInput, id, image, image + ".uuid.jpg");
      e3 = e2 ? e2 : j->EndStep(move);
    }
    auto [write, e4] = j->BeginStep(StepKind::kWriteResult, id, image, image + ".uuid.jpg.out");
    Error e5 = j->EndStep(write);
    Error e6 = j->CompleteReplacement(id, result);
    if (claimed) e9 = j->ReleaseClaim(image);
    if (e0 || e1 || e3 || e4 || e5 || e6 || e7 || e8 || e9) {
      state.SkipWithError("journal write failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
  j.reset();
  log::SetWriterForTest(nullptr);
}
BENCHMARK(BM_RowsOfOneInPlaceCompression)
    ->ArgNames({"flush", "claim"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(kBatch)
    ->Unit(benchmark::kMicrosecond);

void BM_StampFile(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir.WriteFile("a.jpg", std::string(state.range(0), 'x'));
  for (auto _ : state) {
    auto [stamp, err] = StampFile(RealFileSystem(), path);
    if (err) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(stamp);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StampFile)->Arg(910087)->Unit(benchmark::kMicrosecond);

// Writes `rows` replacements in one transaction straight into the database;
// every 100th still holds a backup, which is written to the backup folder.
void FillJournal(const std::string& cache, int rows) {
  { auto j = Journal::Open(RealFileSystem(), cache, {.flush = false}); }
  sqlite3* db = nullptr;
  sqlite3_open((cache + "/journal.db").c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO replacements(image_path, backup_path, result_path, "
                     "original_size, original_mtime_ns, original_sha256, options, state, "
                     "result_size, result_mtime_ns, result_sha256, backup_released, started_at, "
                     "updated_at) VALUES(?,?,?,910087,1,?,'',?,701246,2,?,?,1700000000,1700000000)",
                     -1, &ins, nullptr);
  const std::string sha(64, 'c');
  for (int i = 0; i < rows; ++i) {
    const std::string image = "/home/user/Pictures/IMG_" + std::to_string(i) + ".jpg";
    const std::string backup = cache + "/backup/" + std::to_string(i);
    const bool holding = i % 100 == 0;
    sqlite3_bind_text(ins, 1, image.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, backup.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, image.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, sha.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 5, holding ? "completed" : "restored", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 6, sha.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 7, holding ? 0 : 1);
    sqlite3_step(ins);
    sqlite3_reset(ins);
    if (holding) {
      FILE* f = std::fopen(backup.c_str(), "w");
      if (f) {
        std::fputs("backup", f);
        std::fclose(f);
      }
    }
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void BM_OpenAndRecover(benchmark::State& state) {
  log::SetWriterForTest([](const std::string&) {});
  TempDir dir;
  const std::string cache = dir.path() + "/cache";
  std::filesystem::create_directories(cache + "/backup");
  FillJournal(cache, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto j = Journal::Open(RealFileSystem(), cache);
    RecoveryReport r = Recover(RealFileSystem(), *j);
    if (!r.Nothing()) state.SkipWithError(r.Summary().c_str());
    auto [use, err] = CacheUseOf(*j);
    if (use.backups != state.range(0) / 100) state.SkipWithError("wrong backup count");
  }
  log::SetWriterForTest(nullptr);
}
BENCHMARK(BM_OpenAndRecover)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace core::journal
