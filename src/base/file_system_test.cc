/*
 * Exercises the file-system seam against the operating system inside a fresh temporary directory
 * per test, along with the lexical path helpers. FileSystemTest gives each test RealFileSystem()
 * and its own TempDir. Fault tests wrap the real file system in FaultInjectingFileSystem, which
 * counts calls per operation and fails the ones a rule selects. The atomicity test first runs one
 * clean verified copy to count the calls of each kind. It then repeats the copy once per counted
 * call with only that call failing, checking dst's content, its mode and the directory listing
 * each time. CorruptingFileSystem adds a byte-flipping writer on top to show that verification
 * catches bad writes.
 */
#include "base/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/filepath.h"
#include "testing/base/fault_file_system.h"
#include "testing/temp_dir.h"

namespace core {
namespace {

using core::testing::ReadFileOrDie;
using core::testing::TempDir;

// Uses stat(2) directly rather than the seam, so mode checks do not depend on the code under test;
// masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits.
std::uint32_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in dir, sorted.
std::vector<std::string> Names(const std::string& dir) {
  // Sorted so results compare against a literal vector whatever the listing order; dot-files are
  // listed, so a leftover temporary name would show up.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FilePathTest, Table) {
  struct Row {
    const char* in;
    const char* clean;
    const char* dir;
    const char* base;
    const char* ext;
  };
  // Dir, Base and Ext work on the raw input, not the cleaned one, so "a/.." gives Dir "a", Base
  // ".." and Ext "." even though it cleans to "."; a leading-dot name such as ".hidden" is all
  // extension.
  const Row rows[] = {
      {"", ".", ".", ".", ""},
      {"/", "/", "/", "/", ""},
      {"a", "a", ".", "a", ""},
      {"/p/a.png", "/p/a.png", "/p", "a.png", ".png"},
      {"/p//q/./a.b.JPG", "/p/q/a.b.JPG", "/p/q", "a.b.JPG", ".JPG"},
      {"/p/q/../a", "/p/a", "/p", "a", ""},
      {"/../a", "/a", "/", "a", ""},
      {"../../a/../b", "../../b", "../..", "b", ""},
      {"a/..", ".", "a", "..", "."},
      {"/p/dir/", "/p/dir", "/p/dir", "dir", ""},
      {"/p/.hidden", "/p/.hidden", "/p", ".hidden", ".hidden"},
      {"/p.d/file", "/p.d/file", "/p.d", "file", ""},
      {"./x", "x", ".", "x", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(filepath::Clean(r.in), r.clean) << r.in;
    EXPECT_EQ(filepath::Dir(r.in), r.dir) << r.in;
    EXPECT_EQ(filepath::Base(r.in), r.base) << r.in;
    EXPECT_EQ(filepath::Ext(r.in), r.ext) << r.in;
  }
  EXPECT_EQ(filepath::Join("/out/", "a.png"), "/out/a.png");
  // The ".." cancels "out" during cleaning, leaving "/a.png"; two empty arguments give "" rather
  // than ".".
  EXPECT_EQ(filepath::Join("/out", "../a.png"), "/a.png");
  EXPECT_EQ(filepath::Join("", "a.png"), "a.png");
  EXPECT_EQ(filepath::Join("", ""), "");
}

// real_ is the process-wide instance; tmp_ is a new directory for each test.
class FileSystemTest : public ::testing::Test {
 protected:
  FileSystem& real_ = RealFileSystem();
  TempDir tmp_;
};

TEST_F(FileSystemTest, StatLstatAndReadDir) {
  std::string f = tmp_.WriteFile("d/f.png", "12345");
  // The relative target "f.png" is five bytes, the same as the file's content, so only the type
  // tells Stat from Lstat here.
  ASSERT_EQ(::symlink("f.png", tmp_.Join("d/link.png").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp_.Join("d/sub").c_str(), 0755), 0);

  auto [info, err] = real_.Stat(tmp_.Join("d/link.png"));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.type, FileType::kRegular);
  auto [linfo, lerr] = real_.Lstat(tmp_.Join("d/link.png"));
  ASSERT_FALSE(lerr);
  EXPECT_EQ(linfo.type, FileType::kSymlink);
  EXPECT_EQ(linfo.size, 5);  // strlen("f.png")
  EXPECT_EQ(linfo.name, "link.png");
  // SameFile compares device and inode: the followed link is the file, the link itself is not.
  EXPECT_TRUE(SameFile(info, real_.Stat(f).value));
  EXPECT_FALSE(SameFile(info, linfo));

  auto [entries, rerr] = real_.ReadDir(tmp_.Join("d"));
  ASSERT_FALSE(rerr);
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "f.png");
  EXPECT_EQ(entries[1].name, "link.png");
  EXPECT_EQ(entries[2].name, "sub");
  EXPECT_NE(entries[1].type, FileType::kRegular);  // a link is never reported as its target
  EXPECT_NE(entries[2].type, FileType::kRegular);

  auto [missing, merr] = real_.Stat(tmp_.Join("nope"));
  ASSERT_TRUE(merr);
  // Errors use the "<operation> <path>: <system text>" form.
  EXPECT_EQ(merr.text(), "stat " + tmp_.Join("nope") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(merr));
  // Renaming a missing source also counts as not existing.
  Error rerr2 = real_.Rename(tmp_.Join("nope"), tmp_.Join("nope2"));
  EXPECT_TRUE(IsNotExist(rerr2)) << rerr2.text();
  // The kind decides, not the words.
  EXPECT_FALSE(IsNotExist(Error::New("stat /x: no such file or directory")));
  // Creating an existing directory yields kExists, which IsNotExist must not mistake for absence.
  EXPECT_FALSE(IsNotExist(real_.Mkdir(tmp_.Join("d"), 0777)));
  EXPECT_TRUE(real_.Mkdir(tmp_.Join("d"), 0777).Is(ErrorKind::kExists));
}

// Nothing writes into the FIFO: a blocking open for reading would never return.
TEST_F(FileSystemTest, OpensForReadingRefuseEverythingButRegularFiles) {
  std::string file = tmp_.WriteFile("a.png", "abc");
  std::string fifo = tmp_.Join("fifo.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string fifo_link = tmp_.Join("fifolink.png");
  ASSERT_EQ(::symlink(fifo.c_str(), fifo_link.c_str()), 0);
  std::string file_link = tmp_.Join("link.png");
  ASSERT_EQ(::symlink(file.c_str(), file_link.c_str()), 0);

  // Covers a FIFO, a link to it, a character device and a directory: each must fail with
  // kUnsupported instead of blocking, and ReadFile must fail too.
  for (const std::string& bad : {fifo, fifo_link, std::string("/dev/zero"), tmp_.path()}) {
    auto [r, rerr] = real_.OpenRead(bad);
    EXPECT_TRUE(rerr.Is(ErrorKind::kUnsupported)) << bad << ": " << rerr.text();
    EXPECT_EQ(rerr.text(), "open " + bad + ": not a regular file");
    auto [ra, raerr] = real_.OpenRandomAccess(bad);
    EXPECT_TRUE(raerr.Is(ErrorKind::kUnsupported)) << bad << ": " << raerr.text();
    auto [content, ferr] = ReadFile(real_, bad);
    EXPECT_TRUE(ferr) << bad;
  }
  // Regular files, also through a link, read as before, in blocking mode.
  for (const std::string& good : {file, file_link}) {
    auto [content, err] = ReadFile(real_, good);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(content, "abc");
    auto [fd, oerr] = OpenRegularFile(good);
    ASSERT_FALSE(oerr) << oerr.text();
    // The descriptor must come back in blocking mode and marked close-on-exec.
    const int flags = ::fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
  }
  // A missing file keeps its own kind, kNotFound, distinct from the not-a-regular-file refusal.
  EXPECT_TRUE(OpenRegularFile(tmp_.Join("missing")).err.Is(ErrorKind::kNotFound));
}

TEST_F(FileSystemTest, FileSize) {
  TempDir& dir = tmp_;
  const std::string empty = dir.WriteFile("empty", "");
  const std::string five = dir.WriteFile("five", "12345");
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(five.c_str(), link.c_str()), 0);
  const std::string missing = dir.Join("missing");

  auto [size, err] = FileSize(real_, five);
  EXPECT_EQ(size, 5);
  EXPECT_FALSE(err);

  auto [esize, eerr] = FileSize(real_, empty);
  EXPECT_EQ(esize, 0);
  EXPECT_FALSE(eerr);

  // Links are followed: the size is the target's, not the link's.
  auto [lsize, lerr] = FileSize(real_, link);
  EXPECT_EQ(lsize, 5);
  EXPECT_FALSE(lerr);

  // On failure the size is 0, and the error names the stat call and the path as given.
  auto [msize, merr] = FileSize(real_, missing);
  EXPECT_EQ(msize, 0);
  EXPECT_EQ(merr.text(), "stat " + missing + ": no such file or directory");

  // A dangling link fails like a missing file.
  const std::string dangling = dir.Join("dangling");
  ASSERT_EQ(::symlink(missing.c_str(), dangling.c_str()), 0);
  auto [dsize, derr] = FileSize(real_, dangling);
  EXPECT_EQ(dsize, 0);
  EXPECT_EQ(derr.text(), "stat " + dangling + ": no such file or directory");
}

TEST_F(FileSystemTest, MkdirAll) {
  std::string deep = tmp_.Join("a/b/c");
  // An Error converts to false on success, so ASSERT_FALSE means MkdirAll succeeded.
  ASSERT_FALSE(MkdirAll(real_, deep, 0777));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_FALSE(MkdirAll(real_, deep, 0777));  // already there
  tmp_.WriteFile("file", "x");
  // A parent that is a regular file cannot be descended into, so the call fails.
  Error err = MkdirAll(real_, tmp_.Join("file/sub"), 0777);
  EXPECT_TRUE(err);
}

TEST_F(FileSystemTest, CopyFileModes) {
  // A fixed mask of 022 makes the expected modes exact; the old mask is put back once the mode
  // checks are done.
  mode_t old_mask = ::umask(022);
  std::string src = tmp_.WriteFile("src", "new bytes");

  // A new destination in a missing directory gets the requested bits under the mask.
  std::string fresh = tmp_.Join("x/y/fresh");
  ASSERT_FALSE(CopyFile(real_, src, fresh, {.new_file_mode = 0777}));
  EXPECT_EQ(ReadFileOrDie(fresh), "new bytes");
  // 0777 under mask 022 is 0755.
  EXPECT_EQ(ModeOf(fresh), 0755u);

  // An existing destination keeps its own bits, whatever the mask.
  std::string existing = tmp_.WriteFile("existing", "old old old old");
  ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
  // new_file_mode is ignored because the destination already exists.
  ASSERT_FALSE(CopyFile(real_, src, existing, {.new_file_mode = 0777}));
  EXPECT_EQ(ReadFileOrDie(existing), "new bytes");
  EXPECT_EQ(ModeOf(existing), 0640u);
  ::umask(old_mask);

  // Only the two files remain: no temporary names are left behind.
  EXPECT_EQ(Names(tmp_.path()), (std::vector<std::string>{"existing", "src", "x"}));
}

TEST_F(FileSystemTest, CopyFileReplacesLinkNotTarget) {
  std::string target = tmp_.WriteFile("target", "target bytes");
  std::string src = tmp_.WriteFile("src", "copy");
  std::string link = tmp_.Join("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The link name is replaced by a regular file holding the copy; the file it pointed at keeps its
  // bytes.
  ASSERT_FALSE(CopyFile(real_, src, link));
  EXPECT_EQ(ReadFileOrDie(target), "target bytes");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFileOrDie(link), "copy");
}

TEST_F(FileSystemTest, FailNthCountsMatchingCallsOnly) {
  FaultInjectingFileSystem fs(real_);
  std::string a = tmp_.WriteFile("a", "a");
  std::string b = tmp_.WriteFile("b", "b");
  // Only Stat calls whose path matches "/b" are counted: the sequence a, b(#1), a, b(#2), b(#3)
  // fails only the second call on b.
  fs.FailNth(FsOp::kStat, 2, EACCES, "/b");
  EXPECT_FALSE(fs.Stat(a).err);
  EXPECT_FALSE(fs.Stat(b).err);
  EXPECT_FALSE(fs.Stat(a).err);
  Error err = fs.Stat(b).err;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "stat " + b + ": permission denied");
  EXPECT_FALSE(fs.Stat(b).err);  // a FailNth rule fires once
  // Count includes every Stat call, matching or not: five.
  EXPECT_EQ(fs.Count(FsOp::kStat), 5);

  // The rename from a to b fails because b, the destination, matches; the rename to "c" moves a
  // away; after Heal clears the rules, c can be renamed onto b.
  fs.FailAlways(FsOp::kRename, EIO, "/b");
  EXPECT_TRUE(fs.Rename(a, b));  // matches the destination
  EXPECT_TRUE(fs.Rename(a, tmp_.Join("c")).ok());
  fs.Heal();
  EXPECT_TRUE(fs.Rename(tmp_.Join("c"), b).ok());
}

// Every single failing call inside CopyFile leaves the destination either as it
// was or complete, and leaves no temporary file behind.
TEST_F(FileSystemTest, CopyFileIsAtomicAtEveryFailure) {
  // 786449 bytes, not a multiple of 256 KiB.
  std::string big(3 * 256 * 1024 + 17, 'n');  // several buffers
  std::string src = tmp_.WriteFile("d/src", big);
  std::string dst = tmp_.WriteFile("d/dst", "the old content");
  // An unusual mode, so any copy that let the temporary file's bits replace dst's would be caught
  // by the mode check after each attempt.
  ASSERT_EQ(::chmod(dst.c_str(), 0604), 0);

  FaultInjectingFileSystem counter(real_);
  // A dry run to a separate name counts how many calls of each operation a successful verified
  // copy makes; the probe is then deleted so the listing holds only dst and src.
  ASSERT_FALSE(CopyFile(counter, src, tmp_.Join("d/probe"), {.verify = true}));
  ASSERT_EQ(::unlink(tmp_.Join("d/probe").c_str()), 0);

  int failures_seen = 0;
  for (int op = 0; op < kFsOpCount; ++op) {
    // Each call position of each operation is failed once, in a fresh FaultInjectingFileSystem so
    // counts start from zero.
    for (int n = 1; n <= counter.Count(static_cast<FsOp>(op)); ++n) {
      FaultInjectingFileSystem fs(real_);
      fs.FailNth(static_cast<FsOp>(op), n, ENOSPC);
      Error err = CopyFile(fs, src, dst, {.verify = true});
      std::string now = ReadFileOrDie(dst);
      if (err) {
        ++failures_seen;
        EXPECT_NE(err.text().find("no space left on device"), std::string::npos) << err.text();
        EXPECT_TRUE(err.Is(ErrorKind::kNoSpace)) << err.text();
        // The directory flush comes after the rename, so when it fails dst may already hold the
        // new bytes; for every other operation it must still hold the old ones.
        if (static_cast<FsOp>(op) != FsOp::kSyncDir) {
          EXPECT_EQ(now, "the old content") << FsOpName(static_cast<FsOp>(op)) << " #" << n;
        }
      } else {
        EXPECT_EQ(now, big);
      }
      EXPECT_EQ(ModeOf(dst), 0604u);
      EXPECT_EQ(Names(tmp_.Join("d")), (std::vector<std::string>{"dst", "src"}))
          << FsOpName(static_cast<FsOp>(op)) << " #" << n;
      // Resets dst to the old content, keeping its 0604 bits, before the next attempt.
      ASSERT_FALSE(WriteFileAtomic(real_, dst, "the old content"));
    }
  }
  // Guards against a loop that injected failures without CopyFile ever reporting one.
  EXPECT_GT(failures_seen, 10);
}

// A file system whose writes flip one byte: the verified copy must notice.
class CorruptingFileSystem : public FaultInjectingFileSystem {
 public:
  using FaultInjectingFileSystem::FaultInjectingFileSystem;
  Result<std::unique_ptr<WritableFile>> OpenWrite(const std::string& path, OpenMode mode,
                                                  std::uint32_t perm) override {
    auto [f, err] = FaultInjectingFileSystem::OpenWrite(path, mode, perm);
    if (err) return {nullptr, err};
    return {std::make_unique<Flipper>(std::move(f)), {}};
  }

 private:
  struct Flipper : WritableFile {
    explicit Flipper(std::unique_ptr<WritableFile> f) : f_(std::move(f)) {}
    Error Write(std::string_view d) override {
      std::string copy(d);
      // Each chunk passed to Write has its middle byte's lowest bit inverted, e.g. index 7 of a
      // 14-byte chunk; empty writes pass through untouched.
      if (!copy.empty()) copy[copy.size() / 2] ^= 1;
      return f_->Write(copy);
    }
    Error Sync() override { return f_->Sync(); }
    Error Close() override { return f_->Close(); }
    std::unique_ptr<WritableFile> f_;
  };
};

TEST_F(FileSystemTest, VerifiedCopyRejectsCorruptedWrite) {
  CorruptingFileSystem fs(real_);
  std::string src = tmp_.WriteFile("src", "original bytes");
  std::string dst = tmp_.WriteFile("dst", "previous backup");
  // With verify set, the read-back comparison detects the flipped byte before the rename, so dst
  // keeps its previous content and the temporary file is removed.
  Error err = CopyFile(fs, src, dst, {.verify = true});
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("differs"), std::string::npos) << err.text();
  EXPECT_EQ(ReadFileOrDie(dst), "previous backup");
  EXPECT_EQ(Names(tmp_.path()), (std::vector<std::string>{"dst", "src"}));
  // Without verification the damage would have gone unnoticed.
  ASSERT_FALSE(CopyFile(fs, src, dst));
  EXPECT_NE(ReadFileOrDie(dst), "original bytes");
}

TEST_F(FileSystemTest, FilesEqualAndReadFile) {
  std::string a = tmp_.WriteFile("a", "same");
  std::string b = tmp_.WriteFile("b", "same");
  std::string c = tmp_.WriteFile("c", "samE");
  std::string d = tmp_.WriteFile("d", "same+");
  EXPECT_TRUE(FilesEqual(real_, a, b).value);
  EXPECT_FALSE(FilesEqual(real_, a, c).value);
  // d extends a by one byte; both orders are checked so that reaching the end of the shorter file
  // is not taken as equality.
  EXPECT_FALSE(FilesEqual(real_, a, d).value);
  EXPECT_FALSE(FilesEqual(real_, d, a).value);
  EXPECT_TRUE(FilesEqual(real_, a, tmp_.Join("none")).err);
  EXPECT_EQ(ReadFile(real_, d).value, "same+");
  EXPECT_TRUE(IsTemporaryName(".core-tmp-0123456789abcdef"));
  // 'g' is not a hexadecimal digit.
  EXPECT_FALSE(IsTemporaryName(".core-tmp-0123456789abcdeg"));
  EXPECT_FALSE(IsTemporaryName("a.png"));
}

}  // namespace
}  // namespace core
