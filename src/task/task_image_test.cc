/*
 * Exercises TaskImage on the real disk through a fault-injecting file system, a fake encoding
 * pipeline, a fake detector and a fake thumbnailer, which the fixture wires into a new TaskEnv for
 * every test. Most tests make a record for a freshly written file, set options, run Compress and
 * Restore, then compare every regular file under the temporary directory with an expected map. Any
 * stray backup, work copy or result therefore shows up as a difference. FailAlways and Heal make
 * chosen file operations fail under a path, to show that failures leave originals and backups as
 * they were. One test uses threads to show that thumbnail builds of different records do not wait
 * for each other.
 */
#include "task/task_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <map>

#include "base/filepath.h"
#include "task/cache_name.h"
#include "task/errors.h"
#include "testing/base/fault_file_system.h"
#include "testing/task/task_test_env.h"
#include "testing/temp_dir.h"

namespace core::task {
namespace {

using core::testing::ReadFileOrDie;
using core::testing::TempDir;
using testing::BmpBytes;
using testing::JpegBytes;
using testing::Options;
using testing::PngBytes;

namespace stdfs = std::filesystem;

// Every regular file below root, by path relative to root, with its bytes.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> files;
  // Only regular files are listed, so folders that exist but hold no file do not count; a missing
  // or extra file, or changed bytes, does.
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::end(it); ++it) {
    if (it->is_regular_file()) {
      files[stdfs::relative(it->path(), root).string()] = ReadFileOrDie(it->path());
    }
  }
  return files;
}

std::uint32_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission bits with setuid, setgid and sticky (07777) and drops the file-type bits,
  // so a file after chmod(0640) compares equal to 0640u.
  return st.st_mode & 07777;
}

class TaskImageTest : public ::testing::Test {
 protected:
  // fs_ is declared before pipe_, so it is built first and can be passed to it; env_ is filled in
  // the body so the record and the fakes are handed the fault-injecting fs_ that FailAlways and
  // Heal act on.
  TaskImageTest() : fs_(RealFileSystem()), pipe_(fs_) {
    env_.fs = &fs_;
    // The cache sits inside the temporary directory, so Tree sees backups, thumbnails and work
    // files along with the images.
    env_.cache_dir = tmp_.Join("cache");
    env_.compress = pipe_.AsCompressor();
    env_.detect = testing::FakeDetector(fs_);
    env_.thumbnail = testing::FakeThumbnailer(fs_);
  }

  // A record for a file written now, with its size at this moment.
  std::shared_ptr<TaskImage> Image(const std::string& name, const std::string& bytes) {
    std::string path = tmp_.WriteFile(name, bytes);
    // Ids start at 1 and grow with each record; OriginalSize is the byte count written now, and
    // results are compared against it even if the file changes later.
    return std::make_shared<TaskImage>(env_, ++next_id_, path,
                                       static_cast<std::int64_t>(bytes.size()));
  }

  std::string BackupFile(const TaskImage& image) {
    // Where a backup of this path is expected under the cache's backup folder, named by
    // CacheFileName(Path).
    return tmp_.Join("cache/backup/" + CacheFileName(image.Path));
  }

  TempDir tmp_;
  FaultInjectingFileSystem fs_;
  testing::FakePipeline pipe_;
  TaskEnv env_;
  std::uint64_t next_id_ = 0;
};

TEST_F(TaskImageTest, PathRules) {
  struct Row {
    const char* path;
    const char* output_dir;
    const char* format;
    bool replacing;
    const char* output;
    bool different_format;
  };
  // Only the exact lowercase webp_lossy and webp_lossless append .webp (webp and WEBP_LOSSY do
  // not); different_format is true only when the image is also replaced, so the /q webp_lossless
  // row is false; an output dir that cleans to the image's own folder (/p/, /p/../p/.) or "." for
  // a relative path counts as in place.
  const Row rows[] = {
      {"/p/a.png", "", "webp_lossy", true, "/p/a.png.webp", true},
      {"/p/a.png", "", "webp_lossless", true, "/p/a.png.webp", true},
      {"/p/a.png", "", "webp", true, "/p/a.png", false},
      {"/p/a.png", "", "WEBP_LOSSY", true, "/p/a.png", false},
      {"/p/a.png", "", "png", true, "/p/a.png", false},
      {"/p/a.jpg", "/q", "", false, "/q/a.jpg", false},
      {"/p/a.jpg", "/q", "webp_lossless", false, "/q/a.jpg.webp", false},
      {"/p/a.jpg", "/p", "", true, "/p/a.jpg", false},
      {"/p/a.jpg", "/p/", "", true, "/p/a.jpg", false},
      {"/p/a.jpg", "/p/../p/.", "", true, "/p/a.jpg", false},
      {"/p/a.jpg", "/p", "webp_lossy", true, "/p/a.jpg.webp", true},
      {"/p//x/../a.jpg", "/p", "", true, "/p/a.jpg", false},
      {"a.png", ".", "", true, "a.png", false},
      {"a.png", "", "", true, "a.png", false},
  };
  // Options come into force when a compression starts; a detector that sees BMP
  // ends each attempt right after that.
  env_.detect = [](const std::string&) -> Result<std::string> { return {"bmp", {}}; };
  for (const Row& r : rows) {
    TaskImage image(env_, 1, r.path, 100);
    EXPECT_EQ(image.CompressedImagePath(), "") << r.path;
    EXPECT_EQ(image.OriginalImagePath(), filepath::Clean(r.path));
    image.SetOption(Options(r.output_dir, r.format));
    // Compress is called so that the options come into force; the BMP detection ends it with
    // FORMAT_NOT_SUPPORTED, and the path rules below then read the options it fixed.
    EXPECT_EQ(image.Compress(), errorFormatNotSupported);
    EXPECT_EQ(image.isReplacing(), r.replacing) << r.path << " " << r.output_dir << " " << r.format;
    EXPECT_EQ(image.OutputPath(), r.output) << r.path << " " << r.output_dir << " " << r.format;
    EXPECT_EQ(image.isReplacingWithDifferentFormat(), r.different_format)
        << r.path << " " << r.format;
    // Still empty: the refused attempt left the record uncompressed.
    EXPECT_EQ(image.CompressedImagePath(), "");
    EXPECT_EQ(image.OriginalImagePath(), filepath::Clean(r.path));
  }
  // No row reached the pipeline.
  EXPECT_EQ(pipe_.calls(), 0);
}

// The three placements, each through compress and restore, comparing every file
// below the temporary directory byte for byte.
TEST_F(TaskImageTest, PlacementsRoundTrip) {
  const std::string original = JpegBytes(1000);
  // For this 1000-byte input the default fake encoder's result is its first 500 bytes, the size
  // CompressedSize reports below.
  const std::string result = original.substr(0, 500);
  // The fake encoder's WebP: the same bytes under a WebP file header.
  const std::string webp = std::string("RIFF\0\0\0\0WEBP", 12) + result.substr(12);
  struct Row {
    const char* name;
    const char* output_dir;  // relative to the temporary directory; "" for none
    const char* format;
    std::map<std::string, std::string> after_compress;
  };
  // "own dir" names the image's own folder and so counts as in place; the two "elsewhere" rows
  // keep the original at p/a.png beside a result in q.
  Row rows[] = {
      {"in place", "", "", {{"p/a.png", result}}},
      {"own dir", "p", "", {{"p/a.png", result}}},
      {"webp in place", "", "webp_lossy", {{"p/a.png.webp", webp}}},
      {"elsewhere", "q", "", {{"p/a.png", original}, {"q/a.png", result}}},
      {"elsewhere webp", "q", "webp_lossless", {{"p/a.png", original}, {"q/a.png.webp", webp}}},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    stdfs::remove_all(tmp_.Join("p"));
    stdfs::remove_all(tmp_.Join("q"));
    stdfs::remove_all(tmp_.Join("cache"));
    stdfs::create_directories(tmp_.Join("q"));
    auto image = Image("p/a.png", original);  // JPEG content under a PNG name
    // A mode other than the default, to show that putting the original back keeps Path's
    // permission bits.
    ASSERT_EQ(::chmod(image->Path.c_str(), 0640), 0);
    std::string out_dir = *r.output_dir ? tmp_.Join(r.output_dir) : "";
    image->SetOption(Options(out_dir, r.format));
    Error err = image->Compress();
    ASSERT_FALSE(err) << err.text();
    // The detector reads content, not the name, so the pipeline is asked for jpg to the row's
    // format, such as "jpg/webp_lossy".
    EXPECT_EQ(pipe_.last_format(), std::string("jpg/") + r.format);
    EXPECT_TRUE(image->IsCompressed());
    EXPECT_EQ(image->CompressedSize(), 500);

    const bool in_place = image->isReplacing();
    auto expected = r.after_compress;
    if (in_place) {
      // In place, the only other file is the backup holding the original, which is now where the
      // original is read from.
      expected[stdfs::relative(BackupFile(*image), tmp_.path()).string()] = original;
      EXPECT_EQ(image->OriginalImagePath(), BackupFile(*image));
    } else {
      EXPECT_EQ(image->OriginalImagePath(), image->Path);
    }
    EXPECT_EQ(Tree(tmp_.path()), expected);
    EXPECT_EQ(image->CompressedImagePath(), image->OutputPath());
    // When the result went to a .webp name and the original into the backup, no file is left at
    // Path to stat.
    if (!image->isReplacingWithDifferentFormat()) {
      EXPECT_EQ(ModeOf(image->Path), 0640u);
    }

    ASSERT_FALSE(image->Restore());
    EXPECT_FALSE(image->IsCompressed());
    EXPECT_EQ(image->CompressedSize(), 0);
    EXPECT_EQ(image->BackupPath(), "");
    // After the restore only the original remains: backup, result and work copies are gone, and
    // its 0640 mode is back.
    EXPECT_EQ(Tree(tmp_.path()), (std::map<std::string, std::string>{{"p/a.png", original}}));
    EXPECT_EQ(ModeOf(image->Path), 0640u);
    // A second Restore has nothing to undo.
    EXPECT_EQ(image->Restore(), errorNotCompressed);
  }
}

TEST_F(TaskImageTest, ResultMustBeSmallerThanIncludedSize) {
  struct Row {
    const char* name;
    const char* output_dir;
    const char* format;
    int result_size;
    bool refused;
  };
  // A refused result is nowhere afterwards, also not in another output folder.
  const Row rows[] = {
      {"one byte smaller", "", "", 999, false},
      {"equal", "", "", 1000, true},
      {"larger", "", "", 1500, true},
      {"webp equal", "", "webp_lossy", 1000, true},
      {"elsewhere equal", "q", "", 1000, true},
      {"elsewhere larger", "q", "", 2500, true},
      {"elsewhere webp larger", "q", "webp_lossless", 1200, true},
  };
  // With a 1000-byte original, 999 bytes is the largest result accepted; equal and larger are both
  // refused.
  const std::string original = PngBytes(1000);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    stdfs::remove_all(tmp_.Join("p"));
    stdfs::remove_all(tmp_.Join("q"));
    stdfs::remove_all(tmp_.Join("cache"));
    stdfs::create_directories(tmp_.Join("q"));
    auto image = Image("p/b.png", original);
    pipe_.encode = [&](const std::string&) { return PngBytes(r.result_size, 'r'); };
    image->SetOption(Options(*r.output_dir ? tmp_.Join(r.output_dir) : "", r.format));
    Error err = image->Compress();
    EXPECT_EQ(err == ErrorCompressLarger, r.refused) << err.text();
    EXPECT_EQ(image->IsCompressed(), !r.refused);
    // The result's size is recorded before it is refused, so a refused size is still reported.
    EXPECT_EQ(image->CompressedSize(), r.result_size);  // measured, also when refused
    if (!r.refused) continue;
    // A refused result is deleted everywhere, q included, and the backup is released.
    EXPECT_EQ(Tree(tmp_.path()), (std::map<std::string, std::string>{{"p/b.png", original}}));
    EXPECT_EQ(image->BackupPath(), "");
  }
}

TEST_F(TaskImageTest, SizeIsTheOneSeenAtInclude) {
  auto image = Image("p/c.jpg", JpegBytes(100));
  // The file now holds 400 bytes, but OriginalSize stays 100 from include.
  tmp_.WriteFile("p/c.jpg", JpegBytes(400));  // grew after include
  pipe_.encode = [](const std::string&) { return JpegBytes(150, 'r'); };
  // 150 bytes is smaller than the file but not smaller than OriginalSize 100, so the result is
  // refused and the grown file is left as it is.
  EXPECT_EQ(image->Compress(), ErrorCompressLarger);
  EXPECT_EQ(ReadFileOrDie(image->Path), JpegBytes(400));
}

TEST_F(TaskImageTest, UnsupportedContentTouchesNothing) {
  auto image = Image("p/x.png", BmpBytes(300));
  // Detection fails before any backup or encoder run, so the tree holds only the image.
  EXPECT_EQ(image->Compress(), errorFormatNotSupported);
  EXPECT_EQ(pipe_.calls(), 0);
  EXPECT_EQ(Tree(tmp_.path()), (std::map<std::string, std::string>{{"p/x.png", BmpBytes(300)}}));

  auto missing = std::make_shared<TaskImage>(env_, 99, tmp_.Join("p/gone.png"), 10);
  // A record whose file does not exist fails with the file system's not-found text.
  Error err = missing->Compress();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("no such file"), std::string::npos) << err.text();
}

TEST_F(TaskImageTest, PipelineFailureKeepsOriginalAndReleasesTheBackup) {
  const std::string original = JpegBytes(800);
  auto image = Image("p/d.jpg", original);
  Error boom = Error::New("encoder crashed");
  pipe_.fail = boom;
  // Compress returns the very Error the pipeline gave.
  EXPECT_EQ(image->Compress(), boom);
  EXPECT_FALSE(image->IsCompressed());
  EXPECT_EQ(image->BackupPath(), "");
  // The original in place, and nothing of the attempt anywhere (backup, work copies).
  EXPECT_EQ(Tree(tmp_.path()), (std::map<std::string, std::string>{{"p/d.jpg", original}}));

  pipe_.fail = {};
  // A later attempt succeeds, and its backup is at the plain cache name.
  ASSERT_FALSE(image->Compress());
  EXPECT_EQ(image->BackupPath(), BackupFile(*image));
  ASSERT_FALSE(image->Restore());
  EXPECT_EQ(Tree(tmp_.path()), (std::map<std::string, std::string>{{"p/d.jpg", original}}));
}

// The encoder is given a copy: whatever it does to its input (damages it,
// deletes it), the original is never touched and nothing is left behind.
TEST_F(TaskImageTest, EncoderThatDamagesItsInputNeverTouchesTheOriginal) {
  const std::string original = JpegBytes(800);
  const std::function<void(const std::string&)> damages[] = {
      [&](const std::string& in) {
        // Overwrites the input copy with four bytes; the copy lies under the temporary directory,
        // so it can be written through its relative path.
        tmp_.WriteFile(stdfs::relative(in, tmp_.path()).string(), "half");
      },
      [](const std::string& in) { stdfs::remove(in); },
  };
  for (const char* out_dir : {"", "q"}) {
    for (const auto& damage : damages) {
      SCOPED_TRACE(*out_dir ? "into an output folder" : "in place");
      stdfs::remove_all(tmp_.Join("cache"));
      stdfs::remove_all(tmp_.Join("q"));
      auto image = Image("p/e.jpg", original);
      image->SetOption(Options(*out_dir ? tmp_.Join(out_dir) : ""));
      std::string seen;
      // Replaces the pipeline for this pass: records the input path, damages the input and reports
      // a failure.
      env_.compress = [&](std::string_view, std::string_view, const std::string& in,
                          const std::string&, const CompressOptions*) -> Error {
        seen = in;
        damage(in);
        return Error::New("cp failed half-way");
      };
      EXPECT_TRUE(image->Compress());
      // The encoder was given a copy, never Path itself.
      EXPECT_NE(seen, image->Path);
      EXPECT_FALSE(image->IsCompressed());
      EXPECT_EQ(image->BackupPath(), "");
      // The damaged or deleted copy is cleaned up and the original's bytes are intact.
      EXPECT_EQ(Tree(tmp_.path()), (std::map<std::string, std::string>{{"p/e.jpg", original}}));
    }
  }
}

// When the backup cannot be made, nothing else happens.
TEST_F(TaskImageTest, BackupFailureLeavesEverythingAlone) {
  struct Row {
    FsOp op;
    int errnum;
    const char* text;
  };
  // Each row fails one operation on the cache with the given errno, and the error text must carry
  // the matching system message; the last row fails the re-read that compares the backup with the
  // original.
  const Row rows[] = {
      {FsOp::kMkdir, EACCES, "permission denied"},
      {FsOp::kOpenWrite, EACCES, "permission denied"},
      {FsOp::kWrite, ENOSPC, "no space left on device"},
      {FsOp::kSync, EIO, "input/output error"},
      {FsOp::kRename, ENOSPC, "no space left on device"},
      {FsOp::kOpenRead, EIO, "input/output error"},  // the verification's re-read
  };
  const std::string original = PngBytes(600);
  for (const Row& r : rows) {
    SCOPED_TRACE(FsOpName(r.op));
    stdfs::remove_all(tmp_.Join("cache"));
    auto image = Image("p/f.png", original);
    fs_.FailAlways(r.op, r.errnum, "/cache");
    Error err = image->Compress();
    // Healed before the checks, so Tree's reads below do not fail as well.
    fs_.Heal();
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(r.text), std::string::npos) << err.text();
    // The backup is taken before the pipeline starts, so a failed backup means the encoder never
    // ran.
    EXPECT_EQ(pipe_.calls(), 0);
    EXPECT_FALSE(image->IsCompressed());
    EXPECT_EQ(image->BackupPath(), "");
    EXPECT_EQ(ReadFileOrDie(image->Path), original);
    // No temporary file is left in the cache.
    std::map<std::string, std::string> files = Tree(tmp_.path());
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"p/f.png", original}}));
  }
}

TEST_F(TaskImageTest, LongPathsGetShortenedBackupNames) {
  // Two 120-character folder names make Path at least 190 bytes long, so its cache name has to be
  // shortened.
  std::string dir = "p/" + std::string(120, 'd') + "/" + std::string(120, 'e');
  const std::string original = JpegBytes(300);
  auto image = Image(dir + "/g.jpg", original);
  ASSERT_GE(image->Path.size(), 190u);
  ASSERT_FALSE(image->Compress());
  std::string name = filepath::Base(image->BackupPath());
  // The shortened name is exactly kMaxFileNameBytes long, and the thumbnail below gets the same
  // name because both come from CacheFileName(Path).
  EXPECT_EQ(name.size(), kMaxFileNameBytes);
  EXPECT_EQ(ReadFileOrDie(image->BackupPath()), original);
  auto [thumb, terr] = image->ThumbnailImagePath();
  ASSERT_FALSE(terr) << terr.text();
  EXPECT_EQ(filepath::Base(thumb), name);
  ASSERT_FALSE(image->Restore());
  EXPECT_EQ(ReadFileOrDie(image->Path), original);
}

// Putting the original back fails: the backup stays known and untouched, the
// record stays compressed, and no result is deleted.
TEST_F(TaskImageTest, FailedRestoreKeepsBackupAndResult) {
  const std::string original = PngBytes(1000);
  for (const char* format : {"", "webp_lossy"}) {
    SCOPED_TRACE(format);
    stdfs::remove_all(tmp_.Join("p"));
    stdfs::remove_all(tmp_.Join("cache"));
    auto image = Image("p/h.png", original);
    image->SetOption(Options("", format));
    ASSERT_FALSE(image->Compress());
    const std::string backup = image->BackupPath();
    const auto before = Tree(tmp_.path());

    // Writes in the image's folder fail, so the verified copy beside Path cannot be made.
    fs_.FailAlways(FsOp::kWrite, ENOSPC, tmp_.Join("p"));
    Error err = image->Restore();
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("no space left"), std::string::npos) << err.text();
    EXPECT_TRUE(image->IsCompressed());
    EXPECT_EQ(image->BackupPath(), backup);
    // The failed copy leaves nothing beside Path and deletes nothing: the result and the backup
    // are as they were.
    EXPECT_EQ(Tree(tmp_.path()), before);

    // A new request cannot take a backup over it.
    image->SetOption(Options(""));
    // The record stays compressed, so the new request is refused and cannot write a backup over
    // the only copy of the original.
    EXPECT_EQ(image->Compress(), errorAlreadyCompressed);
    EXPECT_EQ(ReadFileOrDie(backup), original);

    fs_.Heal();
    // Once the disk is healed, the same backup serves a retried Restore.
    ASSERT_FALSE(image->Restore());
    EXPECT_EQ(Tree(tmp_.path()), (std::map<std::string, std::string>{{"p/h.png", original}}));
  }
}

// A result that is not smaller is refused before it goes anywhere: no rename
// or write happens in the image's folder (here every one would fail).
TEST_F(TaskImageTest, RefusedResultNeverReachesTheImageFolder) {
  const std::string original = JpegBytes(500);
  for (const char* format : {"", "webp_lossy"}) {
    SCOPED_TRACE(format);
    auto image = Image("p/i.jpg", original);
    image->SetOption(Options("", format));
    pipe_.encode = [](const std::string&) { return JpegBytes(900, 'L'); };
    // Every rename and every open-for-write under p fails, yet the answer is still
    // ErrorCompressLarger, which shows the size check comes before either.
    fs_.FailAlways(FsOp::kRename, EIO, tmp_.Join("p"));
    fs_.FailAlways(FsOp::kOpenWrite, EIO, tmp_.Join("p"));
    EXPECT_EQ(image->Compress(), ErrorCompressLarger);
    fs_.Heal();
    EXPECT_FALSE(image->IsCompressed());
    EXPECT_EQ(image->BackupPath(), "");
    EXPECT_EQ(Tree(tmp_.path()), (std::map<std::string, std::string>{{"p/i.jpg", original}}));
  }
}

TEST_F(TaskImageTest, SameNamesIntoOneDirectoryNeverDestroyEachOther) {
  stdfs::create_directories(tmp_.Join("out"));
  auto a = Image("a/x.png", PngBytes(1000, 'a'));
  auto b = Image("b/x.png", PngBytes(1000, 'b'));
  a->SetOption(Options(tmp_.Join("out")));
  // Same file name, same output folder: both results would be out/x.png.
  b->SetOption(Options(tmp_.Join("out")));
  ASSERT_FALSE(a->Compress());
  const std::string a_result = ReadFileOrDie(tmp_.Join("out/x.png"));

  Error err = b->Compress();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(tmp_.Join("out/x.png")), std::string::npos) << err.text();
  // b is refused before its encoder runs, and the error names the contested path.
  EXPECT_EQ(pipe_.calls(), 1);
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("out/x.png")), a_result);
  // b never became compressed, so its Restore has nothing to undo and leaves a's result alone.
  EXPECT_EQ(b->Restore(), errorNotCompressed);
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("out/x.png")), a_result);

  // Once a's result is gone, b may write its own.
  ASSERT_FALSE(a->Restore());
  // a's Restore deleted out/x.png and released the claim.
  ASSERT_FALSE(b->Compress());
  // b's result is its own original cut to the first 500 bytes.
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("out/x.png")), PngBytes(1000, 'b').substr(0, 500));
  // Removing b gives the claim up, but b's result stays in the folder, and a
  // file that is not a's own earlier result is never written over.
  b->Discard();
  Error taken = a->Compress();
  // The file at out/x.png is not a's own earlier result, so a is refused with kExists rather than
  // writing over it.
  EXPECT_TRUE(taken.Is(ErrorKind::kExists)) << taken.text();
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("out/x.png")), PngBytes(1000, 'b').substr(0, 500));
}

TEST_F(TaskImageTest, OutputThatIsTheOriginalUnderAnotherNameIsRefused) {
  const std::string original = JpegBytes(700);
  auto image = Image("p/j.jpg", original);
  // alias is a symbolic link to p, so alias/j.jpg names Path.
  ASSERT_EQ(::symlink(tmp_.Join("p").c_str(), tmp_.Join("alias").c_str()), 0);
  stdfs::create_directories(tmp_.Join("hard"));
  // hard/j.jpg is a hard link to the same file as Path.
  ASSERT_EQ(::link(image->Path.c_str(), tmp_.Join("hard/j.jpg").c_str()), 0);
  for (const char* dir : {"alias", "hard"}) {
    SCOPED_TRACE(dir);
    image->SetOption(Options(tmp_.Join(dir)));
    Error err = image->Compress();
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("under another name"), std::string::npos) << err.text();
    EXPECT_EQ(ReadFileOrDie(image->Path), original);
    EXPECT_FALSE(image->IsCompressed());
  }
  // Both refusals came before any encoding.
  EXPECT_EQ(pipe_.calls(), 0);
}

TEST_F(TaskImageTest, NewOptionsDoNotMoveACompressedImage) {
  const std::string original = JpegBytes(900);
  auto image = Image("p/k.jpg", original);
  image->SetOption(Options("", "webp_lossy"));
  ASSERT_FALSE(image->Compress());
  const std::string out = image->OutputPath();
  const std::string orig = image->OriginalImagePath();

  stdfs::create_directories(tmp_.Join("q"));
  // While compressed, the new request changes only the options of the next compression.
  image->SetOption(Options(tmp_.Join("q")));
  EXPECT_EQ(image->Compress(), errorAlreadyCompressed);
  EXPECT_EQ(image->OutputPath(), out);
  EXPECT_EQ(image->OriginalImagePath(), orig);
  // The paths still follow the options that the compression in force was fixed with.
  EXPECT_EQ(image->CompressedImagePath(), out);
  ASSERT_FALSE(image->Restore());
  EXPECT_EQ(Tree(tmp_.path()), (std::map<std::string, std::string>{{"p/k.jpg", original}}));

  // After the restore the newer request applies.
  ASSERT_FALSE(image->Compress());
  EXPECT_EQ(image->OutputPath(), tmp_.Join("q/k.jpg"));
}

TEST_F(TaskImageTest, ThumbnailIsBuiltOnceFromTheOriginal) {
  const std::string original = JpegBytes(400, 'o');
  auto image = Image("p/t.jpg", original);
  ASSERT_FALSE(image->Compress());  // the file at Path is now the result

  // A failing thumbnailer: the error comes back with an empty path and nothing is kept.
  env_.thumbnail = [](const std::string&) -> Result<std::string> {
    return {"", Error::New("decode failed")};
  };
  auto [p1, e1] = image->ThumbnailImagePath();
  EXPECT_EQ(p1, "");
  EXPECT_EQ(e1.text(), "decode failed");

  env_.thumbnail = testing::FakeThumbnailer(fs_);
  // The next call tries again and builds the PNG in the cache's thumbnail folder.
  auto [p2, e2] = image->ThumbnailImagePath();
  ASSERT_FALSE(e2) << e2.text();
  EXPECT_EQ(p2, tmp_.Join("cache/thumbnail/" + CacheFileName(image->Path)));
  // The fake thumbnailer writes "thumb:" followed by the first eight bytes of the file it read.
  EXPECT_EQ(ReadFileOrDie(p2), "thumb:" + original.substr(0, 8));

  int calls = fs_.TotalCount();
  auto [p3, e3] = image->ThumbnailImagePath();
  EXPECT_EQ(p3, p2);
  EXPECT_FALSE(e3);
  // The third call returns the kept path without a single operation on fs_.
  EXPECT_EQ(fs_.TotalCount(), calls);  // no disk access

  image->Discard();
  // Discard deletes the thumbnail file and clears the path readers see.
  EXPECT_FALSE(stdfs::exists(p2));
  EXPECT_EQ(image->ThumbnailPath(), "");
}

// A thumbnail whose build takes long holds up no other image's first thumbnail.
TEST_F(TaskImageTest, ThumbnailBuildsOfTwoImagesDoNotWaitForEachOther) {
  auto slow = Image("p/slow.jpg", JpegBytes(400, 's'));
  auto quick = Image("p/quick.jpg", JpegBytes(400, 'q'));
  // entered tells the test that slow's build is inside the thumbnailer; release keeps it there,
  // waited on through a shared future from the build's thread.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto maker = testing::FakeThumbnailer(fs_);
  env_.thumbnail = [&](const std::string& path) {
    if (path == slow->Path) {
      entered.set_value();
      released.wait();
    }
    return maker(path);
  };
  auto slowBuild = std::async(std::launch::async, [&] { return slow->ThumbnailImagePath(); });
  // From here on, slow's build holds slow's thumbnail lock until release is set.
  entered.get_future().wait();
  // The limit only ends a test that hangs.
  auto quickBuild = std::async(std::launch::async, [&] { return quick->ThumbnailImagePath(); });
  // quick has to finish while slow is still blocked; were it waiting on slow, the wait would run
  // into the limit.
  const bool answered = quickBuild.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Released before the checks, so that slowBuild.get() and the futures' destructors, which wait
  // for their threads, cannot block forever.
  release.set_value();
  EXPECT_TRUE(answered);
  EXPECT_FALSE(quickBuild.get().err);
  EXPECT_FALSE(slowBuild.get().err);
}

}  // namespace
}  // namespace core::task
