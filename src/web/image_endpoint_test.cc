// The image endpoint and the static-file responses behind it, through the router,
// on a task manager with a fake pipeline and real files in a temporary directory.
#include "web/image_endpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "testing/log_capture.h"
#include "testing/task/task_test_env.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/web/fake_response_writer.h"
#include "web/assets.h"
#include "web/file_response.h"

namespace core::web {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh manager with one worker over a temporary directory, a fake compressor and
// detector, and a thumbnail maker that a flag turns into a failure.
class ImageEndpointTest : public ::testing::Test {
 protected:
  ImageEndpointTest() : pipe_(RealFileSystem()) {
    env_.cache_dir = tmp_.Join("cache");
    env_.compress = pipe_.AsCompressor();
    env_.detect = task::testing::FakeDetector(RealFileSystem());
    // The fake thumbnail is PNG-signed bytes naming its source, so a test can tell which file it
    // came from.
    env_.thumbnail = [this](const std::string& path) -> Result<std::string> {
      if (thumbnail_fails_) return {"", Error::New("image: unknown format")};
      return {"\x89PNG\r\n\x1A\nthumb of " + path, {}};
    };
    manager_ = std::make_unique<task::taskManager>(env_, task::taskManager::Config{.parallel = 1});
    router_.Add(http::verb::get, "/image/:id/:type",
                [this](RequestContext& ctx) { ServeImage(ctx, *manager_); });
  }

  std::unique_ptr<FakeResponseWriter> Get(
      std::string target, std::vector<std::pair<http::field, std::string>> headers = {}) {
    Request req{http::verb::get, target, 11};
    for (auto& [f, v] : headers) req.set(f, v);
    auto writer = std::make_unique<FakeResponseWriter>();
    // Sent with body_complete true and a loopback client address.
    router_.Serve({req, true, "127.0.0.1"}, *writer);
    return writer;
  }

  std::uint64_t Include(const std::string& name, const std::string& bytes) {
    tmp_.WriteFile(name, bytes);
    auto added = manager_->Include(nullptr, {tmp_.Join(name)});
    EXPECT_EQ(added.size(), 1u);
    // Gives 0 when nothing was added; the EXPECT above has already reported that.
    return added.empty() ? 0 : added[0]->ID;
  }

  void CompressAndWait(std::uint64_t id, std::shared_ptr<const task::CompressOptions> options) {
    manager_->Compress({id}, std::move(options));
    // Polls until the manager marks the image compressed, so the compressed route is read only
    // after the work has finished.
    ASSERT_TRUE(core::testing::WaitUntil([&] { return manager_->GetImage(id)->IsCompressed(); }));
  }

  std::string Log() { return log_.Text(); }

  // Members are destroyed in reverse order, so the log capture outlives the manager's threads.
  core::testing::CapturedLog log_;  // first: outlives the manager's threads
  core::testing::TempDir tmp_;
  task::testing::FakePipeline pipe_;
  task::TaskEnv env_;
  std::unique_ptr<task::taskManager> manager_;
  HttpRouter router_;
  bool thumbnail_fails_ = false;
};

// Each case checks the 404, the empty body, the reason in the log and whether the "image: " line
// was written.
TEST_F(ImageEndpointTest, BadIdsTypesAndMissingResultsAre404WithTheReasonLogged) {
  const std::uint64_t id = Include("a.png", task::testing::PngBytes(64));
  const std::string sid = std::to_string(id);
  struct Case {
    std::string target;
    std::string error;
    bool logs_image_line;
  } cases[] = {
      {"/image/abc/original", "image not found", false},
      {"/image/18446744073709551616/original", "image not found", false},  // 2^64
      {"/image/-1/original", "image not found", false},
      {"/image/999/foo", "image not found", true},
      {"/image/" + sid + "/Original", "unknown image type", true},
      {"/image/" + sid + "/compressed", "image not compressed", true},
  };
  // "/image/999/foo" has a valid id, so the image line is logged, but the lookup fails before the
  // type is checked; "Original" shows that types are case-sensitive.
  for (const auto& c : cases) {
    log_.Clear();
    auto w = Get(c.target);
    EXPECT_EQ(w->StatusCode(), 404) << c.target;
    EXPECT_EQ(w->body(), "") << c.target;
    EXPECT_NE(Log().find("Error #01: " + c.error), std::string::npos) << c.target << "\n" << Log();
    // The log is cleared per case, so this sees only the current request.
    EXPECT_EQ(Log().find("image: ") != std::string::npos, c.logs_image_line) << c.target;
  }
}

// "000" plus the id parses to the same id, and the log line shows it without the zeros.
TEST_F(ImageEndpointTest, OriginalWithLeadingZerosAndRanges) {
  const std::string bytes = task::testing::PngBytes(1000);
  const std::uint64_t id = Include("pic.png", bytes);
  auto whole = Get("/image/000" + std::to_string(id) + "/original");
  EXPECT_EQ(whole->StatusCode(), 200);
  EXPECT_EQ(whole->body(), bytes);
  EXPECT_EQ(whole->header()[http::field::content_type], "image/png");
  EXPECT_EQ(whole->header()[http::field::content_length], "1000");
  EXPECT_NE(Log().find("image: original " + std::to_string(id)), std::string::npos);

  const std::string url = "/image/" + std::to_string(id) + "/original";
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"bytes=10-19", 206, bytes.substr(10, 10), "bytes 10-19/1000"},
      {"bytes=990-", 206, bytes.substr(990), "bytes 990-999/1000"},
      {"bytes=-5", 206, bytes.substr(995), "bytes 995-999/1000"},
      {"bytes=0-1,5-6", 206, bytes.substr(0, 2), "bytes 0-1/1000"},  // first range only
      {"bytes=5000-", 416, "", "bytes */1000"},
      {"items=1-2", 200, bytes, ""},  // not a byte range: ignored
  };
  // Each case is a new GET with one Range header; the header's Content-Range is compared as a
  // string, empty when absent.
  for (const auto& c : cases) {
    auto w = Get(url, {{http::field::range, c.range}});
    EXPECT_EQ(w->StatusCode(), c.status) << c.range;
    EXPECT_EQ(w->body(), c.body) << c.range;
    EXPECT_EQ(std::string(w->header()[http::field::content_range]), c.content_range) << c.range;
  }
}

// The Last-Modified from a first plain GET drives the conditional cases below.
TEST_F(ImageEndpointTest, ConditionalRequests) {
  const std::uint64_t id = Include("c.jpg", task::testing::JpegBytes(100));
  const std::string url = "/image/" + std::to_string(id) + "/original";
  auto first = Get(url);
  const std::string last_modified(first->header()[http::field::last_modified]);
  ASSERT_FALSE(last_modified.empty());
  EXPECT_EQ(first->header()[http::field::content_type], "image/jpeg");

  // The same date gives 304 and the epoch gives 200; If-Unmodified-Since at the epoch gives 412,
  // and at the file's own date 200.
  EXPECT_EQ(Get(url, {{http::field::if_modified_since, last_modified}})->StatusCode(), 304);
  EXPECT_EQ(Get(url, {{http::field::if_modified_since, HttpDate(0)}})->StatusCode(), 200);
  EXPECT_EQ(Get(url, {{http::field::if_unmodified_since, HttpDate(0)}})->StatusCode(), 412);
  EXPECT_EQ(Get(url, {{http::field::if_unmodified_since, last_modified}})->StatusCode(), 200);
}

// The image stays in the manager after its file is unlinked, so the failure comes from the file
// response, not from the endpoint.
TEST_F(ImageEndpointTest, DeletedOriginalIsAPlain404) {
  const std::uint64_t id = Include("gone.png", task::testing::PngBytes(10));
  ASSERT_EQ(::unlink(tmp_.Join("gone.png").c_str()), 0);
  auto w = Get("/image/" + std::to_string(id) + "/original");
  EXPECT_EQ(w->StatusCode(), 404);
  // The plain-text body here differs from the empty body of the endpoint's own 404s.
  EXPECT_EQ(w->body(), "404 page not found\n");
  EXPECT_EQ(w->header()[http::field::content_type], "text/plain; charset=utf-8");
}

TEST_F(ImageEndpointTest, WebpNextToTheOriginalAndTheBackupSniffedAsPng) {
  const std::string original = "\x89PNG\r\n\x1A\n" + std::string(392, 'p');
  const std::uint64_t id = Include("a.png", original);
  // The length argument keeps the embedded zero bytes in the fake encoder's output.
  pipe_.encode = [](const std::string&) { return std::string("RIFF\x10\0\0\0WEBPVP8 small", 20); };
  CompressAndWait(id, task::testing::Options("", "webp_lossy"));

  auto compressed = Get("/image/" + std::to_string(id) + "/compressed");
  EXPECT_EQ(compressed->StatusCode(), 200);
  EXPECT_EQ(compressed->header()[http::field::content_type], "image/webp");
  // With no output folder the result sits beside the original, named with ".webp" added.
  EXPECT_EQ(manager_->GetImage(id)->OutputPath(), tmp_.Join("a.png.webp"));

  auto orig = Get("/image/" + std::to_string(id) + "/original");
  EXPECT_EQ(orig->StatusCode(), 200);
  EXPECT_EQ(orig->body(), original);
  // After compression the original route still answers with the original's bytes and a PNG type.
  EXPECT_EQ(orig->header()[http::field::content_type],
            "image/png");  // from the bytes: no extension

  // After restoring, the record has no compression result, so the compressed route is 404 again.
  manager_->Restore({id});
  EXPECT_EQ(Get("/image/" + std::to_string(id) + "/compressed")->StatusCode(), 404);
}

TEST_F(ImageEndpointTest, ThumbnailOrThePlaceholder) {
  const std::uint64_t id = Include("t.png", task::testing::PngBytes(50));
  auto ok = Get("/image/" + std::to_string(id) + "/thumbnail");
  EXPECT_EQ(ok->StatusCode(), 200);
  EXPECT_EQ(ok->body().rfind("\x89PNG\r\n\x1A\nthumb of ", 0), 0u);
  EXPECT_EQ(ok->header()[http::field::content_type], "image/png");

  // Only thumbnails made after this fail; a new image is included so that its thumbnail has not
  // been made yet.
  thumbnail_fails_ = true;
  const std::uint64_t bad = Include("u.png", task::testing::PngBytes(50));
  auto w = Get("/image/" + std::to_string(bad) + "/thumbnail");
  EXPECT_EQ(w->StatusCode(), 200);
  EXPECT_EQ(w->header()[http::field::content_type], "image/png");
  auto [placeholder, err] = FSByte("/no-thumbnail.png");
  ASSERT_FALSE(err);
  EXPECT_EQ(w->body(), placeholder);
  // The warning gives the original's path, then the error text.
  EXPECT_NE(Log().find("thumbnail " + tmp_.Join("u.png") + " image: unknown format"),
            std::string::npos)
      << Log();
}

TEST(AssetsTest, PlaceholderIsA205SquarePngAndNamesAreCleaned) {
  auto [png, err] = FSByte("/no-thumbnail.png");
  ASSERT_FALSE(err);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1A\n");
  // Reads four bytes at an offset as a big-endian 32-bit number.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) |
           (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) |
           std::uint32_t(std::uint8_t(png[at + 3]));
  };
  // The PNG signature (8 bytes), the IHDR length (4) and the chunk type (4) put the width at 16
  // and the height at 20.
  EXPECT_EQ(be32(16), 205u);  // IHDR width
  EXPECT_EQ(be32(20), 205u);  // IHDR height
  // Byte 24 holds the bit depth and byte 25 the colour type; 3 means palette.
  EXPECT_EQ(png[25], 3);      // palette colour

  // Empty segments and ".." are resolved before lookup, so this path names the same asset.
  auto [same, err2] = FSByte("//x/../no-thumbnail.png");
  EXPECT_FALSE(err2);
  EXPECT_EQ(same, png);
  EXPECT_TRUE(FSByte("/missing.png").err);
}

// A known extension decides first, in any letter case; a name without one falls back to the first
// bytes, and unknown bytes give application/octet-stream.
TEST(ContentTypeTest, ExtensionThenSignature) {
  struct Case {
    std::string path, head, want;
  } cases[] = {
      {"a.JPG", "", "image/jpeg"},
      {"a.jpeg", "", "image/jpeg"},
      {"a.webp", "", "image/webp"},
      {"/cache/backup/L3RtcC9hLnBuZw", "\x89PNG\r\n\x1A\nxxxx", "image/png"},
      {"/cache/backup/x", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"/cache/backup/x", "GIF89a", "image/gif"},
      {"/cache/backup/x", std::string("RIFF\0\0\0\0WEBP", 12), "image/webp"},
      {"/cache/backup/x", "BM....", "application/octet-stream"},
  };
  // The path is repeated in the failure message because several cases share one.
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.path, c.head), c.want) << c.path;
}

}  // namespace
}  // namespace core::web
