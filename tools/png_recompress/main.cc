// advpng and advdef: recompress PNG files in place, losslessly.
//
//   advpng -z [-0|-1|-2|-3|-4] [-q] FILE...   keeps only the chunks that make the
//                                            picture and may change its colour
//                                            representation (e.g. to a palette)
//   advdef -z [-0|-1|-2|-3|-4] [-q] FILE...   keeps every chunk; only the image
//                                            data is recompressed
//
// A file is replaced (through a temporary file in its own directory and a
// rename) only by a smaller one. Damaged input is reported on standard error,
// the file stays untouched, and the exit status is 1. Standard output gets one
// line per file: size before, size after, ratio, name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/png_recompress/recompress.h"

namespace {

#ifndef PNG_RECOMPRESS_KEEP_ALL
#error "PNG_RECOMPRESS_KEEP_ALL must be 0 (advpng) or 1 (advdef)"
#endif
constexpr bool kKeepAll = PNG_RECOMPRESS_KEEP_ALL;
constexpr const char* kName = kKeepAll ? "advdef" : "advpng";

// The largest file read: well above any PNG that the application hands over
// (its raster limit is 2 GiB, and compressed data is smaller still).
constexpr off_t kMaxFileBytes = off_t{1} << 31;

void Usage() {
  std::fprintf(stderr,
               "usage: %s -z [-0|-1|-2|-3|-4] [-q] FILE...\n"
               "  -z, --recompress  recompress the files in place\n"
               "  -0 ... -4         effort: store, fast, normal, extra (default), insane\n"
               "  -q, --quiet       print nothing on success\n",
               kName);
}

struct FileData {
  std::vector<std::uint8_t> bytes;
  mode_t mode = 0;
};

core::Result<FileData> ReadWhole(const std::string& path) {
  FileData d;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, core::Error::FromErrno(errno, "open", path)};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    return {{}, core::Error::FromErrno(e, "stat", path)};
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return {{}, core::Error::New(path + ": not a regular file")};
  }
  if (st.st_size > kMaxFileBytes) {
    close(fd);
    return {{}, core::Error::New(path + ": file too large")};
  }
  d.mode = st.st_mode & 07777;
  d.bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < d.bytes.size()) {
    const ssize_t n = read(fd, d.bytes.data() + got, d.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close(fd);
      return {{}, core::Error::FromErrno(e, "read", path)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  d.bytes.resize(got);
  close(fd);
  return {std::move(d), {}};
}

// Writes bytes to a new file beside path and renames it over path, so that
// path holds either the old or the whole new content, never a part.
core::Error ReplaceAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes,
                              mode_t mode) {
  std::string tmp = path + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return core::Error::FromErrno(errno, "create temporary file for", path);
  auto fail = [&](int e, const char* op) {
    close(fd);
    unlink(tmp.c_str());
    return core::Error::FromErrno(e, op, tmp);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, "write");
    done += static_cast<std::size_t>(n);
  }
  if (fchmod(fd, mode) != 0) return fail(errno, "chmod");
  if (fsync(fd) != 0) return fail(errno, "sync");
  if (close(fd) != 0) {
    const int e = errno;
    unlink(tmp.c_str());
    return core::Error::FromErrno(e, "close", tmp);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(tmp.c_str());
    return core::Error::FromErrno(e, "rename", tmp);
  }
  return {};
}

int Percent(std::size_t after, std::size_t before) {
  return before == 0 ? 100 : static_cast<int>(after * 100 / before);
}

}  // namespace

int main(int argc, char** argv) {
  bool recompress = false, quiet = false;
  core::pngre::Options options;
  options.chunks =
      kKeepAll ? core::pngre::ChunkPolicy::kKeepAll : core::pngre::ChunkPolicy::kImageOnly;
  options.zopfli = true;
  std::vector<std::string> files;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (options_done || a.empty() || a[0] != '-' || a == "-") {
      files.emplace_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a == "-z" || a == "--recompress") {
      recompress = true;
    } else if (a == "-q" || a == "--quiet") {
      quiet = true;
    } else if (a.size() == 2 && a[1] >= '0' && a[1] <= '4') {
      options.effort = a[1] - '0';
    } else if (a == "--shrink-store") {
      options.effort = 0;
    } else if (a == "--shrink-fast") {
      options.effort = 1;
    } else if (a == "--shrink-normal") {
      options.effort = 2;
    } else if (a == "--shrink-extra") {
      options.effort = 3;
    } else if (a == "--shrink-insane") {
      options.effort = 4;
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "%s: unknown option '%s'\n", kName, argv[i]);
      Usage();
      return 1;
    }
  }
  if (!recompress || files.empty()) {
    Usage();
    return 1;
  }

  int status = 0;
  std::size_t total_before = 0, total_after = 0;
  for (const std::string& path : files) {
    auto [data, read_err] = ReadWhole(path);
    if (read_err) {
      std::fprintf(stderr, "%s: %s\n", kName, read_err.text().c_str());
      status = 1;
      continue;
    }
    auto [outcome, err] = core::pngre::Recompress(data.bytes, options);
    if (err) {
      std::fprintf(stderr, "%s: %s: %s\n", kName, path.c_str(), err.text().c_str());
      status = 1;
      continue;
    }
    const std::size_t before = data.bytes.size();
    std::size_t after = before;
    std::string note;
    if (!outcome.skipped.empty()) {
      note = " (" + outcome.skipped + ")";
    } else if (outcome.png.size() >= before) {
      note = " (not smaller: " + std::to_string(outcome.png.size()) + ")";
    } else if (core::Error e = ReplaceAtomically(path, outcome.png, data.mode); e) {
      std::fprintf(stderr, "%s: %s\n", kName, e.text().c_str());
      status = 1;
      continue;
    } else {
      after = outcome.png.size();
    }
    total_before += before;
    total_after += after;
    if (!quiet) {
      std::printf("%12zu %12zu %3d%% %s%s\n", before, after, Percent(after, before), path.c_str(),
                  note.c_str());
    }
  }
  if (!quiet)
    std::printf("%12zu %12zu %3d%%\n", total_before, total_after,
                Percent(total_after, total_before));
  return status;
}
