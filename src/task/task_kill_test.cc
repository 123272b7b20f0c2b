// Kills a process in the middle of in-place compressions and restores, at every
// file-system call and at random moments, and checks that every original can be
// recovered afterwards: either the file at its path holds the original bytes, or
// its backup under <cache>/backup/<CacheFileName(path)> does.
//
// Each run forks a child that includes a folder of images and compresses them in
// place through a taskManager (same-name results and WebP conversions), then
// restores them. The child's encoder is slow and its final copy into place is a
// plain truncate-and-write, the worst a pipeline could do. The negative control
// overwrites the images the naive way, without a backup: the same kills must
// lose some of them, which shows that the check can fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/filepath.h"
#include "base/log.h"
#include "base/subprocess.h"
#include "img/compress.h"
#include "img/formats.h"
#include "journal/journal.h"
#include "journal/recovery.h"
#include "task/cache_name.h"
#include "task/pipeline.h"
#include "task/task_manager.h"
#include "testing/base/fault_file_system.h"
#include "testing/task/task_test_env.h"
#include "testing/temp_dir.h"
#include "testing/test_images.h"

namespace core::task {
namespace {

using core::testing::TempDir;
using namespace std::chrono_literals;

constexpr int kChunks = 4;

// Whether writes pause between chunks: only kills at random times need the
// process to linger inside its writes.
std::atomic<bool> slow_writes{false};

// How the child ends its run: every image restored, or every image removed from
// the registry (which gives the backups up: the results stay, as asked).
bool end_with_remove = false;

// Where the child's results go: "" in place, else this folder below the run's.
std::string output_folder;

std::string OriginalBytes(int i) {
  return testing::JpegBytes(2000 + 37 * static_cast<std::size_t>(i),
                            static_cast<char>('a' + i % 26));
}

std::string ImagePath(const std::string& dir, int i) {
  return filepath::Join(dir, "imgs/" + std::to_string(i) + ".jpg");
}

// Writes data in kChunks calls, pausing between them.
Error WriteSlowly(FileSystem& fs, const std::string& path, const std::string& data) {
  auto [f, err] = fs.OpenWrite(path, OpenMode::kCreateOrTruncate, 0644);
  if (err) return err;
  std::size_t step = data.size() / kChunks + 1;
  for (std::size_t off = 0; off < data.size(); off += step) {
    if (Error e = f->Write(std::string_view(data).substr(off, step))) return e;
    if (slow_writes) std::this_thread::sleep_for(100us);
  }
  return f->Close();
}

// A pipeline as careless as one may be while keeping its promises: the input
// moves away while the encoder runs, and the result is written over the output
// path in place, not through a temporary name. A WebP conversion's result
// begins as a WebP file, so that a check of the result lets it through.
Error SlowCarelessPipeline(FileSystem& fs, const std::string& in, const std::string& out,
                           std::string_view toFormat = "") {
  static std::atomic<int> serial{0};
  std::string name = ".kill-" + std::to_string(++serial);
  std::string tmp_in = filepath::Join(filepath::Dir(in), name + ".jpg");
  std::string tmp_out = filepath::Join(filepath::Dir(out), name + ".jpg.out");
  if (Error e = fs.Rename(in, tmp_in)) return e;
  auto [bytes, err] = ReadFile(fs, tmp_in);
  std::string half = bytes.substr(0, bytes.size() / 2);
  if (toFormat.starts_with("webp") && half.size() >= 12) {
    half.replace(0, 12, std::string_view("RIFF\0\0\0\0WEBP", 12));
  }
  if (!err) err = WriteSlowly(fs, tmp_out, half);
  fs.Rename(tmp_in, in).Ignore();
  if (!err) {
    auto [result, rerr] = ReadFile(fs, tmp_out);
    err = rerr ? rerr : WriteSlowly(fs, out, result);
  }
  fs.Remove(tmp_out).Ignore();
  return err;
}

// The child's work. Ends the process with SIGKILL at the kill_at-th file-system
// call (0: never); writes the number of calls made and of compressions that
// succeeded to `count_file` when it gets to the end.
// Images alternate between the two in-place placements, starting with a WebP
// conversion when first_webp is set.
// With `journaled`, the registry keeps a journal in the cache folder and every
// journal write is a kill point too.
[[noreturn]] void RunChild(const std::string& dir, int images, int kill_at, bool naive,
                           bool first_webp, const std::string& count_file, bool journaled) {
  log::SetWriterForTest([](const std::string&) {});
  testing::NoFlushFileSystem no_flush;
  FaultInjectingFileSystem fs(static_cast<FileSystem&>(no_flush));
  std::atomic<int> calls{0};
  std::atomic<int> succeeded{0};
  fs.SetHook([&](FsOp, const std::string&) {
    if (++calls == kill_at) ::raise(SIGKILL);
  });
  std::unique_ptr<journal::Journal> journal;
  if (journaled) {
    journal = journal::Journal::Open(fs, filepath::Join(dir, "cache"),
                                     {.flush = false, .before_write = [&](std::string_view) {
                                        if (++calls == kill_at) ::raise(SIGKILL);
                                      }});
  }

  if (naive) {
    for (int i = 0; i < images; ++i) {
      std::string p = ImagePath(dir, i);
      auto [bytes, err] = ReadFile(fs, p);
      if (!err) WriteSlowly(fs, p, bytes.substr(0, bytes.size() / 2)).Ignore();
    }
  } else {
    TaskEnv env;
    env.fs = &fs;
    env.cache_dir = filepath::Join(dir, "cache");
    env.journal = journal.get();
    env.detect = testing::FakeDetector(fs);
    env.compress = [&](std::string_view, std::string_view toFormat, const std::string& in,
                       const std::string& out, const CompressOptions*) {
      return SlowCarelessPipeline(fs, in, out, toFormat);
    };
    {
      std::atomic<int> ended{0};
      taskManager manager(env, {.parallel = 2,
                                .callbacks = {.onSuccess =
                                                  [&](const std::shared_ptr<TaskImage>&) {
                                                    ++succeeded;
                                                    ++ended;
                                                  },
                                              .onFailed = [&](const std::shared_ptr<TaskImage>&,
                                                              const Error&) { ++ended; }}});
      auto added = manager.Include(nullptr, {filepath::Join(dir, "imgs")});
      std::vector<std::uint64_t> same, webp, all;
      for (std::size_t j = 0; j < added.size(); ++j) {
        ((j % 2 == 1) == first_webp ? same : webp).push_back(added[j]->ID);
        all.push_back(added[j]->ID);
      }
      const std::string out = output_folder.empty() ? "" : filepath::Join(dir, output_folder);
      if (!same.empty()) manager.Compress(same, testing::Options(out));
      if (!webp.empty()) manager.Compress(webp, testing::Options(out, "webp_lossy"));
      while (ended < images) std::this_thread::sleep_for(100us);
      if (end_with_remove) {
        manager.Remove(all);
      } else {
        manager.Restore(all);
      }
    }
  }
  std::ofstream(count_file) << calls.load() << ' ' << succeeded.load();
  ::_exit(0);
}

// What the parent finds after the child ended.
struct Outcome {
  bool killed = false;
  int lost = 0;   // originals found neither at their path nor as their backup
  int stray = 0;  // files left in the image folder under other names (journaled runs)
};

// After a journaled run: what a restarted process makes of it (recovery, the
// folder included again, every compressed image restored, WebP conversions
// too). Counts originals not back at their path (unless a remove gave them up),
// and files left in the folder under a name that is not an image's or its
// result's.
void CheckAfterRestart(const std::string& dir, int images, Outcome* outcome) {
  // Nothing here is killed: flushes to the disk would only slow the many runs down.
  testing::NoFlushFileSystem no_flush;
  FileSystem& fs = no_flush;
  const std::string cache = filepath::Join(dir, "cache");
  auto journal = journal::Journal::Open(fs, cache, {.flush = false});
  journal::Recover(fs, *journal);
  RemoveWorkFiles(fs, cache);
  TaskEnv env;
  env.fs = &fs;
  env.cache_dir = cache;
  env.journal = journal.get();
  env.detect = testing::FakeDetector(fs);
  taskManager manager(env);
  std::vector<std::uint64_t> ids;
  for (const auto& image : manager.Include(nullptr, {filepath::Join(dir, "imgs")})) {
    if (image->IsCompressed()) ids.push_back(image->ID);
  }
  Error err = manager.RestoreReporting(ids);
  EXPECT_FALSE(err) << err.text();
  // Images the user removed after their compression: the result stays, the
  // original goes with its backup.
  std::set<std::string> removed;
  auto [rows, rerr] = journal->ReplacementsIn({journal::ReplacementState::kRemoved}, false);
  EXPECT_FALSE(rerr) << rerr.text();
  for (const journal::Replacement& row : rows) {
    EXPECT_TRUE(std::filesystem::exists(row.result_path)) << row.result_path;
    EXPECT_FALSE(std::filesystem::exists(row.backup_path)) << row.backup_path;
    removed.insert(row.image_path);
  }
  for (int i = 0; i < images; ++i) {
    const std::string path = ImagePath(dir, i);
    auto [at_path, e1] = ReadFile(fs, path);
    if (!e1 && at_path == OriginalBytes(i)) continue;
    if (removed.count(path) == 0) ++outcome->lost;
  }
  for (const auto& e : std::filesystem::directory_iterator(filepath::Join(dir, "imgs"))) {
    const std::string name = e.path().filename().string();
    const std::string stem = name.substr(0, name.find('.'));
    const bool image_name = !stem.empty() &&
                            stem.find_first_not_of("0123456789") == std::string::npos &&
                            (name == stem + ".jpg" || name == stem + ".jpg.webp");
    if (!image_name) {
      ++outcome->stray;
      ADD_FAILURE() << "left in the folder: " << name;
    }
  }
  if (output_folder.empty()) return;
  // Into an output folder: the image folder holds exactly the originals (checked
  // above, before any restore could have mattered), and the output folder only
  // whole results under the images' names: recovery removed every temporary.
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(filepath::Join(dir, output_folder), ec)) {
    const std::string name = e.path().filename().string();
    const std::string stem = name.substr(0, name.find('.'));
    if (name != stem + ".jpg" && name != stem + ".jpg.webp") {
      ++outcome->stray;
      ADD_FAILURE() << "left in the output folder: " << name;
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(filepath::Join(cache, "work"), ec)) {
    ++outcome->stray;
    ADD_FAILURE() << "left in the work folder: " << e.path().filename();
  }
}

Outcome RunAndCheck(const std::string& dir, int images, int kill_at, bool naive,
                    bool first_webp = false, std::chrono::microseconds kill_after = 0us,
                    bool journaled = false) {
  std::filesystem::remove_all(dir);
  for (int i = 0; i < images; ++i) {
    std::filesystem::create_directories(filepath::Dir(ImagePath(dir, i)));
    std::ofstream(ImagePath(dir, i), std::ios::binary) << OriginalBytes(i);
  }
  std::string count_file = filepath::Join(dir, "count");
  slow_writes = kill_after > 0us;
  pid_t pid = ::fork();
  if (pid == 0) RunChild(dir, images, kill_at, naive, first_webp, count_file, journaled);
  if (kill_after > 0us) {
    std::this_thread::sleep_for(kill_after);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome outcome;
  outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  EXPECT_TRUE(outcome.killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
  if (journaled) {
    CheckAfterRestart(dir, images, &outcome);
    return outcome;
  }

  FileSystem& fs = RealFileSystem();
  for (int i = 0; i < images; ++i) {
    std::string path = ImagePath(dir, i);
    std::string backup = filepath::Join(dir, "cache/backup/" + CacheFileName(path));
    auto [at_path, e1] = ReadFile(fs, path);
    auto [in_backup, e2] = ReadFile(fs, backup);
    if ((e1 || at_path != OriginalBytes(i)) && (e2 || in_backup != OriginalBytes(i)))
      ++outcome.lost;
  }
  return outcome;
}

int CountCalls(const std::string& dir, int images, bool naive, bool first_webp = false,
               bool journaled = false) {
  Outcome o = RunAndCheck(dir, images, 0, naive, first_webp, 0us, journaled);
  EXPECT_FALSE(o.killed);
  if (!naive) {
    EXPECT_EQ(o.lost, 0);
  }
  std::ifstream in(filepath::Join(dir, "count"));
  int n = 0, succeeded = 0;
  in >> n >> succeeded;
  if (!naive) {
    EXPECT_EQ(succeeded, images);  // the runs that are killed have a real compression to cut
  }
  return n;
}

class KillTest : public ::testing::Test {
 protected:
  std::string Dir() { return tmp_.Join("run"); }
  TempDir tmp_;
};

// One image, no concurrency: the calls come in the same order every run, so
// every call of compress-in-place and restore is a kill point.
TEST_F(KillTest, KilledAtEveryFileSystemCallNothingIsLost) {
  for (bool webp : {false, true}) {
    SCOPED_TRACE(webp ? "webp in place" : "same name in place");
    const int total = CountCalls(Dir(), 1, false, webp);
    ASSERT_GT(total, 30);
    int killed = 0;
    for (int k = 1; k <= total; ++k) {
      Outcome o = RunAndCheck(Dir(), 1, k, false, webp);
      killed += o.killed;
      EXPECT_EQ(o.lost, 0) << "killed at call " << k << " of " << total;
    }
    EXPECT_EQ(killed, total);
  }
}

// The same with the journal: every file-system call and every journal write of
// compress in place, WebP in place, into an output folder, restore and remove is
// a kill point; a restarted process finds every original in place or restorable
// (or given up by a remove that was done), nothing under a temporary name in the
// image folder, and (output folders) only whole results in the output folder.
TEST_F(KillTest, JournaledKilledAtEveryCallAndJournalWriteNothingIsLost) {
  struct Case {
    const char* name;
    bool webp, remove;
    const char* output_folder = "";
  };
  for (const Case& c :
       {Case{"same name in place, restore", false, false},
        Case{"webp in place, restore", true, false},
        Case{"same name in place, remove", false, true}, Case{"webp in place, remove", true, true},
        Case{"output folder, restore", false, false, "out"},
        Case{"webp into an output folder, remove", true, true, "out"}}) {
    SCOPED_TRACE(c.name);
    const bool webp = c.webp;
    end_with_remove = c.remove;
    output_folder = c.output_folder;
    const int total = CountCalls(Dir(), 1, false, webp, true);
    ASSERT_GT(total, 30);
    int killed = 0;
    for (int k = 1; k <= total; ++k) {
      Outcome o = RunAndCheck(Dir(), 1, k, false, webp, 0us, true);
      killed += o.killed;
      EXPECT_EQ(o.lost, 0) << "killed at call " << k << " of " << total;
      EXPECT_EQ(o.stray, 0) << "killed at call " << k << " of " << total;
    }
    EXPECT_EQ(killed, total);
  }
  end_with_remove = false;
  output_folder.clear();
}

// Several images on two workers, killed at random calls and at random times.
TEST_F(KillTest, KilledAtRandomMomentsNothingIsLost) {
  const int images = 6;
  const int total = CountCalls(Dir(), images, false);
  std::mt19937 rng(std::random_device{}());
  int killed = 0;
  for (int run = 0; run < 12; ++run) {
    int k = std::uniform_int_distribution<int>(1, total * 9 / 10)(rng);
    Outcome o = RunAndCheck(Dir(), images, k, false);
    killed += o.killed;
    EXPECT_EQ(o.lost, 0) << "killed at call " << k << " of about " << total;
  }
  for (int run = 0; run < 8; ++run) {
    auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(500, 40000)(rng));
    Outcome o = RunAndCheck(Dir(), images, 0, false, run % 2 == 1, delay);
    killed += o.killed;
    EXPECT_EQ(o.lost, 0) << "killed after " << delay.count() << " us";
  }
  EXPECT_GE(killed, 12);  // every call-based run at least
}

// The negative control: the same kills lose originals overwritten without a backup.
TEST_F(KillTest, NaiveOverwriteLosesOriginals) {
  const int images = 3;
  const int total = CountCalls(Dir(), images, true);
  int lost = 0;
  for (int k = 1; k <= total; ++k) lost += RunAndCheck(Dir(), images, k, true).lost;
  EXPECT_GT(lost, total / 2);
}

// ---- The real pipeline ----

// A stand-in for the JPEG encoder tool: reads the file it is given (as a tool
// does, not through the seam) and prints it re-encoded at quality 30, which is
// smaller than any original here.
class ReencodingRunner : public ProcessRunner {
 public:
  ProcessResult Run(const std::string& path, const std::vector<std::string>& args,
                    const std::string&, const ProcessLimits&) override {
    ProcessResult r;
    r.exited = true;
    r.exit_status = 1;
    if (filepath::Base(path) != "cjpeg-mod" || args.empty()) return r;
    std::ifstream in(args.back(), std::ios::binary);
    std::ostringstream bytes;
    if (!in || !(bytes << in.rdbuf())) return r;
    const std::string jpeg = bytes.str();
    const img::Image picture =
        img::testimg::DecodeJpeg({reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()});
    if (picture.empty()) return r;
    const auto out = img::testimg::EncodeJpeg(picture, {.quality = 30});
    r.stdout_bytes.assign(out.begin(), out.end());
    r.exit_status = 0;
    return r;
  }
};

std::string RealOriginal() {
  const auto bytes = img::testimg::EncodeJpeg(img::testimg::SyntheticPhoto(96, 64, 3));
  return std::string(bytes.begin(), bytes.end());
}

// The child of a real-pipeline run: one image compressed in place with `options`
// by the real pipeline and routes (detection, decoding, the scaled re-encoder,
// the result's copy into place, all on the seam), then restored. Ends the
// process at the kill_at-th file-system call (0: never); writes the number of
// calls to count_file when it gets to the end.
[[noreturn]] void RunRealPipelineChild(const std::string& dir, const CompressOptions& options,
                                       int kill_at, const std::string& count_file) {
  log::SetWriterForTest([](const std::string&) {});
  testing::NoFlushFileSystem no_flush;
  FaultInjectingFileSystem fs(static_cast<FileSystem&>(no_flush));
  std::atomic<int> calls{0};
  fs.SetHook([&](FsOp, const std::string&) {
    if (++calls == kill_at) ::raise(SIGKILL);
  });
  ReencodingRunner runner;
  img::SetProcessRunnerForTest(&runner);
  const Routes routes = RoutesOn(fs);
  TaskEnv env;
  env.fs = &fs;
  env.cache_dir = filepath::Join(dir, "cache");
  env.detect = [&fs](const std::string& path) { return img::DetectFileFormat(path, fs); };
  env.compress = [&](std::string_view format, std::string_view toFormat, const std::string& in,
                     const std::string& out, const CompressOptions* option) {
    return doCompress(format, toFormat, in, out, option, routes, fs);
  };
  {
    std::atomic<int> ended{0};
    auto end = [&] {
      ++ended;
      ended.notify_all();
    };
    taskManager manager(
        env, {.parallel = 1,
              .callbacks = {
                  .onSuccess = [&](const std::shared_ptr<TaskImage>&) { end(); },
                  .onFailed = [&](const std::shared_ptr<TaskImage>&, const Error&) { end(); }}});
    auto added = manager.Include(nullptr, {filepath::Join(dir, "imgs")});
    std::vector<std::uint64_t> ids;
    for (const auto& image : added) ids.push_back(image->ID);
    manager.Compress(ids, std::make_shared<const CompressOptions>(options));
    for (int seen = ended.load(); seen < static_cast<int>(ids.size()); seen = ended.load()) {
      ended.wait(seen);
    }
    // The compressed picture, as the parent finds it after an unkilled run.
    std::filesystem::copy_file(ImagePath(dir, 0), filepath::Join(dir, "compressed"));
    manager.Restore(ids);
  }
  std::ofstream(count_file) << calls.load();
  ::_exit(0);
}

// Runs one child on a fresh folder; true when the original is at its path or in
// its backup afterwards. *killed tells whether the child was killed.
bool RunRealPipelineAndCheck(const std::string& dir, const CompressOptions& options, int kill_at,
                             bool* killed) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(filepath::Dir(ImagePath(dir, 0)));
  const std::string original = RealOriginal();
  std::ofstream(ImagePath(dir, 0), std::ios::binary) << original;
  const pid_t pid = ::fork();
  if (pid == 0) RunRealPipelineChild(dir, options, kill_at, filepath::Join(dir, "count"));
  int status = 0;
  ::waitpid(pid, &status, 0);
  *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  EXPECT_TRUE(*killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
  FileSystem& fs = RealFileSystem();
  const std::string path = ImagePath(dir, 0);
  auto [at_path, e1] = ReadFile(fs, path);
  auto [in_backup, e2] = ReadFile(fs, filepath::Join(dir, "cache/backup/" + CacheFileName(path)));
  return (!e1 && at_path == original) || (!e2 && in_backup == original);
}

// One image, one worker: the calls come in the same order every run, so every
// file-system call of a whole compression in place by the real pipeline (the
// plain JPEG route, and the target-size search that decodes the picture and
// rescales it probe after probe) and of the restore is a kill point.
TEST_F(KillTest, RealPipelineKilledAtEveryFileSystemCallNothingIsLost) {
  CompressOptions plain;
  CompressOptions search;
  // Two thirds of what the encoder makes of the whole picture: the search has to rescale.
  const std::string original = RealOriginal();
  const auto whole = img::testimg::EncodeJpeg(
      img::testimg::DecodeJpeg(
          {reinterpret_cast<const std::uint8_t*>(original.data()), original.size()}),
      {.quality = 30});
  search.targetSize = whole.size() * 2 / 3;
  for (const CompressOptions& options : {plain, search}) {
    SCOPED_TRACE(options.targetSize != 0 ? "target-size search" : "plain route");
    bool killed = false;
    ASSERT_TRUE(RunRealPipelineAndCheck(Dir(), options, 0, &killed));
    ASSERT_FALSE(killed);
    // The unkilled run did replace the original with a smaller result.
    const std::string compressed =
        core::testing::ReadFileOrDie(filepath::Join(Dir(), "compressed"));
    ASSERT_LT(compressed.size(), RealOriginal().size());
    if (options.targetSize != 0) {
      // Found by the search: rescaled until it fits.
      EXPECT_LE(compressed.size(), options.targetSize);
      const img::Image picture = img::testimg::DecodeJpeg(
          {reinterpret_cast<const std::uint8_t*>(compressed.data()), compressed.size()});
      EXPECT_LT(picture.width, 96);
    }
    std::ifstream in(filepath::Join(Dir(), "count"));
    int total = 0;
    in >> total;
    ASSERT_GT(total, 30);
    int kills = 0;
    for (int k = 1; k <= total; ++k) {
      EXPECT_TRUE(RunRealPipelineAndCheck(Dir(), options, k, &killed))
          << "killed at call " << k << " of " << total;
      kills += killed;
    }
    EXPECT_EQ(kills, total);
  }
}

}  // namespace
}  // namespace core::task
