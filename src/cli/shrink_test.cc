// The shrink executable end to end, with the real encoders of build/tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/global.h"
#include "task/compress_options.h"
#include "task/pipeline.h"
#include "testing/fake_tools.h"
#include "testing/temp_dir.h"
#include "testing/test_codecs.h"
#include "testing/test_images.h"
#include "testing/wait.h"

// Runs the built shrink executable as a child process on images generated in a temporary folder,
// then checks its exit status, its standard error, the JSON lines it prints, and the files left in
// the input, output and cache folders. Start spawns the child with standard output and error sent
// to files, Finish waits for it and reads them back, and JsonByPath turns standard output into one
// parsed object per reported path. Every test starts from the fixture's four originals, and some
// swap in shell-script encoders through FakeToolDir to hang an encoder or edit an input mid-run.
// The child inherits the test's environment through environ, including the XDG_CACHE_HOME set in
// SetUp.
extern char** environ;

namespace core::cli {
namespace {

namespace fs = std::filesystem;
using core::testing::ReadFileOrDie;
using core::testing::TempDir;

// The freshly built shrink binary, which Start puts in front of the arguments, after any launcher.
std::string Shrink() { return core::testing::BinaryDir() + "/shrink"; }
// The folder of encoder tools; FakeToolDir links its entries, and the engine tests point
// global::BinDir at it so doCompress runs the same binaries.
std::string Tools() { return core::testing::BinaryDir() + "/tools"; }

// A started shrink whose standard output and error go to files.
struct Child {
  // Stays -1 when posix_spawn fails, and Finish then skips waiting, leaving status at -1.
  pid_t pid = -1;
  std::string out_path, err_path;
};

// `launcher` goes before the executable (setpriv, to run as another user).
Child Start(const TempDir& dir, std::vector<std::string> args,
            const std::vector<std::string>& launcher = {}) {
  // Numbers the capture files so several children in one TempDir keep separate files; braced
  // initialisers run left to right, so the pair shares one number, e.g. stdout.3 and stderr.3.
  static int n = 0;
  Child c{.out_path = dir.Join("stdout." + std::to_string(++n)),
          .err_path = dir.Join("stderr." + std::to_string(n))};
  args.insert(args.begin(), Shrink());
  // After both inserts the order is launcher words, shrink, then the arguments, e.g. setpriv ...
  // -- shrink -o X.
  args.insert(args.begin(), launcher.begin(), launcher.end());
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must stay alive and unchanged until
  // posix_spawn returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's descriptors 1 and 2 are opened on the capture files with O_TRUNC, so only this
  // run's output is read back.
  posix_spawn_file_actions_addopen(&fa, 1, c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn does not search PATH, so argv[0] (shrink, or the launcher's first word) must be a
  // full path; on failure pid is set back to -1.
  if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

struct Ran {
  int status = -1;  // exit status; 128 + signal when ended by one
  std::string out, err;
};

// A normal exit gives its exit code, and an end by signal gives 128 plus the signal number; e.g.
// SIGINT (2) gives the 130 that the interrupt test expects.
Ran Finish(const Child& c) {
  Ran r;
  int ws = 0;
  if (c.pid > 0 && ::waitpid(c.pid, &ws, 0) == c.pid) {
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  r.out = ReadFileOrDie(c.out_path);
  r.err = ReadFileOrDie(c.err_path);
  return r;
}

// Runs shrink without a launcher and blocks until it ends.
Ran RunShrink(const TempDir& dir, std::vector<std::string> args) {
  return Finish(Start(dir, args));
}

// A flat JSON object of strings, numbers and null, as --json writes them.
using Json = std::map<std::string, std::string>;

// Accepts one flat object per line, skipping only single spaces between tokens, and returns true
// only if the closing brace is the line's last character. String values are stored unescaped, and
// any other value is stored raw behind a '#', so 1234 becomes "#1234" and null becomes "#null",
// which keeps them apart from the strings "1234" and "null". An empty object fails because a key
// is required.
bool ParseJsonObject(const std::string& line, Json* out) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < line.size() && line[i] == ' ') ++i;
  };
  auto str = [&](std::string* s) {
    if (line[i] != '"') return false;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\') {
        if (++i >= line.size()) return false;
        const char e = line[i];
        if (e == 'u') {
          s->push_back(static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16)));
          // i now rests on the fourth hex digit, and the loop's ++i steps past it.
          i += 4;
        } else {
          s->push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e);
        }
      } else {
        s->push_back(line[i]);
      }
    }
    // Running off the end of the line without a closing quote fails.
    if (i >= line.size()) return false;
    ++i;
    return true;
  };
  skip();
  if (line[i++] != '{') return false;
  while (true) {
    skip();
    std::string key, value;
    if (!str(&key)) return false;
    skip();
    if (line[i++] != ':') return false;
    skip();
    if (line[i] == '"') {
      if (!str(&value)) return false;
    } else {
      // A bare value runs up to the next ',' or '}', so in "n": 12} the value is "#12"; spaces
      // before the delimiter stay in the value.
      const std::size_t end = line.find_first_of(",}", i);
      if (end == std::string::npos) return false;
      value = "#" + line.substr(i, end - i);  // numbers and null, marked
      i = end;
    }
    (*out)[key] = value;
    skip();
    // The object may end only at a '}' that is the line's last character; anything after it fails
    // the whole line.
    if (line[i] == '}') return i + 1 == line.size();
    if (line[i++] != ',') return false;
  }
}

// The JSON lines of stdout by path.
std::map<std::string, Json> JsonByPath(const std::string& out) {
  std::map<std::string, Json> by;
  std::size_t start = 0;
  // Splits on '\n'; a last line without a newline is still parsed because end is npos, and a
  // trailing newline ends the loop because start reaches the size. A repeated path is flagged, and
  // the later object overwrites the earlier one.
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    Json obj;
    EXPECT_TRUE(ParseJsonObject(out.substr(start, end - start), &obj))
        << out.substr(start, end - start);
    EXPECT_EQ(by.count(obj["path"]), 0u) << "reported twice: " << obj["path"];
    by[obj["path"]] = obj;
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return by;
}

// A synthetic photo of w x h pixels with three channels from seed, encoded at quality 95, which
// leaves room for the encoders to shrink it, as the tests assert.
std::string Jpeg(int w, int h, std::uint32_t seed) {
  auto bytes =
      img::testimg::EncodeJpeg(img::testimg::SyntheticPhoto(w, h, 3, seed), {.quality = 95});
  return std::string(bytes.begin(), bytes.end());
}

std::string Png(int w, int h, std::uint32_t seed) {
  // The same kind of photo stored as an 8-bit RGB PNG (colour type 2).
  img::Image photo = img::testimg::SyntheticPhoto(w, h, 3, seed);
  auto bytes = img::testcodec::EncodePng(
      {.width = w, .height = h, .color_type = 2, .bit_depth = 8, .samples = photo.pixels});
  return std::string(bytes.begin(), bytes.end());
}

// Stripes of four colours in an RGB PNG: the PNG route makes it smaller without
// changing a pixel (a palette), so no perceptual bound stands in the way.
std::string StripesPng(int w, int h) {
  std::vector<std::uint8_t> samples;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Column x lies in stripe x/8 and cycles through four values; e.g. x = 20 is stripe 2,
      // giving red 120, green 135 and blue 90.
      const auto v = static_cast<std::uint8_t>((x / 8 % 4) * 60);
      samples.insert(samples.end(), {v, static_cast<std::uint8_t>(255 - v), 90});
    }
  }
  auto bytes = img::testcodec::EncodePng(
      {.width = w, .height = h, .color_type = 2, .bit_depth = 8, .samples = samples});
  return std::string(bytes.begin(), bytes.end());
}

// A noisy gradient in 256 greys: the lossy GIF route makes it smaller.
std::string Gif(int w, int h) {
  img::testcodec::GifFrame frame{.width = w, .height = h};
  std::uint32_t noise = 1;
  for (int i = 0; i < w * h; ++i) {
    // A linear congruential step that wraps in 32 bits; a ramp of 0..199 across each row plus
    // (noise >> 16) % 48 keeps every index within 0..246, inside the 256-entry grey palette.
    noise = noise * 1103515245 + 12345;
    frame.indices.push_back(static_cast<std::uint8_t>((i % w) * 200 / w + (noise >> 16) % 48));
  }
  std::vector<std::array<std::uint8_t, 3>> greys;
  for (int g = 0; g < 256; ++g) {
    const auto v = static_cast<std::uint8_t>(g);
    greys.push_back({v, v, v});
  }
  auto bytes = img::testcodec::EncodeGif(w, h, greys, {frame});
  return std::string(bytes.begin(), bytes.end());
}

// Every regular file below root, relative to it, with its bytes.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> files;
  // A missing root gives an empty map, which lets the tests assert that nothing was written; keys
  // such as "a/sub/2.png" match the keys of originals_.
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      files[fs::relative(e.path(), root).string()] = ReadFileOrDie(e.path().string());
    }
  }
  return files;
}

// A tool directory whose tools `fake` run `body` (a shell script) and the real
// tools for everything else.
std::string FakeToolDir(const TempDir& dir, const std::string& body,
                        const std::set<std::string>& fake = {"cjpeg-mod"}) {
  const std::string tools = dir.Join("tools");
  fs::create_directories(tools);
  // Each real tool becomes either a link to its canonical target or, when its name is in `fake`,
  // an executable /bin/sh script holding `body`; shrink is pointed at the folder with --tool-dir.
  for (const auto& e : fs::directory_iterator(Tools())) {
    const std::string name = e.path().filename().string();
    const std::string path = tools + "/" + name;
    if (fake.count(name) == 0) {
      fs::create_symlink(fs::canonical(e.path()), path);
      continue;
    }
    std::FILE* f = std::fopen(path.c_str(), "w");
    // The script forwards its arguments only if body uses "$@", as the changed-file test does when
    // it execs the real cjpeg-mod.
    std::fputs(("#!/bin/sh\n" + body + "\n").c_str(), f);
    std::fclose(f);
    ::chmod(path.c_str(), 0755);
  }
  return tools;
}

// Gives each test a fresh TempDir with four originals under in/, two JPEGs, a PNG and a GIF spread
// over nested folders, so folder walking and relative output paths are exercised.
class ShrinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default cache folder (its journal records results in output folders)
    // is the test's own.
    ::setenv("XDG_CACHE_HOME", dir_.Join("xdg-cache").c_str(), 1);
    in_ = dir_.Join("in");
    originals_ = {
        {"a/1.jpg", Jpeg(96, 64, 1)},
        {"a/sub/2.png", Png(64, 48, 2)},
        {"a/sub/deep/3.gif", Gif(40, 30)},
        {"b/1.jpg", Jpeg(80, 80, 3)},
    };
    // The keys double as relative paths under in/, so Tree(in_) compares directly with originals_.
    for (const auto& [name, bytes] : originals_) dir_.WriteFile("in/" + name, bytes);
  }

  TempDir dir_;
  std::string in_;
  std::map<std::string, std::string> originals_;
};

// Passes one folder plainly and one with a trailing slash; in both cases the folder's own name is
// kept under out, e.g. in/b/1.jpg goes to out/b/1.jpg.
TEST_F(ShrinkTest, OutputFolderKeepsOriginalsAndReportsEveryFileAsJson) {
  // A BMP under a JPEG name fails; a tiny PNG the encoders cannot beat is kept.
  dir_.WriteFile("in/b/fake.jpg", std::string("BM") + std::string(100, '\0'));
  // A 1 x 1 greyscale PNG (colour type 0) with a single sample.
  auto tiny = img::testcodec::EncodePng({.width = 1, .height = 1, .color_type = 0, .samples = {7}});
  dir_.WriteFile("in/b/tiny.png", std::string(tiny.begin(), tiny.end()));
  const auto inputs = Tree(in_);
  const std::string out = dir_.Join("out");

  Ran r = RunShrink(dir_, {"-o", out, "--json", in_ + "/a", in_ + "/b/"});
  EXPECT_EQ(r.status, 1) << r.err;  // one failure
  EXPECT_EQ(Tree(in_), inputs);     // inputs untouched, nothing left beside them

  auto by = JsonByPath(r.out);
  // Six reports: the four originals, the failed fake JPEG and the kept tiny PNG.
  ASSERT_EQ(by.size(), 6u) << r.out;
  std::map<std::string, std::string> written;
  for (const auto& [name, bytes] : originals_) {
    // Reports are keyed by the input path as given, joined with the relative name.
    const Json& j = by[in_ + "/" + name];
    EXPECT_EQ(j.at("status"), "compressed") << name << ": " << j.at("error");
    EXPECT_EQ(j.at("output"), out + "/" + name);
    EXPECT_EQ(j.at("error"), "#null");
    // ParseJsonObject marks numbers with '#', so sizes are compared as "#" followed by the decimal
    // size.
    EXPECT_EQ(j.at("bytes_before"), "#" + std::to_string(bytes.size()));
    const std::string result = ReadFileOrDie(out + "/" + name);
    EXPECT_EQ(j.at("bytes_after"), "#" + std::to_string(result.size()));
    EXPECT_LT(result.size(), bytes.size());
    written[name] = result;
  }
  EXPECT_EQ(by[in_ + "/b/fake.jpg"].at("status"), "failed");
  EXPECT_EQ(by[in_ + "/b/fake.jpg"].at("error"), "FORMAT_NOT_SUPPORTED");
  EXPECT_EQ(by[in_ + "/b/tiny.png"].at("status"), "not_smaller");
  // Exactly the results: no refused result, no temporary name.
  EXPECT_EQ(Tree(out), written);
  // Each failure is also written to standard error as a "failed PATH: CODE" line.
  EXPECT_NE(r.err.find("failed " + in_ + "/b/fake.jpg: FORMAT_NOT_SUPPORTED"), std::string::npos)
      << r.err;
}

TEST_F(ShrinkTest, EachOptionGivesTheEnginesBytes) {
  // The server compresses a registered image with doCompress on its own path and
  // these options; shrink must write the very same bytes.
  global::BinDir = Tools();
  struct Case {
    std::vector<std::string> args;
    task::CompressOptions options;  // targetSize 0 with percent: computed below
    // When nonzero, targetSize becomes this percent of the original's size, e.g. 60 of a 5000-byte
    // file gives 3000.
    int percent = 0;
  } cases[] = {
      {{}, {}},
      {{"--quality=40"}, {.quality = 40}},
      // The default's preset asks for no quality: PNG and GIF keep their own defaults.
      {{"--preset=smallest"}, {}},
      {{"--lossless"}, {.lossless = true}},
      {{"--metadata=all"}, {.metadata = "all"}},
      {{"--metadata=private", "--webp"}, {.format = "webp_lossy", .metadata = "private"}},
      {{"--webp"}, {.format = "webp_lossy"}},
      {{"--webp=lossless"}, {.format = "webp_lossless"}},
      {{"--target-size=2k"}, {.targetSize = 2048}},
      {{"--target-size=60%"}, {}, 60},
      // Fitted into 40 x 30 keeping proportions: 96 x 64 gives 40 x 27 (see
      // below), 64 x 48 gives 40 x 30, and 40 x 30 stays.
      {{"--target-size=3k", "--max-width=40", "--max-height=30"},
       {.targetSize = 3072, .targetWidth = 40, .targetHeight = 30}},
  };
  // The engine is given the fitted size rather than the box: for 96 x 64 into 40 x 30 the smaller
  // ratio is 40/96, and 64 x 40/96 = 26.7 rounds to 27.
  const std::map<std::string, std::pair<int, int>> fitted = {{"a/1.jpg", {40, 27}}};
  // Numbers each run's output and engine folders so that no case sees another case's files.
  int n = 0;
  for (const Case& c : cases) {
    for (const char* name : {"a/1.jpg", "a/sub/2.png", "a/sub/deep/3.gif"}) {
      SCOPED_TRACE(std::string(name) + " " + (c.args.empty() ? "" : c.args[0]));
      const std::string input = in_ + "/" + name;
      const std::string out = dir_.Join("out" + std::to_string(++n));
      std::vector<std::string> args = {"-o", out};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back(input);
      Ran r = RunShrink(dir_, args);

      const std::string base = fs::path(name).filename().string();
      // With a WebP format the result keeps the full original name plus ".webp", e.g. 1.jpg.webp.
      const std::string ext = c.options.format.empty() ? "" : ".webp";
      task::CompressOptions o = c.options;
      o.output_dir = out;
      // Integer division truncates, e.g. 60% of 5001 bytes gives 3000.
      if (c.percent != 0) o.targetSize = originals_[name].size() * c.percent / 100;
      // Replaces the box only when the case sets one (targetWidth nonzero) and the file is listed
      // in fitted.
      if (auto it = fitted.find(name); it != fitted.end() && o.targetWidth != 0) {
        o.targetWidth = it->second.first;
        o.targetHeight = it->second.second;
      }
      const std::string copy = dir_.Join("engine" + std::to_string(n) + "/" + base);
      // The engine compresses its own copy, so the input that shrink read stays untouched.
      dir_.WriteFile("engine" + std::to_string(n) + "/" + base, originals_[name]);
      const std::string expected = copy + ".expected";
      // The input's extension without its dot, e.g. "jpg", "png" or "gif".
      const std::string format = fs::path(name).extension().string().substr(1);
      Error err = task::doCompress(format, o.format, copy, expected, &o);
      // When the engine refuses, shrink must fail too, with the engine's error text somewhere in
      // its standard error.
      if (err) {
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(err.text()), std::string::npos) << r.err << " vs " << err.text();
        continue;
      }
      const std::string engine = ReadFileOrDie(expected);
      // An engine result no smaller than the original means shrink keeps the original: it succeeds
      // and writes no file.
      if (engine.size() >= originals_[name].size()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(fs::exists(out + "/" + base + ext));  // kept, nothing written
        continue;
      }
      ASSERT_EQ(r.status, 0) << r.err;
      // Compared byte for byte; EXPECT_TRUE keeps binary data out of the failure message.
      EXPECT_TRUE(ReadFileOrDie(out + "/" + base + ext) == engine);
    }
  }
}

TEST_F(ShrinkTest, MaxDimensionsFitThePictureAsShown) {
  global::BinDir = Tools();
  // Stored as 600 x 300; EXIF orientations 6 and 8 show it as 300 x 600, and orientation 1 shows
  // it as stored.
  const img::Image stored = img::testimg::SyntheticPhoto(600, 300, 3, 7);
  auto jpeg = [&](int orientation) {
    auto b = img::testimg::EncodeJpeg(
        stored, {.quality = 95, .app1 = img::testimg::ExifOrientation(orientation)});
    return std::string(b.begin(), b.end());
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> args;
    int stored_w, stored_h;  // of the result
    const char* before;      // width_before, height_before, width_after, height_after
    const char* after;
  } cases[] = {
      // Shown 300 x 600: into 150 x 300 at half size, proportions kept; stored 300 x 150.
      {"rotated photo",
       jpeg(6),
       {"--max-width=150", "--max-height=300"},
       300,
       150,
       "300x600",
       "150x300"},
      {"upright photo",
       jpeg(1),
       {"--max-width=150", "--max-height=300"},
       150,
       75,
       "600x300",
       "150x75"},
      // One side alone bounds that side; the other follows.
      {"width alone, rotated", jpeg(8), {"--max-width=100"}, 200, 100, "300x600", "100x200"},
      // Already inside the box: not scaled, and a small PNG is not scaled up.
      {"inside the box",
       StripesPng(64, 48),
       {"--max-width=4000", "--max-height=3000"},
       64,
       48,
       "64x48",
       "64x48"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    // A PNG's second byte is 'P' from its signature and a JPEG's is 0xD8, so the case picks the
    // file name from the bytes.
    const bool png = c.bytes[1] == 'P';
    const std::string in = run.WriteFile(png ? "in/a.png" : "in/a.jpg", c.bytes);
    // Asking for 90% of each file makes a result get written, so the dimension fields are
    // reported.
    std::vector<std::string> args = {"-o", run.Join("out"), "--json", "--target-size=90%"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(in);
    Ran r = RunShrink(run, args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto by = JsonByPath(r.out);
    ASSERT_EQ(by.count(in), 1u) << r.out;
    Json& j = by[in];
    ASSERT_EQ(j.at("status"), "compressed") << r.out;
    auto dims = [&](const char* w, const char* h) {
      return j.at(w).substr(1) + "x" + j.at(h).substr(1);  // numbers are marked with '#'
    };
    EXPECT_EQ(dims("width_before", "height_before"), c.before);
    EXPECT_EQ(dims("width_after", "height_after"), c.after);
    const std::string out = ReadFileOrDie(j.at("output"));
    if (png) {
      // For the PNG only the signature is checked; its dimensions come from the JSON.
      EXPECT_EQ(out.compare(0, 4, "\x89PNG"), 0);
      continue;
    }
    // Decoding gives the stored size: the rotated cases expect stored axes that are swapped
    // against the shown ones, so the pixels stay unturned.
    const img::Image result =
        img::testimg::DecodeJpeg({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
    EXPECT_EQ(result.width, c.stored_w);
    EXPECT_EQ(result.height, c.stored_h);
  }
}

TEST_F(ShrinkTest, InPlaceThenRestoreGivesBackTheOriginals) {
  // The second pass converts to WebP, where each result replaces its original under the old name
  // plus ".webp", so in/ still holds four files.
  for (const std::string ext : {"", ".webp"}) {
    SCOPED_TRACE(ext.empty() ? "same format" : "WebP");
    TempDir run;
    for (const auto& [name, bytes] : originals_) run.WriteFile("in/" + name, bytes);
    const std::string in = run.Join("in");
    const std::string cache = run.Join("cache");
    std::vector<std::string> args = {"--in-place", "--cache-dir", cache, "--json", in};
    if (!ext.empty()) args.push_back("--webp");
    Ran first = RunShrink(run, args);
    ASSERT_EQ(first.status, 0) << first.err;
    auto compressed = Tree(in);
    ASSERT_EQ(compressed.size(), originals_.size());
    for (const auto& [name, bytes] : originals_) {
      EXPECT_LT(compressed[name + ext].size(), bytes.size()) << name;
      EXPECT_EQ(JsonByPath(first.out)[in + "/" + name].at("status"), "compressed");
    }
    // One backup per original is kept under cache/backup.
    EXPECT_EQ(Tree(cache + "/backup").size(), originals_.size());

    // A second run knows them from the journal and leaves them alone.
    if (ext.empty()) {
      // Only for the same-format pass; the run is identical to the first, minus --webp.
      Ran second = RunShrink(run, {"--in-place", "--cache-dir", cache, "--json", in});
      EXPECT_EQ(second.status, 0) << second.err;
      EXPECT_EQ(Tree(in), compressed);
      for (const auto& [path, j] : JsonByPath(second.out)) {
        EXPECT_EQ(j.at("status"), "skipped") << path;
      }
    }

    // A folder and a single result path (the .webp name in the WebP pass) together cover all four
    // files: folder a holds three, and b/1.jpg is the fourth.
    Ran restore = RunShrink(
        run, {"--restore", "--cache-dir", cache, "--json", in + "/a", in + "/b/1.jpg" + ext});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(Tree(in), originals_);  // byte for byte
    auto restored = JsonByPath(restore.out);
    EXPECT_EQ(restored.size(), originals_.size());
    for (const auto& [path, j] : restored) EXPECT_EQ(j.at("status"), "restored") << path;
    EXPECT_TRUE(Tree(cache + "/backup").empty());

    // A restore with nothing left to restore still succeeds and reports zero.
    Ran again = RunShrink(run, {"--restore", "--cache-dir", cache, in});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("Restored: 0"), std::string::npos) << again.err;
  }
}

TEST_F(ShrinkTest, ExitStatusesAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // part of standard error
    std::string out;  // part of standard output
  } cases[] = {
      {{}, 2, "Try 'shrink --help' for more information.", ""},
      {{"x.jpg"}, 2, "choose where the results go: -o DIR", ""},
      {{"--frobnicate", "-o", "o", "x"}, 2, "unrecognized option '--frobnicate'", ""},
      {{"-o", "IN", "IN"}, 2, "lies inside the input folder", ""},
      {{"--help"}, 0, "", "Usage: shrink"},
      {{"--version"}, 0, "", "shrink "},
      {{"--dry-run", "-o", "OUT", "IN"}, 0, "Dry run: 4 files would be compressed", ""},
      {{"-q", "-o", "OUT", "IN/nothing-here"}, 1, "no such file or directory", ""},
  };
  // Each case is copied so its placeholders can be rewritten: a leading "IN" becomes the fixture's
  // input folder, e.g. "IN/nothing-here" becomes in_ + "/nothing-here", and "OUT" becomes
  // dir_/out; an empty expected text matches any output because find("") returns 0.
  for (Case c : cases) {
    for (std::string& a : c.args) {
      if (a.rfind("IN", 0) == 0) a = in_ + a.substr(2);
      if (a == "OUT") a = dir_.Join("out");
    }
    Ran r = RunShrink(dir_, c.args);
    EXPECT_EQ(r.status, c.status) << c.args.size() << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(dir_.Join("out")));  // the dry run wrote nothing
}

TEST_F(ShrinkTest, InterruptKillsTheEncodersAndLosesNothing) {
  for (const bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "in place" : "output folder");
    TempDir run;
    // Every first encoder of a route announces itself and then hangs until it is killed.
    const std::string tools =
        FakeToolDir(run, "touch \"" + run.Join("started") + ".$$\"; exec sleep 600",
                    {"cjpeg-mod", "pngquant-mod", "gifsicle"});
    for (const auto& [name, bytes] : originals_) run.WriteFile("in/" + name, bytes);
    const std::string out = run.Join("out");
    std::vector<std::string> args = {
        "--json", "-j", "2", "--tool-dir", tools, "--cache-dir", run.Join("cache"), run.Join("in")};
    if (inPlace) {
      args.insert(args.begin(), "--in-place");
    } else {
      args.insert(args.begin(), {"-o", out});
    }
    Child child = Start(run, args);
    // Both workers are inside an encoder.
    ASSERT_TRUE(core::testing::WaitUntil([&] {
      int started = 0;
      for (const auto& e : fs::directory_iterator(run.path())) {
        started += e.path().filename().string().rfind("started.", 0) == 0;
      }
      return started == 2;
    }));
    // Acts like Ctrl-C; Finish turns the end by SIGINT into 130.
    ASSERT_EQ(::kill(child.pid, SIGINT), 0);
    Ran r = Finish(child);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("Interrupted"), std::string::npos) << r.err;
    EXPECT_EQ(Tree(run.Join("in")), originals_);  // nothing lost, no temporary names
    EXPECT_TRUE(Tree(run.Join("cache") + "/work").empty());
    for (const auto& [name, bytes] : Tree(out)) {
      // Only finished results, under their own names.
      EXPECT_EQ(originals_.count(name), 1u) << name;
    }
    EXPECT_TRUE(Tree(run.Join("cache") + "/backup").empty());
    auto by = JsonByPath(r.out);
    EXPECT_EQ(by.size(), originals_.size());  // every file reported
    for (const auto& [name, bytes] : originals_) {
      // Every file is reported as skipped, including the two whose encoders were interrupted.
      EXPECT_EQ(by[run.Join("in") + "/" + name].at("status"), "skipped") << name;
    }
  }
}

TEST_F(ShrinkTest, FileChangedWhileCompressedIsLeftAlone) {
  for (const bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "in place" : "output folder");
    TempDir run;
    const std::string photo = run.WriteFile("in/photo.jpg", originals_["a/1.jpg"]);
    // The encoder runs while the user saves a new version of the photo.
    const std::string tools = FakeToolDir(
        run, "printf 'edited' >> \"" + photo + "\"; exec \"" + Tools() + "/cjpeg-mod\" \"$@\"");
    std::vector<std::string> args = {"--json",      "--tool-dir",      tools,
                                     "--cache-dir", run.Join("cache"), photo};
    if (inPlace) {
      args.insert(args.begin(), "--in-place");
    } else {
      args.insert(args.begin(), {"-o", run.Join("out")});
    }
    Ran r = RunShrink(run, args);
    EXPECT_EQ(r.status, 1) << r.err;
    const Json j = JsonByPath(r.out)[photo];
    EXPECT_EQ(j.at("status"), "failed");
    EXPECT_NE(j.at("error").find("changed while it was compressed"), std::string::npos)
        << j.at("error");
    // The user's edit survives: the file is neither replaced nor rolled back.
    EXPECT_TRUE(ReadFileOrDie(photo) == originals_["a/1.jpg"] + "edited");
    EXPECT_TRUE(Tree(run.Join("out")).empty());
  }
}

std::int64_t ModTime(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Nanoseconds since the epoch, e.g. 1 s and 5 ns give 1'000'000'005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

void SetModTime(const std::string& path, std::int64_t ns) {
  // UTIME_OMIT leaves the access time alone, and the modification time is split into seconds and
  // nanoseconds, e.g. kOld gives 1'500'000'000 s and 123'456'789 ns.
  struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The same `-o out` twice writes over its own results; a file the user had
// there, or one of our results edited since, is never replaced.
TEST_F(ShrinkTest, OutputFolderNeverReplacesWhatWeDidNotWrite) {
  const std::string out = dir_.Join("out");
  const std::vector<std::string> args = {"-o", out, "--json", in_ + "/a"};
  Ran first = RunShrink(dir_, args);
  ASSERT_EQ(first.status, 0) << first.err;
  const auto results = Tree(out);
  // The three files under in/a.
  ASSERT_EQ(results.size(), 3u);

  Ran second = RunShrink(dir_, args);
  EXPECT_EQ(second.status, 0) << second.err;
  for (const auto& [path, j] : JsonByPath(second.out)) {
    EXPECT_EQ(j.at("status"), "compressed") << path << ": " << j.at("error");
  }
  EXPECT_EQ(Tree(out), results);

  // The user's own file, and an edit of one of our results.
  dir_.WriteFile("out/a/sub/2.png", "the user's own picture");
  dir_.WriteFile("out/a/1.jpg", results.at("a/1.jpg") + "edited");
  Ran third = RunShrink(dir_, args);
  EXPECT_EQ(third.status, 1) << third.err;
  auto by = JsonByPath(third.out);
  for (const char* name : {"a/sub/2.png", "a/1.jpg"}) {
    const Json& j = by[in_ + "/" + name];
    EXPECT_EQ(j.at("status"), "failed") << name;
    // The error names the output path that is already taken.
    EXPECT_NE(j.at("error").find(out + "/" + name + " exists"), std::string::npos) << j.at("error");
  }
  EXPECT_EQ(by[in_ + "/a/sub/deep/3.gif"].at("status"), "compressed");
  EXPECT_EQ(ReadFileOrDie(out + "/a/sub/2.png"), "the user's own picture");
  EXPECT_EQ(ReadFileOrDie(out + "/a/1.jpg"), results.at("a/1.jpg") + "edited");
}

// In place, a result keeps the original's modification time unless
// --no-keep-dates; either way --restore finds it and puts the original back.
TEST_F(ShrinkTest, InPlaceKeepsTheOriginalsDateUnlessAskedNotTo) {
  // The nonzero nanosecond part means a result that kept only whole seconds would not match.
  constexpr std::int64_t kOld = 1'500'000'000'123'456'789;
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep" : "--no-keep-dates");
    TempDir run;
    const std::string photo = run.WriteFile("p/1.jpg", originals_.at("a/1.jpg"));
    SetModTime(photo, kOld);
    const std::string cache = run.Join("cache");
    std::vector<std::string> args = {"--in-place", "--cache-dir", cache, photo};
    if (!keep) args.insert(args.begin(), "--no-keep-dates");
    Ran r = RunShrink(run, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(ReadFileOrDie(photo).size(), originals_.at("a/1.jpg").size());
    if (keep) {
      EXPECT_EQ(ModTime(photo), kOld);
    } else {
      EXPECT_NE(ModTime(photo), kOld);
    }
    Ran back = RunShrink(run, {"--restore", "--cache-dir", cache, photo});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_NE(back.err.find("Restored: 1"), std::string::npos) << back.err;
    EXPECT_EQ(ReadFileOrDie(photo), originals_.at("a/1.jpg"));
  }
}

// Run as a normal user, a folder it cannot read and a name that is not UTF-8
// are reported: a warning each, counted in the summary, exit status 1.
TEST_F(ShrinkTest, UnreadableFoldersAndUnusableNamesAreReported) {
  // setpriv can switch the user only when it runs as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run shrink as another user";
  // Together with --clear-groups the child has no supplementary groups, so only the "other"
  // permission bits apply on the root-owned files.
  constexpr int kNobody = 65534;
  const std::vector<std::string> launcher = {
      "/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
      "--regid=" + std::to_string(kNobody), "--clear-groups", "--"};
  TempDir run;
  // Lets the unprivileged child create the X output folder and the cache inside.
  ASSERT_EQ(::chmod(run.path().c_str(), 0777), 0);  // nobody writes the results and the cache here
  run.WriteFile("w/ok.jpg", originals_.at("a/1.jpg"));
  run.WriteFile("w/locked/x.jpg", originals_.at("b/1.jpg"));
  // The byte 0xff cannot appear in valid UTF-8.
  run.WriteFile("w/bad\xff.jpg", originals_.at("b/1.jpg"));
  for (const char* p : {"w", "w/ok.jpg", "w/bad\xff.jpg"}) {
    ASSERT_EQ(::chmod(run.Join(p).c_str(), fs::is_directory(run.Join(p)) ? 0755 : 0644), 0);
  }
  // A root-owned folder with mode 0700 cannot be listed by the child.
  ASSERT_EQ(::chmod(run.Join("w/locked").c_str(), 0700), 0);
  Ran r = Finish(
      Start(run, {"-o", run.Join("X"), "--cache-dir", run.Join("cache"), "--json", run.Join("w")},
            launcher));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(JsonByPath(r.out).at(run.Join("w/ok.jpg")).at("status"), "compressed") << r.out;
  EXPECT_NE(r.err.find("Not read: 1 folders that could not be read, 1 names that are not valid "
                       "UTF-8"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(run.Join("w/locked")), std::string::npos) << r.err;
  // Standard error shows the bad byte escaped as \xff.
  EXPECT_NE(r.err.find("w/bad\\xff.jpg"), std::string::npos) << r.err;
  // Only ok.jpg reaches the output folder.
  EXPECT_EQ(Tree(run.Join("X")).size(), 1u);
}

}  // namespace
}  // namespace core::cli
