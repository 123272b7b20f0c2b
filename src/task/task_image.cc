#include "task/task_image.h"

#include "base/filepath.h"
#include "base/global.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "task/cache_name.h"
#include "task/compress_options.h"
#include "task/errors.h"

namespace core::task {

std::mutex thumbnailLock;

namespace {

// Backups, and originals put back where no file was, get the original's own
// permission bits; an existing file keeps its bits.
constexpr CopyOptions kOriginalCopy = {.keep_source_mode = true, .verify = true};
constexpr std::uint32_t kThumbnailFileMode = 0666;
constexpr std::uint32_t kCacheDirMode = 0777;

bool IsWebpFormat(const std::string& format) {
  return format == "webp_lossy" || format == "webp_lossless";
}

}  // namespace

// ---------------------------------------------------------------------------
// OutputClaims, TaskEnv

bool OutputClaims::Claim(const std::string& path, std::uint64_t owner) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = owners_.try_emplace(path, owner);
  return inserted || it->second == owner;
}

void OutputClaims::Release(const std::string& path, std::uint64_t owner) {
  std::lock_guard lock(mu_);
  auto it = owners_.find(path);
  if (it != owners_.end() && it->second == owner) owners_.erase(it);
}

std::uint64_t OutputClaims::Owner(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = owners_.find(path);
  return it == owners_.end() ? 0 : it->second;
}

std::string TaskEnv::CacheDir() const { return cache_dir ? *cache_dir : global::CacheDir; }

// ---------------------------------------------------------------------------
// Fields and path rules

TaskImage::TaskImage(const TaskEnv& env, std::uint64_t id, std::string_view path,
                     std::int64_t originalSize)
    : ID(id), Path(filepath::Clean(path)), OriginalSize(originalSize), env_(env) {}

TaskImage::State TaskImage::Snapshot() const {
  std::lock_guard lock(stateMu_);
  return state_;
}

bool TaskImage::IsCompressed() const {
  std::lock_guard lock(stateMu_);
  return state_.compressed;
}

std::int64_t TaskImage::CompressedSize() const {
  std::lock_guard lock(stateMu_);
  return state_.compressedSize;
}

std::string TaskImage::BackupPath() const {
  std::lock_guard lock(stateMu_);
  return state_.backupPath;
}

std::string TaskImage::ThumbnailPath() const {
  std::lock_guard lock(stateMu_);
  return state_.thumbnailPath;
}

std::shared_ptr<const CompressOptions> TaskImage::Option() const {
  std::lock_guard lock(stateMu_);
  return state_.option;
}

void TaskImage::SetOption(std::shared_ptr<const CompressOptions> option) {
  Update([&](State& s) { s.requested = std::move(option); });
}

bool TaskImage::isReplacing(const State& s) const {
  if (!s.option || s.option->output_dir.empty()) return true;
  return filepath::Clean(s.option->output_dir) == filepath::Dir(Path);
}

std::string TaskImage::OutputPath(const State& s) const {
  std::string out = Path;
  if (s.option && !s.option->output_dir.empty()) {
    out = filepath::Join(s.option->output_dir, filepath::Base(Path));
  }
  if (s.option && IsWebpFormat(s.option->format)) out += ".webp";
  return out;
}

bool TaskImage::isReplacingWithDifferentFormat(const State& s) const {
  return isReplacing(s) && OutputPath(s) != Path;
}

std::string TaskImage::OriginalImagePath(const State& s) const {
  if (s.compressed && isReplacing(s) && !s.backupPath.empty()) return s.backupPath;
  return Path;
}

bool TaskImage::isReplacing() const { return isReplacing(Snapshot()); }
std::string TaskImage::OutputPath() const { return OutputPath(Snapshot()); }
bool TaskImage::isReplacingWithDifferentFormat() const { return isReplacingWithDifferentFormat(Snapshot()); }
std::string TaskImage::OriginalImagePath() const { return OriginalImagePath(Snapshot()); }

std::string TaskImage::CompressedImagePath() const {
  State s = Snapshot();
  return s.compressed ? OutputPath(s) : std::string();
}

std::string TaskImage::Dump() const {
  State s = Snapshot();
  return Sprintf("{ID:%v Path:%s OriginalSize:%v CompressedSize:%v IsCompressed:%v backupPath:%s thumbnailPath:%s}",
                 ID, Path, OriginalSize, s.compressedSize, s.compressed, s.backupPath, s.thumbnailPath);
}

// ---------------------------------------------------------------------------
// Thumbnail

Result<std::string> TaskImage::ThumbnailImagePath() {
  if (std::string p = ThumbnailPath(); !p.empty()) return {p, {}};
  std::lock_guard tlock(thumbnailLock);
  std::lock_guard lock(mu_);
  Error err = initThumbnailPath();
  return {state_.thumbnailPath, err};
}

Error TaskImage::initThumbnailPath() {
  if (!env_.thumbnail) return Error::New("no thumbnail maker");
  auto [png, err] = env_.thumbnail(OriginalImagePath(state_));
  if (err) return err;
  std::string dir = filepath::Join(env_.CacheDir(), "thumbnail");
  if (Error e = MkdirAll(*env_.fs, dir, kCacheDirMode)) return e;
  std::string file = filepath::Join(dir, CacheFileName(Path));
  if (Error e = WriteFileAtomic(*env_.fs, file, png, kThumbnailFileMode)) return e;
  Update([&](State& s) { s.thumbnailPath = file; });
  return {};
}

// ---------------------------------------------------------------------------
// Backup

Error TaskImage::backup() {
  std::string dir = filepath::Join(env_.CacheDir(), "backup");
  if (Error e = MkdirAll(*env_.fs, dir, kCacheDirMode)) return e;
  std::string dest = filepath::Join(dir, CacheFileName(Path));
  Error err = CopyFile(*env_.fs, Path, dest, kOriginalCopy);
  if (err) return err;
  Update([&](State& s) { s.backupPath = dest; });
  return {};
}

Error TaskImage::unbackup() {
  if (state_.backupPath.empty()) return errorNoBackup;
  // On failure the backup stays where it is and stays recorded.
  if (Error e = CopyFile(*env_.fs, state_.backupPath, Path, kOriginalCopy)) {
    return e;
  }
  Error result = env_.fs->Remove(state_.backupPath);
  Update([](State& s) {
    s.backupPath.clear();
    s.originalOnlyInBackup = false;
  });
  if (isReplacingWithDifferentFormat(state_)) env_.fs->Remove(OutputPath(state_)).Ignore();
  return result;
}

void TaskImage::keepOriginalInBackup(const Error& why) {
  log::Warnf("the original of %s could not be put back and is kept as %s: %v", Path,
             state_.backupPath, why);
  Update([](State& s) {
    s.compressed = true;
    s.originalOnlyInBackup = true;
  });
}

Error TaskImage::checkOutputIsNotOriginal(const std::string& out) const {
  auto [orig, oerr] = env_.fs->Stat(Path);
  if (oerr) return oerr;
  auto [dest, derr] = env_.fs->Stat(out);
  if (!derr && SameFile(orig, dest)) {
    return Error::New(Sprintf("output path %s is the image %s itself under another name", out, Path));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Compress and Restore

Error TaskImage::Compress() {
  std::lock_guard lock(mu_);
  if (state_.compressed) return errorAlreadyCompressed;
  Update([](State& s) { s.option = s.requested; });
  const std::shared_ptr<const CompressOptions> option = state_.option;

  auto [format, derr] = env_.detect(OriginalImagePath(state_));
  if (derr) return derr;
  if (format != "jpg" && format != "png" && format != "gif") return errorFormatNotSupported;

  const bool replacing = isReplacing(state_);
  const std::string out = OutputPath(state_);
  if (!replacing) {
    if (Error e = checkOutputIsNotOriginal(out)) return e;
  }
  const bool claimed = out != Path;
  if (claimed && !env_.claims.Claim(out, ID)) {
    return Error::New(Sprintf("output file %s already holds the result of image %v",
                              out, env_.claims.Owner(out)));
  }
  auto release = [&] {
    if (claimed) env_.claims.Release(out, ID);
  };

  if (replacing) {
    if (Error e = backup()) {
      release();
      return e;
    }
  }

  const std::string toFormat = option ? option->format : std::string();
  if (Error err = env_.compress(format, toFormat, Path, out, option.get())) {
    if (replacing) {
      // The pipeline promises the input back unchanged; make sure of it before a
      // later attempt takes a new backup from that file.
      auto [same, cerr] = FilesEqual(*env_.fs, state_.backupPath, Path);
      if (cerr || !same) {
        if (Error e = CopyFile(*env_.fs, state_.backupPath, Path, kOriginalCopy)) {
          keepOriginalInBackup(e);
          return err;
        }
      }
    }
    release();
    return err;
  }
  log::Println("ti.OutputPath()) " + out);

  auto [info, serr] = env_.fs->Stat(out);
  Error result = serr;
  if (!serr) {
    const std::int64_t size = info.size;  // lambdas cannot capture structured bindings in clang 14
    Update([&](State& s) { s.compressedSize = size; });
    if (info.size >= OriginalSize) result = ErrorCompressLarger;
  }
  if (result) {
    // A refused result never stays in another folder: nobody asked for it there.
    if (!replacing) env_.fs->Remove(out).Ignore();
    if (replacing) {
      Error uerr = unbackup();
      if (!state_.backupPath.empty()) {
        // The copy back failed: the result stays in force until a Restore works.
        keepOriginalInBackup(uerr);
        return result;
      }
    }
    release();
    return result;
  }

  Update([](State& s) { s.compressed = true; });
  if (isReplacingWithDifferentFormat(state_)) env_.fs->Remove(Path).Ignore();
  return {};
}

Error TaskImage::Restore() {
  std::lock_guard lock(mu_);
  if (!state_.compressed) return errorNotCompressed;
  const std::string out = OutputPath(state_);
  if (isReplacing(state_)) {
    Error err = unbackup();
    if (!state_.backupPath.empty()) {
      // Not back: keep the record compressed, its backup and its result.
      log::Warnf("restore %s: %v", Path, err);
      return err;
    }
  } else {
    env_.fs->Remove(out).Ignore();
  }
  if (out != Path) env_.claims.Release(out, ID);
  Update([](State& s) {
    s.compressed = false;
    s.compressedSize = 0;
  });
  return {};
}

void TaskImage::Discard() {
  std::lock_guard lock(mu_);
  if (!state_.backupPath.empty()) {
    if (state_.originalOnlyInBackup) {
      log::Warnf("keeping %s, the only copy of the original of %s", state_.backupPath, Path);
    } else {
      env_.fs->Remove(state_.backupPath).Ignore();
    }
  }
  if (!state_.thumbnailPath.empty()) env_.fs->Remove(state_.thumbnailPath).Ignore();
  if (state_.compressed) {
    std::string out = OutputPath(state_);
    if (out != Path) env_.claims.Release(out, ID);
  }
  Update([](State& s) {
    s.backupPath.clear();
    s.thumbnailPath.clear();
  });
}

}  // namespace core::task
