// The user's originals against the real core executable and the real encoders:
// a restart between compressing and restoring, kill -9 in the middle of a batch,
// full disks, a folder the server's user cannot write, pruning at start, and
// the batch command on the same folder and cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/test_images.h"
#include "testing/web/test_server.h"
#include "web/rpc.pb.h"

extern char** environ;

namespace core::entry {
namespace {

using core::testing::ReadFileOrDie;
using core::testing::TempDir;
using web::Response;
using web::Socket;
using web::testing::Frame;
using web::testing::GrpcWebBody;
using web::testing::MessageStream;
using web::testing::ParseGrpcWebBody;
using web::testing::RawRequest;
using web::testing::RoundTrip;
using web::testing::ServerProcess;
using namespace std::chrono_literals;

namespace stdfs = std::filesystem;

constexpr std::string_view kGrpcType = "application/grpc-web+proto";

// A photo-like JPEG at a high quality, which the JPEG encoder makes smaller.
std::string PhotoJpeg(std::uint32_t seed) {
  const auto bytes =
      img::testimg::EncodeJpeg(img::testimg::SyntheticPhoto(320, 240, 3, seed), {.quality = 95});
  return std::string(bytes.begin(), bytes.end());
}

// The names in a folder (files and folders), sorted; empty when it is missing.
std::set<std::string> NamesIn(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) names.insert(e.path().filename());
  return names;
}

std::string OnlyFileIn(const std::string& dir) {
  const std::set<std::string> names = NamesIn(dir);
  EXPECT_EQ(names.size(), 1u) << dir;
  return names.empty() ? std::string() : dir + "/" + *names.begin();
}

// A running core with the real encoders and a cache folder, and the calls the
// tests make to it.
class Core {
 public:
  explicit Core(const std::string& cache, std::vector<std::string> extra_args = {},
                std::vector<std::string> launcher = {})
      : server_(Args(cache, std::move(extra_args)), {}, std::move(launcher)) {}
  // In sanitizer builds core reports what it finds on standard error.
  ~Core() {
    const std::string err = server_.process().Stderr();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  ServerProcess& server() { return server_; }
  pid_t pid() { return server_.process().pid(); }

  GrpcWebBody Call(const std::string& method, const google::protobuf::Message& request) {
    Socket s = server_.Connect();
    Response res = RoundTrip(
        s, RawRequest("POST", "/Service/" + method, kGrpcType, Frame(request.SerializeAsString())));
    return ParseGrpcWebBody(res.body(), false);
  }

  // The images that including path registered, by path.
  std::map<std::string, TaskImageInfo> Include(const std::string& path) {
    IncludeRequest request;
    request.add_paths(path);
    MessageStream<IncludeProgressResponse> stream(server_, "/Service/Include",
                                                  request.SerializeAsString());
    std::map<std::string, TaskImageInfo> images;
    while (auto m = stream.Next()) {
      for (const TaskImageInfo& info : m->images()) images[info.path()] = info;
    }
    return images;
  }

  // Subscribes to the progress events; call before Compress so none is missed.
  void Subscribe() { progress_.emplace(server_, "/Service/CompressProgress"); }
  std::optional<CompressProgressResponse> NextEvent() { return progress_->Next(); }

  GrpcWebBody Compress(const std::vector<std::uint64_t>& ids, const CompressOptions& options = {}) {
    CompressRequest request;
    for (std::uint64_t id : ids) request.add_ids(id);
    *request.mutable_options() = options;
    return Call("Compress", request);
  }

  // Compresses ids and waits for the end (SUCCESS or FAILED) of each.
  std::map<std::uint64_t, CompressProgressResponse> CompressAndWait(
      const std::vector<std::uint64_t>& ids, const CompressOptions& options = {}) {
    Subscribe();
    std::map<std::uint64_t, CompressProgressResponse> ends;
    EXPECT_EQ(Compress(ids, options).Status(), 0);
    while (ends.size() < ids.size()) {
      auto e = NextEvent();
      if (!e) {
        ADD_FAILURE() << "the progress stream ended";
        break;
      }
      if (e->status() != CompressProgressResponse::START) ends[e->id()] = *e;
    }
    return ends;
  }

  GrpcWebBody Restore(const std::vector<std::uint64_t>& ids, bool keep_edited = false) {
    IdsRequest request;
    for (std::uint64_t id : ids) request.add_ids(id);
    request.set_keep_edited(keep_edited);
    return Call("Restore", request);
  }

  // The last message of an Include of path (the one with done set).
  IncludeProgressResponse IncludeDone(const std::string& path) {
    IncludeRequest request;
    request.add_paths(path);
    MessageStream<IncludeProgressResponse> stream(server_, "/Service/Include",
                                                  request.SerializeAsString());
    IncludeProgressResponse last;
    while (auto m = stream.Next()) last = *m;
    EXPECT_TRUE(last.done());
    return last;
  }

  std::string Get(const std::string& target) {
    Socket s = server_.Connect();
    Response res = RoundTrip(s, RawRequest("GET", target));
    EXPECT_EQ(res.result_int(), 200) << target;
    return res.body();
  }

  // Ends the process with signo and waits for it; the exit status (-1 when a
  // signal ended it).
  int Stop(int signo) {
    ::kill(pid(), signo);
    return server_.process().WaitExit(60s);
  }

 private:
  static std::vector<std::string> Args(const std::string& cache, std::vector<std::string> extra) {
    std::vector<std::string> args{"-binDir", core::testing::BinaryDir() + "/tools", "-cacheDir",
                                  cache};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  ServerProcess server_;
  std::optional<MessageStream<CompressProgressResponse>> progress_;
};

// Modification times, in nanoseconds since the epoch.
constexpr std::int64_t kOldTimeNs = 1'500'000'000'123'456'789;

void SetModTime(const std::string& path, std::int64_t ns) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::int64_t ModTime(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::vector<std::uint64_t> IdsOf(const std::map<std::string, TaskImageInfo>& images) {
  std::vector<std::uint64_t> ids;
  for (const auto& [path, info] : images) ids.push_back(info.id());
  return ids;
}

// Compressed in place (same name, or converted to WebP beside the original,
// which is then deleted), core stopped, started again on the same cache: the
// image comes back compressed, cannot be compressed over its backup, and
// Restore puts the original back.
TEST(OriginalsTest, InPlaceCompressionSurvivesARestartOfCore) {
  for (const std::string format : {"", "webp_lossy"}) {
    SCOPED_TRACE("format '" + format + "'");
    TempDir tmp;
    const std::string cache = tmp.Join("cache");
    const std::string original = PhotoJpeg(1);
    const std::string path = tmp.WriteFile("imgs/a.jpg", original);
    const std::string result_path = format.empty() ? path : path + ".webp";
    CompressOptions options;
    options.set_format(format);
    std::int64_t compressed_size = 0;
    {
      Core first(cache);
      auto images = first.Include(tmp.Join("imgs"));
      ASSERT_EQ(images.size(), 1u);
      auto ends = first.CompressAndWait(IdsOf(images), options);
      ASSERT_EQ(ends.begin()->second.status(), CompressProgressResponse::SUCCESS)
          << ends.begin()->second.error();
      compressed_size = ends.begin()->second.compressed_size();
      EXPECT_EQ(first.Stop(SIGTERM), 0);
    }
    const std::string compressed = ReadFileOrDie(result_path);
    ASSERT_EQ(static_cast<std::int64_t>(compressed.size()), compressed_size);
    ASSERT_LT(compressed.size(), original.size());
    EXPECT_EQ(stdfs::exists(path), format.empty());
    const std::string backup = OnlyFileIn(cache + "/backup");
    ASSERT_EQ(ReadFileOrDie(backup), original);

    Core second(cache);
    auto images = second.Include(tmp.Join("imgs"));
    ASSERT_EQ(images.size(), 1u);
    const TaskImageInfo info = images.begin()->second;
    EXPECT_EQ(info.path(), path);
    EXPECT_EQ(info.original_size(), static_cast<std::int64_t>(original.size()));
    EXPECT_EQ(info.compressed_size(), compressed_size);
    const std::string id = std::to_string(info.id());
    EXPECT_EQ(second.Get("/image/" + id + "/original"), original);
    EXPECT_EQ(second.Get("/image/" + id + "/compressed"), compressed);

    auto again = second.CompressAndWait({info.id()});
    EXPECT_EQ(again[info.id()].status(), CompressProgressResponse::FAILED);
    EXPECT_EQ(again[info.id()].error(), "ALREADY_COMPRESSED");
    EXPECT_EQ(ReadFileOrDie(result_path), compressed);
    EXPECT_EQ(NamesIn(cache + "/backup"), std::set<std::string>{stdfs::path(backup).filename()});
    EXPECT_EQ(ReadFileOrDie(backup), original);

    GrpcWebBody restored = second.Restore({info.id()});
    EXPECT_EQ(restored.Status(), 0) << restored.Message();
    EXPECT_EQ(ReadFileOrDie(path), original);
    EXPECT_EQ(NamesIn(tmp.Join("imgs")), std::set<std::string>{"a.jpg"});
    EXPECT_EQ(NamesIn(cache + "/backup"), std::set<std::string>{});
  }
}

// kill -9 at moments of an in-place batch chosen by its progress events; a new
// core on the same cache finds every original in place or restorable, and no
// file under another name in the folder (a WebP result beside its original
// aside) or in the cache's work folder.
TEST(OriginalsTest, KilledDuringABatchNothingIsLostOrLeftUnderATemporaryName) {
  constexpr int kImages = 10;
  struct Case {
    int kill_after;  // 0: right after the Compress call
    const char* format;
  };
  // With one worker the events alternate START, SUCCESS, so odd counts land
  // inside a compression.
  const Case cases[] = {{0, ""}, {1, "webp_lossy"}, {2, ""}, {7, ""}, {12, "webp_lossy"}, {19, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE("killed after event " + std::to_string(c.kill_after) + ", format '" + c.format +
                 "'");
    const std::string suffix = *c.format ? ".webp" : "";
    TempDir tmp;
    const std::string cache = tmp.Join("cache"), dir = tmp.Join("imgs");
    std::map<std::string, std::string> originals;
    std::set<std::string> names, allowed;
    for (int i = 0; i < kImages; ++i) {
      const std::string name = "p" + std::to_string(i) + ".jpg";
      originals[dir + "/" + name] = PhotoJpeg(static_cast<std::uint32_t>(10 + i));
      tmp.WriteFile("imgs/" + name, originals[dir + "/" + name]);
      names.insert(name);
      allowed.insert({name, name + ".webp"});
    }
    // Only originals and results, nothing under a temporary name.
    const auto only_allowed_names = [&] {
      const std::set<std::string> now = NamesIn(dir);
      return std::includes(allowed.begin(), allowed.end(), now.begin(), now.end());
    };
    {
      Core first(cache);
      auto images = first.Include(dir);
      ASSERT_EQ(images.size(), originals.size());
      first.Subscribe();
      CompressOptions options;
      options.set_format(c.format);
      ASSERT_EQ(first.Compress(IdsOf(images), options).Status(), 0);
      for (int k = 0; k < c.kill_after; ++k) ASSERT_TRUE(first.NextEvent().has_value());
      first.Stop(SIGKILL);
    }

    Core second(cache);
    // Recovery and the clean-up of the work folder run before core listens.
    EXPECT_EQ(NamesIn(cache + "/work"), std::set<std::string>{});
    EXPECT_TRUE(only_allowed_names()) << tmp.path();
    auto images = second.Include(dir);
    ASSERT_EQ(images.size(), originals.size());
    std::vector<std::uint64_t> compressed;
    for (const auto& [path, info] : images) {
      SCOPED_TRACE(path);
      EXPECT_EQ(info.original_size(), static_cast<std::int64_t>(originals[path].size()));
      if (info.compressed_size() > 0) {
        compressed.push_back(info.id());
        EXPECT_EQ(ReadFileOrDie(path + suffix).size(),
                  static_cast<std::size_t>(info.compressed_size()));
      } else {
        EXPECT_EQ(ReadFileOrDie(path), originals[path]);
      }
    }
    // Every SUCCESS event before the kill is a compression that stays undoable.
    EXPECT_GE(compressed.size(), static_cast<std::size_t>(c.kill_after / 2));
    std::cout << "killed after event " << c.kill_after << " (format '" << c.format
              << "'): " << compressed.size() << " compressed\n";
    GrpcWebBody restored = second.Restore(compressed);
    EXPECT_EQ(restored.Status(), 0) << restored.Message();
    for (const auto& [path, original] : originals) EXPECT_EQ(ReadFileOrDie(path), original) << path;
    EXPECT_TRUE(only_allowed_names());
    if (suffix.empty()) {
      EXPECT_EQ(NamesIn(dir), names);
    }
  }
}

// A small tmpfs mounted on a folder for one test and unmounted at its end.
// Mounting needs root in a container that allows it; Mounted() says whether it
// worked and Why() why not.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const std::string& size) : dir_(dir) {
    stdfs::create_directories(dir);
    const std::string options = "size=" + size + ",mode=0755";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_ && ::umount(dir_.c_str()) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }

  // Writes a filler file until the disk refuses more.
  void Fill() {
    std::ofstream out(Filler(), std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
  }
  void Free() { stdfs::remove(Filler()); }
  static constexpr const char* kFillerName = "filler.bin";

 private:
  std::string Filler() const { return dir_ + "/" + kFillerName; }

  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

// A real full disk under the image folder or the cache folder: a compression in
// place fails with a clear error and leaves nothing behind; a restore into a full
// folder says so, keeps the backup, and works once there is room.
TEST(OriginalsTest, RealFullDisksFailClearlyAndLoseNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  struct Case {
    const char* name;
    const char* full;  // "imgs" or "cache"
    bool at_restore;   // fill after a successful compression, then restore
  };
  const Case cases[] = {
      {"image folder full at compression", "imgs", false},
      {"cache full at compression", "cache", false},
      {"image folder full at restore", "imgs", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string cache = tmp.Join("cache"), dir = tmp.Join("imgs");
    SmallDisk disk(tmp.Join(c.full), "2m");
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Why();
    const std::string original = PhotoJpeg(3);
    const std::string path = tmp.WriteFile("imgs/a.jpg", original);
    std::set<std::string> names{"a.jpg"};
    if (std::string_view(c.full) == "imgs") names.insert(SmallDisk::kFillerName);

    Core core(cache);
    auto images = core.Include(dir);
    ASSERT_EQ(images.size(), 1u);
    const std::uint64_t id = images.begin()->second.id();
    if (!c.at_restore) {
      disk.Fill();
      auto ends = core.CompressAndWait({id});
      EXPECT_EQ(ends[id].status(), CompressProgressResponse::FAILED);
      const std::string& error = ends[id].error();
      EXPECT_NE(error.find(path), std::string::npos) << error;
      EXPECT_TRUE(error.find("no space left on device") != std::string::npos ||
                  error.find("full") != std::string::npos)
          << error;
      EXPECT_EQ(ReadFileOrDie(path), original);
      EXPECT_EQ(NamesIn(dir), names);
      EXPECT_EQ(NamesIn(cache + "/backup"), std::set<std::string>{});
      EXPECT_EQ(NamesIn(cache + "/work"), std::set<std::string>{});
      continue;
    }
    auto ends = core.CompressAndWait({id});
    ASSERT_EQ(ends[id].status(), CompressProgressResponse::SUCCESS) << ends[id].error();
    const std::string compressed = ReadFileOrDie(path);
    const std::string backup = OnlyFileIn(cache + "/backup");
    disk.Fill();
    GrpcWebBody refused = core.Restore({id});
    EXPECT_NE(refused.Status(), 0);
    EXPECT_NE(refused.Message().find(path), std::string::npos) << refused.Message();
    EXPECT_NE(refused.Message().find("no space left on device"), std::string::npos)
        << refused.Message();
    EXPECT_EQ(ReadFileOrDie(path), compressed);
    EXPECT_EQ(ReadFileOrDie(backup), original);
    EXPECT_EQ(NamesIn(dir), names);
    disk.Free();
    GrpcWebBody restored = core.Restore({id});
    EXPECT_EQ(restored.Status(), 0) << restored.Message();
    EXPECT_EQ(ReadFileOrDie(path), original);
    EXPECT_EQ(NamesIn(cache + "/backup"), std::set<std::string>{});
  }
}

// Run as an unprivileged user (root ignores permissions), core cannot write into
// a folder of root's: the compression in place fails with an error that says
// so, and the original and the folder stay as they were. A folder of its own
// made read-only after a compression: Restore says that it could not put the
// original back, keeps the backup, and works once the folder is writable again.
TEST(OriginalsTest, FoldersNotWritableByTheServersUserFailClearlyAndLoseNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start core as another user";
  constexpr int kNobody = 65534;
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // nobody may enter, not write
  const std::string cache = tmp.Join("cache");
  const std::string roots = tmp.Join("roots"), own = tmp.Join("own");
  const std::string original = PhotoJpeg(4);
  const std::string in_roots = tmp.WriteFile("roots/a.jpg", original);
  const std::string in_own = tmp.WriteFile("own/b.jpg", original);
  ASSERT_EQ(::chmod(roots.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(in_roots.c_str(), 0644), 0);
  for (const std::string& p : {own, in_own}) {
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  }
  stdfs::create_directories(cache);
  ASSERT_EQ(::chown(cache.c_str(), kNobody, kNobody), 0);

  // This test's requests come from root, which the server admits only when told.
  Core core(cache, {"-allowUid=0"},
            {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
             "--regid=" + std::to_string(kNobody), "--clear-groups", "--"});
  const std::uint64_t a = core.Include(roots)[in_roots].id();
  const std::uint64_t b = core.Include(own)[in_own].id();
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  auto ends = core.CompressAndWait({a, b});
  EXPECT_EQ(ends[a].status(), CompressProgressResponse::FAILED);
  // The error names the image and the folder, not only a temporary file.
  EXPECT_NE(ends[a].error().find("compress " + in_roots + ": the result cannot be written into " +
                                 roots + ": "),
            std::string::npos)
      << ends[a].error();
  EXPECT_NE(ends[a].error().find("permission denied"), std::string::npos) << ends[a].error();
  EXPECT_EQ(ReadFileOrDie(in_roots), original);
  EXPECT_EQ(NamesIn(roots), std::set<std::string>{"a.jpg"});
  EXPECT_EQ(NamesIn(cache + "/work"), std::set<std::string>{});

  ASSERT_EQ(ends[b].status(), CompressProgressResponse::SUCCESS) << ends[b].error();
  const std::string compressed = ReadFileOrDie(in_own);
  const std::string backup = OnlyFileIn(cache + "/backup");
  ASSERT_EQ(::chmod(own.c_str(), 0555), 0);
  GrpcWebBody refused = core.Restore({b});
  EXPECT_NE(refused.Status(), 0);
  EXPECT_NE(refused.Message().find(in_own), std::string::npos) << refused.Message();
  EXPECT_NE(refused.Message().find("permission denied"), std::string::npos) << refused.Message();
  EXPECT_EQ(ReadFileOrDie(in_own), compressed);
  EXPECT_EQ(ReadFileOrDie(backup), original);
  ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
  GrpcWebBody restored = core.Restore({b});
  EXPECT_EQ(restored.Status(), 0) << restored.Message();
  EXPECT_EQ(ReadFileOrDie(in_own), original);
  EXPECT_EQ(NamesIn(own), std::set<std::string>{"b.jpg"});
  EXPECT_EQ(NamesIn(cache + "/backup"), std::set<std::string>{});
}

// The journal's replacement rows of image_path start `days` earlier; returns
// the backup file the newest of them holds.
std::string AgeReplacement(const std::string& cache, const std::string& image_path, int days) {
  sqlite3* db = nullptr;
  std::string backup;
  if (sqlite3_open_v2((cache + "/journal.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* age = nullptr;
    sqlite3_prepare_v2(db,
                       "UPDATE replacements SET started_at = started_at - ?1 WHERE image_path = ?2",
                       -1, &age, nullptr);
    sqlite3_bind_int64(age, 1, std::int64_t{days} * 24 * 3600);
    sqlite3_bind_text(age, 2, image_path.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(age), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(age);
    sqlite3_stmt* find = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT backup_path FROM replacements WHERE image_path = ?1 "
                       "ORDER BY id DESC LIMIT 1",
                       -1, &find, nullptr);
    sqlite3_bind_text(find, 1, image_path.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(find) == SQLITE_ROW) {
      backup = reinterpret_cast<const char*>(sqlite3_column_text(find, 0));
    }
    sqlite3_finalize(find);
  }
  EXPECT_NE(db, nullptr);
  EXPECT_FALSE(backup.empty()) << image_path << ": " << sqlite3_errmsg(db);
  sqlite3_close(db);
  return backup;
}

// -pruneBackupsDays at start deletes an old backup whose original was put back
// by hand, keeps one whose original is still replaced (and it still restores),
// and keeps a young one.
TEST(OriginalsTest, PruneAtStartDeletesOnlyOldBackupsOfOriginalsNoLongerReplaced) {
  struct Image {
    const char* name;
    int age_days;
    bool put_back_by_hand;
    bool backup_kept;
  };
  const Image table[] = {
      {"old_put_back.jpg", 10, true, false},
      {"old_replaced.jpg", 10, false, true},
      {"young_put_back.jpg", 1, true, true},
  };
  TempDir tmp;
  const std::string cache = tmp.Join("cache"), dir = tmp.Join("imgs");
  std::map<std::string, std::string> originals;
  for (std::uint32_t i = 0; i < std::size(table); ++i) {
    originals[dir + "/" + table[i].name] = PhotoJpeg(20 + i);
    tmp.WriteFile(std::string("imgs/") + table[i].name, originals[dir + "/" + table[i].name]);
  }
  {
    Core first(cache);
    auto images = first.Include(dir);
    ASSERT_EQ(images.size(), std::size(table));
    for (const auto& [id, end] : first.CompressAndWait(IdsOf(images))) {
      ASSERT_EQ(end.status(), CompressProgressResponse::SUCCESS) << end.error();
    }
    EXPECT_EQ(first.Stop(SIGTERM), 0);
  }
  std::map<std::string, std::string> backups;
  for (const Image& image : table) {
    const std::string path = dir + "/" + image.name;
    backups[path] = AgeReplacement(cache, path, image.age_days);
    if (image.put_back_by_hand) tmp.WriteFile(std::string("imgs/") + image.name, originals[path]);
  }

  Core second(cache, {"-pruneBackupsDays", "5"});
  ASSERT_TRUE(second.server().process().WaitForOutput("prune: "));
  EXPECT_NE(second.server().process().Stdout().find("prune: 1 backups deleted"), std::string::npos)
      << second.server().process().Stdout();
  for (const Image& image : table) {
    const std::string path = dir + "/" + image.name;
    EXPECT_EQ(stdfs::exists(backups[path]), image.backup_kept) << image.name;
  }
  auto images = second.Include(dir);
  const TaskImageInfo replaced = images[dir + "/old_replaced.jpg"];
  EXPECT_GT(replaced.compressed_size(), 0);
  EXPECT_EQ(second.Restore({replaced.id()}).Status(), 0);
  for (const auto& [path, original] : originals) EXPECT_EQ(ReadFileOrDie(path), original) << path;
}

// An in-place result keeps the original's modification time (unless the
// request says keep_dates false), and Restore never replaces an edit: it is
// refused with FAILED_PRECONDITION until the page asks to restore anyway, which
// keeps the edit beside the original.
TEST(OriginalsTest, InPlaceKeepsDatesAndRestoreNeverDestroysAnEdit) {
  TempDir tmp;
  const std::string cache = tmp.Join("cache");
  const std::string original = PhotoJpeg(7);
  const std::string b = tmp.WriteFile("imgs/b.jpg", original);
  const std::string c = tmp.WriteFile("imgs/c.jpg", original);
  SetModTime(b, kOldTimeNs);
  SetModTime(c, kOldTimeNs);
  Core core(cache);
  auto images = core.Include(tmp.Join("imgs"));
  const std::uint64_t bid = images[b].id(), cid = images[c].id();
  ASSERT_EQ(core.CompressAndWait({bid})[bid].status(), CompressProgressResponse::SUCCESS);
  CompressOptions no_dates;
  no_dates.set_keep_dates(false);
  ASSERT_EQ(core.CompressAndWait({cid}, no_dates)[cid].status(), CompressProgressResponse::SUCCESS);
  EXPECT_EQ(ModTime(b), kOldTimeNs);
  EXPECT_NE(ModTime(c), kOldTimeNs);
  EXPECT_LT(ReadFileOrDie(b).size(), original.size());

  // The user crops b in an editor.
  const std::string edit = PhotoJpeg(8).substr(0, 3379);
  tmp.WriteFile("imgs/b.jpg", edit);
  GrpcWebBody refused = core.Restore({bid});
  EXPECT_EQ(refused.Status(), 9) << refused.Message();  // FAILED_PRECONDITION
  EXPECT_NE(refused.Message().find("was changed since it was compressed"), std::string::npos)
      << refused.Message();
  EXPECT_EQ(ReadFileOrDie(b), edit);

  GrpcWebBody anyway = core.Restore({bid}, /*keep_edited=*/true);
  EXPECT_EQ(anyway.Status(), 0) << anyway.Message();
  EXPECT_EQ(ReadFileOrDie(b), original);
  EXPECT_EQ(ReadFileOrDie(tmp.Join("imgs/b (edited).jpg")), edit);

  // An unchanged result restores at once, its date kept or not.
  EXPECT_EQ(core.Restore({cid}).Status(), 0);
  EXPECT_EQ(ReadFileOrDie(c), original);
  EXPECT_EQ(NamesIn(tmp.Join("imgs")), (std::set<std::string>{"b (edited).jpg", "b.jpg", "c.jpg"}));
}

// A file the user had in the output folder is never replaced, through Compress
// and CompressSync; our own earlier result of the same image is, also after a
// restart.
TEST(OriginalsTest, OutputFolderNeverReplacesAFileTheUserHad) {
  TempDir tmp;
  const std::string cache = tmp.Join("cache");
  const std::string a = tmp.WriteFile("imgs/a.jpg", PhotoJpeg(9));
  const std::string b = tmp.WriteFile("imgs/b.jpg", PhotoJpeg(10));
  const std::string mine = tmp.WriteFile("out/a.jpg", "the user's own a.jpg");
  CompressOptions into_out;
  into_out.set_output_dir(tmp.Join("out"));
  std::string b_result;
  {
    Core core(cache);
    auto images = core.Include(tmp.Join("imgs"));
    const std::uint64_t aid = images[a].id(), bid = images[b].id();
    auto ends = core.CompressAndWait({aid, bid}, into_out);
    EXPECT_EQ(ends[aid].status(), CompressProgressResponse::FAILED);
    EXPECT_NE(ends[aid].error().find(mine + " exists"), std::string::npos) << ends[aid].error();
    EXPECT_EQ(ends[bid].status(), CompressProgressResponse::SUCCESS) << ends[bid].error();
    EXPECT_EQ(ReadFileOrDie(mine), "the user's own a.jpg");
    b_result = ReadFileOrDie(tmp.Join("out/b.jpg"));

    CompressSyncRequest sync;
    sync.set_path(a);
    *sync.mutable_options() = into_out;
    GrpcWebBody refused = core.Call("CompressSync", sync);
    EXPECT_NE(refused.Status(), 0);
    EXPECT_NE(refused.Message().find("exists"), std::string::npos) << refused.Message();
    EXPECT_EQ(ReadFileOrDie(mine), "the user's own a.jpg");
  }
  // A restarted core compresses b into the folder again, over its own result.
  Core core(cache);
  auto images = core.Include(tmp.Join("imgs"));
  const std::uint64_t bid = images[b].id();
  EXPECT_EQ(core.CompressAndWait({bid}, into_out)[bid].status(), CompressProgressResponse::SUCCESS);
  EXPECT_EQ(ReadFileOrDie(tmp.Join("out/b.jpg")), b_result);
  CompressSyncRequest sync;
  sync.set_path(b);
  *sync.mutable_options() = into_out;
  GrpcWebBody again = core.Call("CompressSync", sync);
  EXPECT_EQ(again.Status(), 0) << again.Message();
  EXPECT_EQ(NamesIn(tmp.Join("out")), (std::set<std::string>{"a.jpg", "b.jpg"}));
}

// Run as a normal user, Include says which folders it could not read and which
// names it could not use: in the final message and in WARN lines.
TEST(OriginalsTest, IncludeReportsWhatItCouldNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start core as another user";
  constexpr int kNobody = 65534;
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string ok = tmp.WriteFile("w/ok.jpg", PhotoJpeg(11));
  tmp.WriteFile("w/locked/x.jpg", PhotoJpeg(12));
  tmp.WriteFile("w/bad\xff.jpg", PhotoJpeg(13));
  ASSERT_EQ(::chmod(tmp.Join("w").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp.Join("w/locked").c_str(), 0700), 0);
  for (const char* f : {"w/ok.jpg", "w/bad\xff.jpg"}) {
    ASSERT_EQ(::chmod(tmp.Join(f).c_str(), 0644), 0);
  }
  const std::string cache = tmp.Join("cache");
  stdfs::create_directories(cache);
  ASSERT_EQ(::chown(cache.c_str(), kNobody, kNobody), 0);

  // This test's requests come from root, which the server admits only when told.
  Core core(cache, {"-allowUid=0"},
            {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
             "--regid=" + std::to_string(kNobody), "--clear-groups", "--"});
  IncludeProgressResponse done = core.IncludeDone(tmp.Join("w"));
  ASSERT_EQ(done.images_size(), 1);
  EXPECT_EQ(done.images(0).path(), ok);
  EXPECT_EQ(done.unreadable_folders(), 1u);
  EXPECT_EQ(done.unusable_names(), 1u);
  std::set<std::string> samples(done.skipped_samples().begin(), done.skipped_samples().end());
  EXPECT_EQ(samples, (std::set<std::string>{tmp.Join("w/locked"), tmp.Join("w/bad?.jpg")}));
  EXPECT_TRUE(core.server().process().WaitForOutput(tmp.Join("w/locked")))
      << core.server().process().Stdout();
}

// Runs build/shrink with the real encoders and the given cache; its output goes
// to `log` (for the failure messages). The exit status, -1 when it did not exit.
int RunShrink(const std::string& cache, const std::string& log, std::vector<std::string> args) {
  args.insert(args.begin(),
              {core::testing::BinaryDir() + "/shrink",
               "--tool-dir=" + core::testing::BinaryDir() + "/tools", "--cache-dir=" + cache});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return -1;
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

std::string ReadIfThere(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The page and shrink on one folder and one cache, in turn: what one compressed
// the other never compresses again (the journal is asked before every
// compression, not only at Include), and either one's restore gives back the
// first original byte for byte, shrink's alone, with no server running.
TEST(OriginalsTest, ServerAndShrinkNeverCompressTwiceAndRestoreTheFirstOriginal) {
  TempDir tmp;
  const std::string cache = tmp.Join("cache"), dir = tmp.Join("imgs"), log = tmp.Join("shrink.log");
  std::map<std::string, std::string> originals;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "s" + std::to_string(i) + ".jpg";
    originals[dir + "/" + name] = PhotoJpeg(static_cast<std::uint32_t>(40 + i));
    tmp.WriteFile("imgs/" + name, originals[dir + "/" + name]);
  }
  auto current = [&] {
    std::map<std::string, std::string> now;
    for (const auto& [path, original] : originals) now[path] = ReadFileOrDie(path);
    return now;
  };
  {
    Core core(cache);
    // The page has the folder, not yet compressed; shrink compresses it meanwhile.
    auto images = core.Include(dir);
    ASSERT_EQ(images.size(), originals.size());
    ASSERT_EQ(RunShrink(cache, log, {"--in-place", dir}), 0) << ReadIfThere(log);
    const auto by_shrink = current();
    for (const auto& [path, original] : originals)
      ASSERT_LT(by_shrink.at(path).size(), original.size());

    auto ends = core.CompressAndWait(IdsOf(images));
    for (const auto& [path, info] : images) {
      const CompressProgressResponse& end = ends[info.id()];
      EXPECT_EQ(end.status(), CompressProgressResponse::FAILED);
      EXPECT_EQ(end.error(), "ALREADY_COMPRESSED");
      // The page learns the sizes of shrink's replacement.
      EXPECT_EQ(end.compressed_size(), static_cast<std::int64_t>(by_shrink.at(path).size()));
    }
    EXPECT_EQ(current(), by_shrink);
    GrpcWebBody restored = core.Restore(IdsOf(images));
    EXPECT_EQ(restored.Status(), 0) << restored.Message();
    EXPECT_EQ(current(), originals);

    // Now the page compresses first, and shrink finds every file compressed.
    auto again = core.CompressAndWait(IdsOf(images));
    for (const auto& [id, end] : again) {
      EXPECT_EQ(end.status(), CompressProgressResponse::SUCCESS) << end.error();
    }
    const auto by_core = current();
    ASSERT_EQ(RunShrink(cache, log, {"--in-place", dir}), 0) << ReadIfThere(log);
    EXPECT_EQ(current(), by_core);
    EXPECT_EQ(core.Stop(SIGTERM), 0);
  }
  // No server: shrink's restore alone.
  EXPECT_EQ(RunShrink(cache, log, {"--restore", dir}), 0) << ReadIfThere(log);
  EXPECT_EQ(current(), originals);
  EXPECT_EQ(NamesIn(dir), (std::set<std::string>{"s0.jpg", "s1.jpg", "s2.jpg"}));
  EXPECT_EQ(NamesIn(cache + "/backup"), std::set<std::string>{});
}

// kill -9 of core while it compresses into an output folder: the image folder
// holds exactly the original names and bytes, at every moment (the encoder
// reads a copy in the cache), and the output folder only whole results.
TEST(OriginalsTest, KilledDuringAnOutputFolderBatchTheImageFolderKeepsItsNames) {
  constexpr int kImages = 6;
  for (int kill_after : {0, 1, 3, 6}) {
    SCOPED_TRACE("killed after event " + std::to_string(kill_after));
    TempDir tmp;
    const std::string cache = tmp.Join("cache"), dir = tmp.Join("imgs"), out = tmp.Join("out");
    std::map<std::string, std::string> originals;
    std::set<std::string> names;
    for (int i = 0; i < kImages; ++i) {
      const std::string name = "o" + std::to_string(i) + ".jpg";
      originals[dir + "/" + name] = PhotoJpeg(static_cast<std::uint32_t>(60 + i));
      tmp.WriteFile("imgs/" + name, originals[dir + "/" + name]);
      names.insert(name);
    }
    {
      Core core(cache);
      auto images = core.Include(dir);
      ASSERT_EQ(images.size(), originals.size());
      core.Subscribe();
      CompressOptions options;
      options.set_output_dir(out);
      ASSERT_EQ(core.Compress(IdsOf(images), options).Status(), 0);
      for (int k = 0; k < kill_after; ++k) ASSERT_TRUE(core.NextEvent().has_value());
      core.Stop(SIGKILL);
    }
    EXPECT_EQ(NamesIn(dir), names);
    for (const auto& [path, original] : originals) EXPECT_EQ(ReadFileOrDie(path), original) << path;
    // What the output folder holds is results under the originals' names (a
    // copy into place is atomic) and, until a recovery, temporary files.
    for (const std::string& name : NamesIn(out)) {
      if (name.rfind(".core-tmp-", 0) == 0) continue;
      EXPECT_TRUE(names.contains(name)) << name;
    }
    // The next start recovers: no temporary file stays in the output folder.
    Core next(cache);
    EXPECT_EQ(next.Include(dir).size(), originals.size());
    for (const std::string& name : NamesIn(out)) EXPECT_TRUE(names.contains(name)) << name;
    EXPECT_EQ(NamesIn(cache + "/work"), std::set<std::string>{});
  }
}

// Runs args (a program and its arguments) with its standard output on a pipe,
// kills it with SIGKILL once it has printed `lines` lines (or closed its output
// first), reaps it, and returns the number of lines read; -1 when it could not start.
int KillAfterLines(std::vector<std::string> args, int lines) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_addclose(&files, out[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  ::close(out[1]);
  int read_lines = 0;
  char ch;
  while (spawned == 0 && read_lines < lines && ::read(out[0], &ch, 1) == 1)
    read_lines += ch == '\n';
  if (spawned == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(out[0]);
  return spawned == 0 ? read_lines : -1;
}

// kill -9 of `shrink --in-place` over 20 real files, at moments chosen by its
// own results (after the k-th file is reported, while the next ones run); then
// `shrink --restore` alone, with no server: every original comes back byte for
// byte and the folder holds only the originals' names (no result, no temporary).
TEST(OriginalsTest, KilledShrinkIsUndoneByShrinkRestoreAlone) {
  constexpr int kImages = 20;
  struct Case {
    int kill_after;
    const char* webp;  // "" or "--webp"
  };
  const Case cases[] = {{0, ""}, {1, "--webp"}, {4, ""}, {9, "--webp"}, {15, ""}, {19, "--webp"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("killed after result " + std::to_string(c.kill_after) + " " + c.webp);
    TempDir tmp;
    const std::string cache = tmp.Join("cache"), dir = tmp.Join("imgs"), log = tmp.Join("log");
    std::map<std::string, std::string> originals;
    std::set<std::string> names;
    for (int i = 0; i < kImages; ++i) {
      const std::string name = "k" + std::to_string(i) + ".jpg";
      originals[dir + "/" + name] = PhotoJpeg(static_cast<std::uint32_t>(80 + i));
      tmp.WriteFile("imgs/" + name, originals[dir + "/" + name]);
      names.insert(name);
    }
    std::vector<std::string> args = {core::testing::BinaryDir() + "/shrink",
                                     "--tool-dir=" + core::testing::BinaryDir() + "/tools",
                                     "--cache-dir=" + cache,
                                     "--in-place",
                                     "--json",
                                     "-j2"};
    if (*c.webp) args.push_back(c.webp);
    args.push_back(dir);
    // One JSON line per file as it ends.
    ASSERT_EQ(KillAfterLines(args, c.kill_after), c.kill_after);

    EXPECT_EQ(RunShrink(cache, log, {"--restore", dir}), 0) << ReadIfThere(log);
    for (const auto& [path, original] : originals) {
      EXPECT_EQ(ReadFileOrDie(path), original) << path;
    }
    EXPECT_EQ(NamesIn(dir), names);
    EXPECT_EQ(NamesIn(cache + "/work"), std::set<std::string>{});
  }
}

// The page's Compress and `shrink --in-place` on one folder and cache at the
// same time: each file is replaced by one of them only (the other finds it
// claimed or compressed), so `shrink --restore` alone gives back every first
// original byte for byte.
TEST(OriginalsTest, ServerAndShrinkAtOnceReplaceEachFileOnce) {
  constexpr int kImages = 24;
  TempDir tmp;
  const std::string cache = tmp.Join("cache"), dir = tmp.Join("imgs"), log = tmp.Join("log");
  std::map<std::string, std::string> originals;
  std::set<std::string> names;
  for (int i = 0; i < kImages; ++i) {
    const std::string name = "c" + std::to_string(i) + ".jpg";
    originals[dir + "/" + name] = PhotoJpeg(static_cast<std::uint32_t>(120 + i));
    tmp.WriteFile("imgs/" + name, originals[dir + "/" + name]);
    names.insert(name);
  }
  int by_core = 0;
  {
    Core core(cache);
    auto images = core.Include(dir);
    ASSERT_EQ(images.size(), originals.size());
    core.Subscribe();
    ASSERT_EQ(core.Compress(IdsOf(images)).Status(), 0);
    // shrink runs while the server works through the same files.
    const int status = RunShrink(cache, log, {"--in-place", dir});
    EXPECT_TRUE(status == 0 || status == 1) << status << ReadIfThere(log);
    int ended = 0;
    while (ended < kImages) {
      auto e = core.NextEvent();
      ASSERT_TRUE(e.has_value()) << "the progress stream ended";
      if (e->status() == CompressProgressResponse::START) continue;
      ++ended;
      if (e->status() == CompressProgressResponse::SUCCESS) {
        ++by_core;
      } else {
        EXPECT_TRUE(e->error() == "ALREADY_COMPRESSED" ||
                    e->error().find("being compressed by another process") != std::string::npos)
            << e->error() << "\nshrink's log:\n"
            << ReadIfThere(log);
      }
    }
    EXPECT_EQ(core.Stop(SIGTERM), 0);
  }
  std::cout << by_core << " of " << kImages << " compressed by the server, the rest by shrink\n";
  for (const auto& [path, original] : originals) {
    EXPECT_LT(ReadFileOrDie(path).size(), original.size()) << path;
  }
  EXPECT_EQ(RunShrink(cache, log, {"--restore", dir}), 0) << ReadIfThere(log);
  for (const auto& [path, original] : originals) EXPECT_EQ(ReadFileOrDie(path), original) << path;
  EXPECT_EQ(NamesIn(dir), names);
  EXPECT_EQ(NamesIn(cache + "/backup"), std::set<std::string>{});
}

// A crash of one process kind undone by the other: kill -9 of core in an
// in-place batch, then `shrink --restore` alone; kill -9 of `shrink --in-place`,
// then core (its recovery, Include, Restore). Every original comes back byte for
// byte, and the folder holds only the originals' names.
TEST(OriginalsTest, CrashOfOneProcessKindIsUndoneByTheOther) {
  constexpr int kImages = 8;
  for (int kill_after : {1, 3, 6}) {
    for (bool core_killed : {true, false}) {
      SCOPED_TRACE(std::string(core_killed ? "core" : "shrink") + " killed after " +
                   std::to_string(kill_after));
      TempDir tmp;
      const std::string cache = tmp.Join("cache"), dir = tmp.Join("imgs"), log = tmp.Join("log");
      std::map<std::string, std::string> originals;
      std::set<std::string> names;
      for (int i = 0; i < kImages; ++i) {
        const std::string name = "x" + std::to_string(i) + ".jpg";
        originals[dir + "/" + name] = PhotoJpeg(static_cast<std::uint32_t>(150 + i));
        tmp.WriteFile("imgs/" + name, originals[dir + "/" + name]);
        names.insert(name);
      }
      CompressOptions webp;
      webp.set_format("webp_lossy");
      if (core_killed) {
        Core core(cache);
        auto images = core.Include(dir);
        core.Subscribe();
        ASSERT_EQ(core.Compress(IdsOf(images), kill_after % 2 ? webp : CompressOptions()).Status(),
                  0);
        for (int k = 0; k < kill_after; ++k) ASSERT_TRUE(core.NextEvent().has_value());
        core.Stop(SIGKILL);
        EXPECT_EQ(RunShrink(cache, log, {"--restore", dir}), 0) << ReadIfThere(log);
      } else {
        std::vector<std::string> args = {core::testing::BinaryDir() + "/shrink",
                                         "--tool-dir=" + core::testing::BinaryDir() + "/tools",
                                         "--cache-dir=" + cache,
                                         "--in-place",
                                         "--json",
                                         dir};
        if (kill_after % 2) args.insert(args.end() - 1, "--webp");
        ASSERT_GE(KillAfterLines(args, kill_after), 0);

        Core core(cache);
        auto images = core.Include(dir);
        std::vector<std::uint64_t> compressed;
        for (const auto& [path, info] : images) {
          if (info.compressed_size() > 0) compressed.push_back(info.id());
        }
        EXPECT_GE(compressed.size(), static_cast<std::size_t>(kill_after));
        GrpcWebBody restored = core.Restore(compressed);
        EXPECT_EQ(restored.Status(), 0) << restored.Message();
      }
      for (const auto& [path, original] : originals) {
        EXPECT_EQ(ReadFileOrDie(path), original) << path;
      }
      EXPECT_EQ(NamesIn(dir), names);
    }
  }
}

}  // namespace
}  // namespace core::entry
