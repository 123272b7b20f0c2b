// The registry with a journal of replacements: compression in place that never
// moves the original, undo after a restart, results checked before they replace
// anything, read-only files, restores that fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/filepath.h"
#include "base/strfmt.h"
#include "journal/file_stamp.h"
#include "journal/journal.h"
#include "journal/recovery.h"
#include "task/errors.h"
#include "task/task_image.h"
#include "task/task_manager.h"
#include "testing/base/fault_file_system.h"
#include "testing/journal/other_process.h"
#include "testing/log_capture.h"
#include "testing/task/task_test_env.h"
#include "testing/temp_dir.h"

namespace core::task {
namespace {

using core::testing::ReadFileOrDie;
using core::testing::TempDir;
using testing::JpegBytes;

namespace stdfs = std::filesystem;

// One run of the process: a journal opened from the cache folder, an env and a
// manager. A second Process on the same folders is the process after a restart.
struct Process {
  Process(FileSystem& fs, const std::string& cache, testing::FakePipeline& pipe) {
    journal = journal::Journal::Open(fs, cache);
    journal::Recover(fs, *journal);
    RemoveWorkFiles(fs, cache);
    env.fs = &fs;
    env.cache_dir = cache;
    env.compress = pipe.AsCompressor();
    env.detect = testing::FakeDetector(fs);
    env.thumbnail = testing::FakeThumbnailer(fs);
    env.journal = journal.get();
    manager = std::make_unique<taskManager>(env);
  }
  std::shared_ptr<TaskImage> Include(const std::string& path) {
    auto added = manager->Include(nullptr, {path});
    EXPECT_EQ(added.size(), 1u);
    return added.empty() ? nullptr : added[0];
  }

  std::unique_ptr<journal::Journal> journal;
  TaskEnv env;
  std::unique_ptr<taskManager> manager;
};

// An old modification time, well apart from "now".
constexpr std::int64_t kOldTimeNs = 1'500'000'000'000'000'000;

std::int64_t ModTimeNs(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::shared_ptr<const CompressOptions> WithDates(std::string output_dir, std::string format,
                                                 bool keep_dates) {
  auto o = std::make_shared<CompressOptions>();
  o->output_dir = std::move(output_dir);
  o->format = std::move(format);
  o->keep_dates = keep_dates;
  return o;
}

void EmptyDir(const std::string& dir) {
  for (const auto& e : stdfs::directory_iterator(dir)) stdfs::remove_all(e.path());
}

int FilesIn(const std::string& dir) {
  if (!stdfs::exists(dir)) return 0;
  int n = 0;
  for (const auto& e : stdfs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

class TaskJournalTest : public ::testing::Test {
 protected:
  TaskJournalTest() : pipe_(fs_) {}

  std::string Cache() const { return tmp_.Join("cache"); }
  std::string Backups() const { return filepath::Join(Cache(), "backup"); }

  FaultInjectingFileSystem fs_{RealFileSystem()};
  testing::FakePipeline pipe_;
  TempDir tmp_;
};

TEST_F(TaskJournalTest, InPlaceResultSurvivesRestartAndRestoresTheOriginal) {
  const std::string original = JpegBytes(1000);
  const std::string path = tmp_.WriteFile("a.jpg", original);
  std::string backup;
  {
    Process first(fs_, Cache(), pipe_);
    auto image = first.Include(path);
    // The encoder sees a copy in the cache; the original never leaves its name.
    pipe_.during_encode = [&](const std::string&) { EXPECT_EQ(ReadFileOrDie(path), original); };
    ASSERT_FALSE(image->Compress());
    pipe_.during_encode = nullptr;
    EXPECT_EQ(ReadFileOrDie(path), original.substr(0, 500));
    backup = image->BackupPath();
    EXPECT_EQ(ReadFileOrDie(backup), original);
    EXPECT_EQ(FilesIn(filepath::Join(Cache(), "work")), 0);
  }

  Process second(fs_, Cache(), pipe_);
  auto image = second.Include(path);
  EXPECT_TRUE(image->IsCompressed());
  EXPECT_EQ(image->OriginalSize, 1000);
  EXPECT_EQ(image->CompressedSize(), 500);
  EXPECT_EQ(image->BackupPath(), backup);
  EXPECT_EQ(image->OriginalImagePath(), backup);
  EXPECT_EQ(image->CompressedImagePath(), path);
  // The page sees it compressed, with both sizes and where the result is.
  const std::vector<ImageStatus> shown = second.manager->States().Snapshot();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].state, ImageState::kCompressed);
  EXPECT_EQ(shown[0].originalSize, 1000);
  EXPECT_EQ(shown[0].compressedSize, 500);
  EXPECT_EQ(shown[0].resultPath, path);

  // Compressing it again is refused: the backup keeps the original.
  EXPECT_EQ(image->Compress(), errorAlreadyCompressed);
  EXPECT_EQ(ReadFileOrDie(backup), original);

  ASSERT_FALSE(image->Restore());
  EXPECT_EQ(ReadFileOrDie(path), original);
  EXPECT_FALSE(stdfs::exists(backup));
  auto [use, err] = journal::CacheUseOf(*second.journal);
  ASSERT_FALSE(err);
  EXPECT_EQ(use.backups, 0);
}

TEST_F(TaskJournalTest, EditedFileAfterRestartGetsANewBackupAndKeepsTheOld) {
  const std::string original = JpegBytes(1000, 'o');
  const std::string path = tmp_.WriteFile("a.jpg", original);
  std::string old_backup;
  {
    Process first(fs_, Cache(), pipe_);
    auto image = first.Include(path);
    ASSERT_FALSE(image->Compress());
    old_backup = image->BackupPath();
  }
  const std::string edited = JpegBytes(800, 'e');
  tmp_.WriteFile("a.jpg", edited);

  Process second(fs_, Cache(), pipe_);
  auto image = second.Include(path);
  EXPECT_FALSE(image->IsCompressed());
  ASSERT_FALSE(image->Compress());
  EXPECT_NE(image->BackupPath(), old_backup);
  EXPECT_EQ(ReadFileOrDie(image->BackupPath()), edited);
  EXPECT_EQ(ReadFileOrDie(old_backup), original);
}

// A result that must not replace the original: the compression fails, the
// original is untouched and no backup or work file is left.
TEST_F(TaskJournalTest, BadResultsAndReadOnlyFilesLeaveTheOriginal) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> encode;
    std::uint32_t mode;
    const char* error_part;
  };
  const Case cases[] = {
      {"empty result", [](const std::string&) { return std::string(); }, 0644, "empty result"},
      {"not a jpeg", [](const std::string&) { return std::string(100, 'x'); }, 0644, "not a jpg"},
      {"larger", [](const std::string& in) { return in + in; }, 0644, "COMPRESS_LARGER"},
      {"read-only file", nullptr, 0444, "read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string original = JpegBytes(1000);
    const std::string path = tmp.WriteFile("a.jpg", original);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    pipe_.encode = c.encode ? c.encode : [](const std::string& in) { return in.substr(0, 10); };
    Process run(fs_, tmp.Join("cache"), pipe_);
    auto image = run.Include(path);
    Error err = image->Compress();
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(c.error_part), std::string::npos) << err.text();
    EXPECT_EQ(ReadFileOrDie(path), original);
    EXPECT_FALSE(image->IsCompressed());
    EXPECT_EQ(FilesIn(tmp.Join("cache/backup")), 0);
    EXPECT_EQ(FilesIn(tmp.Join("cache/work")), 0);
  }
}

TEST_F(TaskJournalTest, RestoreThatCannotPutTheOriginalBackSaysSoAndKeepsTheBackup) {
  const std::string original = JpegBytes(1000);
  const std::string path = tmp_.WriteFile("a.jpg", original);
  Process run(fs_, Cache(), pipe_);
  auto image = run.Include(path);
  ASSERT_FALSE(image->Compress());
  const std::string backup = image->BackupPath();

  fs_.FailAlways(FsOp::kOpenWrite, ENOSPC, tmp_.path() + "/.core-tmp-");
  fs_.FailAlways(FsOp::kOpenWrite, ENOSPC, tmp_.path() + "/a.jpg");
  Error err = image->Restore();
  fs_.Heal();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(path), std::string::npos) << err.text();
  EXPECT_TRUE(image->IsCompressed());
  EXPECT_EQ(ReadFileOrDie(backup), original);

  // The row is completed again: Restore works once the disk has room.
  ASSERT_FALSE(image->Restore());
  EXPECT_EQ(ReadFileOrDie(path), original);
}

// A full disk under the cache folder or under the image folder, for a
// compression in place (same name and WebP) and then for its restore: every
// failure says so, the original stays, no empty result appears, nothing is left
// behind; a full cache does not keep an original from coming back.
TEST_F(TaskJournalTest, FullDiskFailsClearlyAndLosesNothing) {
  struct Case {
    const char* name;
    const char* full;  // the folder whose writes fail
    const char* format;
  };
  const Case cases[] = {
      {"cache full, same name", "cache/", ""},
      {"cache full, webp", "cache/", "webp_lossy"},
      {"image folder full, same name", "imgs/", ""},
      {"image folder full, webp", "imgs/", "webp_lossy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string original = JpegBytes(1000);
    const std::string path = tmp.WriteFile("imgs/a.jpg", original);
    const std::string out = path + (*c.format ? ".webp" : "");
    const std::string full = tmp.Join(c.full);
    pipe_.encode = [webp = *c.format != '\0'](const std::string& in) {
      return webp ? std::string("RIFF\1\0\0\0WEBPVP8 x", 17) : in.substr(0, in.size() / 2);
    };
    Process run(fs_, tmp.Join("cache"), pipe_);
    auto image = run.Include(path);
    image->SetOption(testing::Options("", c.format));

    fs_.FailAlways(FsOp::kWrite, ENOSPC, full);
    Error err = image->Compress();
    fs_.Heal();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrorKind::kNoSpace)) << err.text();
    EXPECT_EQ(err.text().rfind("compress " + path + ": ", 0), 0u) << err.text();
    EXPECT_NE(err.text().find("no space left on device"), std::string::npos) << err.text();
    EXPECT_FALSE(image->IsCompressed());
    EXPECT_EQ(ReadFileOrDie(path), original);
    if (out != path) {
      EXPECT_FALSE(stdfs::exists(out));
    }
    EXPECT_EQ(FilesIn(tmp.Join("imgs")), 1);
    EXPECT_EQ(FilesIn(tmp.Join("cache/backup")), 0);
    EXPECT_EQ(FilesIn(tmp.Join("cache/work")), 0);

    Error compressed = image->Compress();
    ASSERT_FALSE(compressed) << compressed.text();
    const std::string result = ReadFileOrDie(out);
    fs_.FailAlways(FsOp::kWrite, ENOSPC, full);
    Error restore = image->Restore();
    fs_.Heal();
    if (std::string_view(c.full) == "imgs/") {
      ASSERT_TRUE(restore);
      EXPECT_NE(restore.text().find(path), std::string::npos) << restore.text();
      EXPECT_NE(restore.text().find("no space left on device"), std::string::npos)
          << restore.text();
      EXPECT_TRUE(image->IsCompressed());
      EXPECT_EQ(ReadFileOrDie(out), result);
      EXPECT_EQ(ReadFileOrDie(image->BackupPath()), original);
      Error again = image->Restore();
      ASSERT_FALSE(again) << again.text();
    } else {
      ASSERT_FALSE(restore) << restore.text();
    }
    EXPECT_EQ(ReadFileOrDie(path), original);
    EXPECT_FALSE(stdfs::exists(path + ".webp"));
    EXPECT_EQ(FilesIn(tmp.Join("imgs")), 1);
    EXPECT_EQ(FilesIn(tmp.Join("cache/backup")), 0);
  }
}

TEST_F(TaskJournalTest, RemovedImageReleasesItsBackup) {
  const std::string path = tmp_.WriteFile("a.jpg", JpegBytes(1000));
  Process run(fs_, Cache(), pipe_);
  auto image = run.Include(path);
  ASSERT_FALSE(image->Compress());
  ASSERT_EQ(FilesIn(Backups()), 1);
  image->Discard();
  EXPECT_EQ(FilesIn(Backups()), 0);
  auto [use, err] = journal::CacheUseOf(*run.journal);
  ASSERT_FALSE(err);
  EXPECT_EQ(use.backups, 0);
}

TEST_F(TaskJournalTest, ResultInAnOutputFolderIsJournaled) {
  const std::string path = tmp_.WriteFile("a.jpg", JpegBytes(1000));
  Process run(fs_, Cache(), pipe_);
  auto image = run.Include(path);
  stdfs::create_directories(tmp_.Join("out"));
  image->SetOption(testing::Options(tmp_.Join("out")));
  Error compressed = image->Compress();
  ASSERT_FALSE(compressed) << compressed.text();
  auto [row, err] = run.journal->FindOutput(tmp_.Join("out/a.jpg"));
  ASSERT_FALSE(err);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->source_path, path);
  EXPECT_EQ(row->result.size, 500);
  EXPECT_EQ(FilesIn(Backups()), 0);

  // A later run that includes the output folder tells the user what it holds.
  core::testing::CapturedLog log;
  Process later(fs_, Cache(), pipe_);
  later.Include(tmp_.Join("out"));
  EXPECT_TRUE(
      log.Contains("include: 1 of the new images are results an earlier run wrote (such as " +
                   tmp_.Join("out/a.jpg") + " from " + path + ")"))
      << log.Text();
}

TEST_F(TaskJournalTest, OutputNeverReplacesAFileWeDidNotWrite) {
  const std::string original = JpegBytes(1000);
  const std::string path = tmp_.WriteFile("p/a.jpg", original);
  const std::string out = tmp_.Join("out/a.jpg");
  struct Case {
    const char* name;
    // Makes what lies at `out` before the compression; returns its bytes ("" for a link).
    std::function<std::string()> before;
  };
  const Case cases[] = {
      {"a file of the user's",
       [&] {
         tmp_.WriteFile("out/a.jpg", "user's own");
         return std::string("user's own");
       }},
      {"our result, edited since",
       [&] {
         Process earlier(fs_, Cache(), pipe_);
         auto image = earlier.Include(path);
         image->SetOption(testing::Options(tmp_.Join("out")));
         Error err = image->Compress();
         EXPECT_FALSE(err) << err.text();
         tmp_.WriteFile("out/a.jpg", "edited");
         return std::string("edited");
       }},
      {"the result of another file of the same name",
       [&] {
         const std::string other = tmp_.WriteFile("q/a.jpg", JpegBytes(800, 'q'));
         Process earlier(fs_, Cache(), pipe_);
         auto image = earlier.Include(other);
         image->SetOption(testing::Options(tmp_.Join("out")));
         Error err = image->Compress();
         EXPECT_FALSE(err) << err.text();
         return ReadFileOrDie(out);
       }},
      {"a dangling link",
       [&] {
         stdfs::create_directories(tmp_.Join("out"));
         stdfs::create_symlink(tmp_.Join("nowhere"), out);
         return std::string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(tmp_.Join("out"));
    stdfs::remove_all(Cache());
    stdfs::create_directories(tmp_.Join("out"));
    const std::string had = c.before();
    Process run(fs_, Cache(), pipe_);
    auto image = run.Include(path);
    image->SetOption(testing::Options(tmp_.Join("out")));
    Error err = image->Compress();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrorKind::kExists)) << err.text();
    EXPECT_NE(err.text().find(out + " exists"), std::string::npos) << err.text();
    EXPECT_FALSE(image->IsCompressed());
    if (had.empty()) {
      EXPECT_TRUE(stdfs::is_symlink(out));
    } else {
      EXPECT_EQ(ReadFileOrDie(out), had);
    }
    EXPECT_EQ(ReadFileOrDie(path), original);
  }
}

TEST_F(TaskJournalTest, OurOwnEarlierResultIsWrittenAgain) {
  const std::string path = tmp_.WriteFile("p/a.jpg", JpegBytes(1000));
  const std::string out = tmp_.Join("out/a.jpg");
  stdfs::create_directories(tmp_.Join("out"));
  {
    Process first(fs_, Cache(), pipe_);
    auto image = first.Include(path);
    image->SetOption(testing::Options(tmp_.Join("out")));
    ASSERT_FALSE(image->Compress());
  }
  // A later run (or the same file sent again) writes over its own result.
  pipe_.encode = [](const std::string& in) { return in.substr(0, 300); };
  Process second(fs_, Cache(), pipe_);
  auto image = second.Include(path);
  image->SetOption(testing::Options(tmp_.Join("out")));
  Error err = image->Compress();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadFileOrDie(out).size(), 300u);
  // And once more, now that the journal knows the second result.
  ASSERT_FALSE(image->Restore());
  pipe_.encode = [](const std::string& in) { return in.substr(0, 200); };
  tmp_.WriteFile("out/a.jpg", ReadFileOrDie(path).substr(0, 300));
  // Restore deleted the result; what lies there now is a copy the user made.
  image->SetOption(testing::Options(tmp_.Join("out")));
  EXPECT_TRUE(image->Compress().Is(ErrorKind::kExists));
}

TEST_F(TaskJournalTest, ConversionBesideTheOriginalNeverReplacesAFileOfThatName) {
  const std::string original = JpegBytes(1000);
  const std::string path = tmp_.WriteFile("a.jpg", original);
  const std::string webp = tmp_.WriteFile("a.jpg.webp", "the user's own webp");
  Process run(fs_, Cache(), pipe_);
  auto image = run.Include(path);
  image->SetOption(testing::Options("", "webp_lossy"));
  Error err = image->Compress();
  EXPECT_TRUE(err.Is(ErrorKind::kExists)) << err.text();
  EXPECT_EQ(ReadFileOrDie(webp), "the user's own webp");
  EXPECT_EQ(ReadFileOrDie(path), original);
  EXPECT_EQ(FilesIn(Backups()), 0);
}

TEST_F(TaskJournalTest, RestoreNeverDestroysAnEdit) {
  const std::string webpResult = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(300, 'w');
  struct Case {
    const char* name;
    std::string output_dir;  // relative to tmp_; "" in place
    std::string format;
    std::string result;       // where the result lies, relative to tmp_
    std::string kept;         // where the edit is kept by Restore anyway
    bool same_size_and_time;  // the edit keeps size and time: only the digest tells
  };
  const Case cases[] = {
      {"in place", "", "", "b.jpg", "b (edited).jpg", false},
      {"in place, same size and time", "", "", "b.jpg", "b (edited).jpg", true},
      {"converted beside it", "", "webp_lossy", "b.jpg.webp", "b.jpg (edited).webp", false},
      {"output folder", "out", "", "out/b.jpg", "out/b (edited).jpg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyDir(tmp_.path());
    stdfs::create_directories(tmp_.Join("out"));
    const std::string original = JpegBytes(1000, 'o');
    const std::string path = tmp_.WriteFile("b.jpg", original);
    pipe_.encode = [&](const std::string& in) {
      return c.format.empty() ? in.substr(0, 500) : webpResult;
    };
    Process run(fs_, Cache(), pipe_);
    auto image = run.Include(path);
    image->SetOption(
        testing::Options(c.output_dir.empty() ? "" : tmp_.Join(c.output_dir), c.format));
    Error err = image->Compress();
    ASSERT_FALSE(err) << err.text();
    const std::string result = tmp_.Join(c.result);
    std::string edit;
    if (c.same_size_and_time) {
      const std::int64_t mtime = ModTimeNs(result);
      edit = ReadFileOrDie(result);
      edit[edit.size() / 2] ^= 1;
      tmp_.WriteFile(c.result, edit);
      ASSERT_FALSE(journal::SetModTime(result, mtime));
    } else {
      edit = JpegBytes(3379, 'e');
      tmp_.WriteFile(c.result, edit);
    }

    Error refused = image->Restore();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused.Is(ErrorKind::kChanged)) << refused.text();
    EXPECT_NE(refused.text().find(result + " was changed since it was compressed"),
              std::string::npos)
        << refused.text();
    EXPECT_TRUE(image->IsCompressed());
    EXPECT_EQ(ReadFileOrDie(result), edit);

    // The manager says the same, with the kind the page tells apart.
    Error reported = run.manager->RestoreReporting({image->ID});
    EXPECT_TRUE(reported.Is(ErrorKind::kChanged)) << reported.text();

    Error anyway = run.manager->RestoreReporting({image->ID}, /*keepEdited=*/true);
    ASSERT_FALSE(anyway) << anyway.text();
    EXPECT_FALSE(image->IsCompressed());
    EXPECT_EQ(ReadFileOrDie(path), original);
    EXPECT_EQ(ReadFileOrDie(tmp_.Join(c.kept)), edit);
    if (result != path) {
      EXPECT_FALSE(stdfs::exists(result));
    }
  }
}

TEST_F(TaskJournalTest, RestoreAnywayNeverWritesOverAnEarlierKeptEdit) {
  const std::string original = JpegBytes(1000, 'o');
  const std::string path = tmp_.WriteFile("b.jpg", original);
  tmp_.WriteFile("b (edited).jpg", "an earlier edit");
  Process run(fs_, Cache(), pipe_);
  auto image = run.Include(path);
  ASSERT_FALSE(image->Compress());
  tmp_.WriteFile("b.jpg", "a new edit");
  ASSERT_FALSE(image->Restore(/*keepEdited=*/true));
  EXPECT_EQ(ReadFileOrDie(path), original);
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("b (edited).jpg")), "an earlier edit");
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("b (edited 2).jpg")), "a new edit");
}

TEST_F(TaskJournalTest, InPlaceResultKeepsTheOriginalsDateUnlessAskedNotTo) {
  for (const bool keep : {true, false}) {
    for (const char* format : {"", "webp_lossy"}) {
      SCOPED_TRACE(std::string(keep ? "keep" : "no keep") + " " + format);
      EmptyDir(tmp_.path());
      const std::string original = JpegBytes(1000, 'o');
      const std::string path = tmp_.WriteFile("c.jpg", original);
      ASSERT_FALSE(journal::SetModTime(path, kOldTimeNs));
      pipe_.encode = [&](const std::string& in) {
        return std::string(format).empty() ? in.substr(0, 500)
                                           : std::string("RIFF\x10\0\0\0WEBPVP8 x", 17);
      };
      const std::string result = std::string(format).empty() ? path : path + ".webp";
      {
        Process run(fs_, Cache(), pipe_);
        auto image = run.Include(path);
        image->SetOption(WithDates("", format, keep));
        Error err = image->Compress();
        ASSERT_FALSE(err) << err.text();
        if (keep) {
          EXPECT_EQ(ModTimeNs(result), kOldTimeNs);
        } else {
          EXPECT_NE(ModTimeNs(result), kOldTimeNs);
        }
      }
      // After a restart the result is still known as ours, and not taken for an edit.
      Process later(fs_, Cache(), pipe_);
      auto image = later.Include(path);
      ASSERT_TRUE(image->IsCompressed());
      Error restored = image->Restore();
      ASSERT_FALSE(restored) << restored.text();
      EXPECT_EQ(ReadFileOrDie(path), original);
      EXPECT_FALSE(stdfs::exists(tmp_.Join("c (edited).jpg")));
    }
  }
}

// Another process that holds the claim on the file (in place) or on the result's
// path (an output folder): the image fails with a message that says so, before
// anything is read, copied or written; once that process is gone, it works.
TEST_F(TaskJournalTest, PathClaimedByAnotherLiveProcessIsLeftAlone) {
  struct Case {
    const char* name;
    const char* output_dir;  // "" in place
  };
  for (const Case& c : {Case{"in place", ""}, Case{"into an output folder", "out"}}) {
    SCOPED_TRACE(c.name);
    EmptyDir(tmp_.path());
    const std::string original = JpegBytes(1000);
    const std::string path = tmp_.WriteFile("a.jpg", original);
    const std::string out = *c.output_dir ? tmp_.Join("out") : "";
    const std::string claimed = out.empty() ? path : filepath::Join(out, "a.jpg");
    Process process(fs_, Cache(), pipe_);
    auto image = process.Include(path);
    journal::OtherProcess other([&] {
      auto j = journal::Journal::Open(RealFileSystem(), Cache(), {.flush = false});
      if (j->Claim(claimed).value != journal::SelfOwner()) ::_exit(3);
    });
    ASSERT_TRUE(other.ready);
    const int calls = pipe_.calls();
    image->SetOption(testing::Options(out));
    Error err = image->Compress();
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(claimed + " is being compressed by another process"),
              std::string::npos)
        << err.text();
    EXPECT_EQ(pipe_.calls(), calls);
    EXPECT_FALSE(image->IsCompressed());
    EXPECT_EQ(ReadFileOrDie(path), original);
    EXPECT_EQ(FilesIn(Backups()), 0);
    EXPECT_FALSE(stdfs::exists(filepath::Join(tmp_.Join("out"), "a.jpg")));

    other.Release();
    image->SetOption(testing::Options(out));
    err = image->Compress();
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(image->IsCompressed());
  }
}

// Two processes on one cache: the second registered the file before the first
// compressed it in place. Its compression asks the journal first and finds the
// replacement in force: the file is not compressed twice, the record takes the
// sizes and the backup of the first, and its restore gives the first original.
TEST_F(TaskJournalTest, FileCompressedByAnotherProcessIsNotCompressedTwice) {
  for (const char* format : {"", "webp_lossy"}) {
    SCOPED_TRACE(*format ? "webp beside the original" : "same name");
    EmptyDir(tmp_.path());
    const std::string original = JpegBytes(1000);
    const std::string path = tmp_.WriteFile("a.jpg", original);
    Process page(fs_, Cache(), pipe_);
    Process batch(fs_, Cache(), pipe_);
    auto seen = page.Include(path);
    auto first = batch.Include(path);
    first->SetOption(testing::Options("", format));
    ASSERT_FALSE(first->Compress());
    const std::string result = ReadFileOrDie(first->OutputPath());
    const int calls = pipe_.calls();

    seen->SetOption(testing::Options("", format));
    EXPECT_EQ(seen->Compress(), errorAlreadyCompressed);
    EXPECT_EQ(pipe_.calls(), calls);
    EXPECT_TRUE(seen->IsCompressed());
    EXPECT_EQ(seen->CompressedSize(), static_cast<std::int64_t>(result.size()));
    EXPECT_EQ(seen->BackupPath(), first->BackupPath());
    EXPECT_EQ(ReadFileOrDie(first->OutputPath()), result);
    ASSERT_FALSE(seen->Restore());
    EXPECT_EQ(ReadFileOrDie(path), original);
    EXPECT_EQ(FilesIn(tmp_.path()), 1);  // no result beside it
    EXPECT_EQ(FilesIn(Backups()), 0);
  }
}

// The work folder at start: the files of a process that still runs (the server
// beside a batch command, or the other way round) stay; those of a process that
// is gone, and names of older builds, are removed.
TEST_F(TaskJournalTest, WorkFilesOfALiveProcessSurviveTheCleanUpAtStart) {
  const std::string work = filepath::Join(Cache(), "work");
  std::string live, gone;
  {
    journal::OtherProcess other([] {});
    ASSERT_TRUE(other.ready);
    const journal::Owner owner{other.pid(), journal::ProcessStart(other.pid())};
    live = Sprintf("%v-%v-1b4e28ba.jpg", owner.pid, owner.start);
    gone = Sprintf("%v-%v-1b4e28ba.jpg", owner.pid, owner.start + 1);  // pid reused since
    for (const std::string& name : {live, gone, std::string("6f9619ff-8b86.result")}) {
      tmp_.WriteFile("cache/work/" + name, "bytes");
    }
    EXPECT_EQ(RemoveWorkFiles(fs_, Cache()), 2);
    EXPECT_EQ(FilesIn(work), 1);
    EXPECT_TRUE(stdfs::exists(filepath::Join(work, live)));
  }
  EXPECT_EQ(RemoveWorkFiles(fs_, Cache()), 1);
  EXPECT_EQ(FilesIn(work), 0);
}

}  // namespace
}  // namespace core::task
