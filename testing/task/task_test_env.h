// Test doubles for the registry: a fake pipeline that is as busy on disk as a
// careless one may be (its input, the registry's work copy, moves to a temporary
// name while the "encoder" runs; the result is copied into place afterwards), a
// content-based format detector and a fake thumbnail maker, all going through a
// given FileSystem.
#ifndef CORE_TESTING_TASK_TASK_TEST_ENV_H_
#define CORE_TESTING_TASK_TASK_TEST_ENV_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/file_system.h"
#include "base/filepath.h"
#include "base/mutex.h"
#include "task/compress_options.h"
#include "task/task_image.h"
#include "testing/base/fault_file_system.h"

namespace core::task::testing {

// Small files of exactly `size` bytes whose first bytes name their format. From
// 20 bytes (JPEG) and 59 bytes (PNG) on they are also whole as the pipeline's
// structure check sees them (segments, a scan and EOI; chunks with their CRCs
// and IEND), the fill bytes inside a comment or text chunk; smaller ones are
// only a signature and fill, and the pipeline refuses them as damaged.
inline std::string JpegBytes(std::size_t size, char fill = 'j') {
  constexpr std::size_t kWhole = 20;  // SOI, an empty COM, SOS header, 2 data bytes, EOI
  if (size < kWhole) {
    std::string s(size, fill);
    s[0] = '\xFF';
    s[1] = '\xD8';
    return s;
  }
  const std::size_t pad = size - kWhole;
  std::string s("\xFF\xD8\xFF\xFE", 4);
  s += static_cast<char>((pad + 2) >> 8);
  s += static_cast<char>((pad + 2) & 0xFF);
  s += std::string(pad, fill);
  return s + std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00\x12\x34\xFF\xD9", 14);
}
inline std::string PngChunkBytes(const char* type, const std::string& data) {
  std::string c(4, '\0');
  for (int i = 0; i < 4; ++i) c[i] = static_cast<char>(data.size() >> (24 - 8 * i));
  c += std::string(type, 4) + data;
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 4; i < c.size(); ++i) {
    crc ^= static_cast<unsigned char>(c[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  for (int i = 0; i < 4; ++i) c += static_cast<char>(crc >> (24 - 8 * i));
  return c;
}
inline std::string PngBytes(std::size_t size, char fill = 'p') {
  constexpr std::size_t kWhole = 59;  // signature, IHDR, a text chunk "c\0", IEND
  if (size < kWhole) {
    std::string s(size, fill);
    s.replace(0, 4, "\x89PNG");
    return s;
  }
  std::string s("\x89PNG\r\n\x1a\n", 8);
  s += PngChunkBytes("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13));
  s += PngChunkBytes("tEXt", std::string("c\0", 2) + std::string(size - kWhole, fill));
  return s + PngChunkBytes("IEND", "");
}
inline std::string BmpBytes(std::size_t size) {
  std::string s(size, 'b');
  s.replace(0, 2, "BM");
  return s;
}

inline std::shared_ptr<const CompressOptions> Options(std::string output_dir,
                                                      std::string format = "") {
  auto o = std::make_shared<CompressOptions>();
  o->output_dir = std::move(output_dir);
  o->format = std::move(format);
  return o;
}

// A pipeline double. encode() turns the input's bytes into the result's bytes
// (default: the first half); fail, when set, makes the route fail with that
// error after the input has been moved away. Counts the encoders running at once.
class FakePipeline {
 public:
  explicit FakePipeline(FileSystem& fs) : fs_(fs) {}

  // unguarded: encode, fail, encode_time and during_encode are set by the test
  // before the first compression and only read after.
  std::function<std::string(const std::string& input)> encode = [](const std::string& in) {
    return in.substr(0, in.size() / 2);
  };
  Error fail;                                // unguarded: as encode
  std::chrono::microseconds encode_time{0};  // unguarded: as encode
  // Runs inside the encoder, after the input has been moved away (a gate or a probe).
  std::function<void(const std::string& input)> during_encode;  // unguarded: as encode

  int calls() const { return calls_.load(); }
  int max_running() const { return max_running_.load(); }

  Error Run(std::string_view format, std::string_view toFormat, const std::string& in,
            const std::string& out, const CompressOptions* /*option*/) {
    ++calls_;
    {
      MutexLock lock(mu_);
      last_format_ = std::string(format) + "/" + std::string(toFormat);
    }
    std::string name = ".fake-" + std::to_string(++serial_) + filepath::Ext(in);
    std::string tmp_in = filepath::Join(filepath::Dir(in), name);
    std::string tmp_out = filepath::Join(filepath::Dir(out), name + ".out");
    if (fs_.Rename(in, tmp_in)) return Error::New("RENAME_FILENAME_FAILED");
    Error err = Encode(tmp_in, tmp_out, toFormat.starts_with("webp_"));
    fs_.Rename(tmp_in, in).Ignore();
    if (!err) err = CopyFile(fs_, tmp_out, out, {.new_file_mode = 0644});
    fs_.Remove(tmp_out).Ignore();
    return err;
  }

  Compressor AsCompressor() {
    return
        [this](std::string_view f, std::string_view t, const std::string& i, const std::string& o,
               const CompressOptions* opt) { return Run(f, t, i, o, opt); };
  }

  std::string last_format() const {
    MutexLock lock(mu_);
    return last_format_;
  }

 private:
  // A conversion to WebP gets a WebP file header over its first 12 bytes (the
  // size stays), so that the registry's check of the result's format passes.
  static std::string AsWebp(std::string bytes) {
    constexpr std::string_view kHeader("RIFF\0\0\0\0WEBP", 12);
    if (bytes.size() >= kHeader.size()) bytes.replace(0, kHeader.size(), kHeader);
    return bytes;
  }

  Error Encode(const std::string& in, const std::string& out, bool webp) {
    int now = ++running_;
    int seen = max_running_.load();
    while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
    }
    if (encode_time.count() > 0) std::this_thread::sleep_for(encode_time);
    if (during_encode) during_encode(in);
    Error err = fail;
    if (!err) {
      auto [bytes, rerr] = ReadFile(fs_, in);
      err = rerr;
      if (!err) {
        auto [f, oerr] = fs_.OpenWrite(out, OpenMode::kCreateOrTruncate, 0644);
        err = oerr;
        if (!err) {
          err = f->Write(webp ? AsWebp(encode(bytes)) : encode(bytes));
          Error cerr = f->Close();
          if (!err) err = cerr;
        }
      }
    }
    --running_;
    return err;
  }

  FileSystem& fs_;
  std::atomic<int> calls_{0};
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
  std::atomic<int> serial_{0};
  mutable Mutex mu_;
  std::string last_format_ GUARDED_BY(mu_);
};

// Detection from the first bytes, read through the seam.
inline FormatDetector FakeDetector(FileSystem& fs) {
  return [&fs](const std::string& path) -> Result<std::string> {
    auto [bytes, err] = ReadFile(fs, path);
    if (err) return {"", err};
    if (bytes.rfind("\xFF\xD8", 0) == 0) return {"jpg", {}};
    if (bytes.rfind("\x89PNG", 0) == 0) return {"png", {}};
    if (bytes.rfind("GIF8", 0) == 0) return {"gif", {}};
    if (bytes.rfind("BM", 0) == 0) return {"bmp", {}};
    return {"", {}};
  };
}

// A thumbnail "PNG" that records which file it was made from.
inline ThumbnailMaker FakeThumbnailer(FileSystem& fs) {
  return [&fs](const std::string& path) -> Result<std::string> {
    auto [bytes, err] = ReadFile(fs, path);
    if (err) return {"", err};
    return {"thumb:" + bytes.substr(0, 8), {}};
  };
}

// The real file system without flushes to the disk. A killed process loses
// nothing that is in the page cache, so kill tests need no flushes, and
// benchmarks use it to tell the registry's own work from the disk's flush
// latency. The flush calls still happen above this layer (and still count as
// fault-injection points).
class NoFlushFileSystem : public FaultInjectingFileSystem {
 public:
  NoFlushFileSystem() : FaultInjectingFileSystem(RealFileSystem()) {}
  Result<std::unique_ptr<WritableFile>> OpenWrite(const std::string& path, OpenMode mode,
                                                  std::uint32_t perm) override {
    auto [f, err] = FaultInjectingFileSystem::OpenWrite(path, mode, perm);
    if (err) return {nullptr, err};
    return {std::make_unique<NoFlushFile>(std::move(f)), {}};
  }
  Error SyncDir(const std::string&) override { return {}; }

 private:
  struct NoFlushFile : WritableFile {
    explicit NoFlushFile(std::unique_ptr<WritableFile> f) : f_(std::move(f)) {}
    Error Write(std::string_view d) override { return f_->Write(d); }
    Error Sync() override { return {}; }
    Error Close() override { return f_->Close(); }
    std::unique_ptr<WritableFile> f_;
  };
};

}  // namespace core::task::testing

#endif  // CORE_TESTING_TASK_TASK_TEST_ENV_H_
