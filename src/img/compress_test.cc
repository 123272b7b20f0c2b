/*
 * Exercises the tool runner and each compression adapter by putting shell-script tools in a
 * temporary tool directory, or by swapping in a RecordingRunner that starts nothing and only notes
 * each call. Most tests set both the tool's standard output and standard error and its exit
 * status, then check the returned bytes, the error text and kind, the recorded argument vectors,
 * and the log lines that Execute and the adapters write. The fixture points global::BinDir at the
 * temporary directory before each test. Afterwards it restores that directory and the real runner,
 * so a test that swaps either one does not leak into later tests.
 */
#include "img/compress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/global.h"
#include "base/log.h"
#include "testing/fake_tools.h"
#include "testing/img/compress_fixtures.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace core::img {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Argv = std::vector<std::string>;

// Records every run and answers each with the same prepared result.
class RecordingRunner : public ProcessRunner {
 public:
  // One recorded start: the resolved tool path, its arguments, the working directory and only the
  // address-space part of the limits.
  struct Call {
    std::string path;
    Argv args;
    std::string workdir;
    std::uint64_t limit;
  };
  // Starts nothing, so input paths such as "/i/a.png" need not exist. Every call gets a copy of
  // the same prepared answer.
  ProcessResult Run(const std::string& path, const Argv& args, const std::string& workdir,
                    const ProcessLimits& limits) override {
    // Adapters may run on several threads, so recording is serialised.
    std::lock_guard lock(mu_);
    calls_.push_back({path, args, workdir, limits.address_space});
    return answer_;
  }
  // Returns a copy taken under the lock, so callers can index it while later runs append.
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Set it before installing the runner, since it is read without the lock.
  void Answer(ProcessResult r) { answer_ = std::move(r); }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
  ProcessResult answer_;
};

// A run that ended normally with `status`. Only a status of 0 makes Execute hand back `out` as the
// result bytes.
ProcessResult Exited(int status, std::string out = {}, std::string err = {}) {
  ProcessResult r;
  r.exited = true;
  r.exit_status = status;
  r.stdout_bytes = std::move(out);
  r.stderr_bytes = std::move(err);
  return r;
}

class CompressTest : public ::testing::Test {
 protected:
  // Execute resolves tool names against BinDir, so the fake tools written into bin_ are the ones
  // that run.
  void SetUp() override {
    saved_bin_dir_ = global::BinDir;
    global::BinDir = bin_.path();
  }
  // Restores the real runner as well, because several tests install a RecordingRunner that lives
  // on their stack.
  void TearDown() override {
    SetProcessRunnerForTest(nullptr);
    global::BinDir = saved_bin_dir_;
  }

  // A shell script named `name` in the tool directory that records its run
  // (see Calls) and then runs `body`.
  void FakeTool(const std::string& name, const std::string& body) {
    // The recording prefix is what lets Calls() list every run as {name, args...}, in order.
    core::testing::WriteRecordingTool(bin_, name, body);
  }
  // A fake tool that prints `out` and `err` (via files, so any bytes work) and exits with `status`.
  void FakeTool(const std::string& name, const std::string& out, const std::string& err,
                int status) {
    // Going through files keeps arbitrary bytes, for example a whole JPEG, away from shell
    // quoting. `cat` copies them through unchanged.
    std::string out_file = work_.WriteFile(name + ".stdout", out);
    std::string err_file = work_.WriteFile(name + ".stderr", err);
    FakeTool(name,
             "cat '" + out_file + "'; cat '" + err_file + "' >&2; exit " + std::to_string(status));
  }

  // The runs recorded by the fake tools, each as {name, args...}.
  std::vector<Argv> Calls() { return core::testing::RecordedCalls(bin_); }

  // ERROR lines are picked out by the level word followed by the exact escape text the logger
  // writes. Lines without any escape are the plain printed lines that DoCjpeg and Cjpeg emit.
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> out;
    for (const std::string& l : log_.lines()) {
      if (l.find(" ERROR\x1b[0m[") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> PlainLines() const {
    std::vector<std::string> out;
    for (const std::string& l : log_.lines()) {
      if (l.find("\x1b[") == std::string::npos) out.push_back(l);
    }
    return out;
  }

  // The ERROR line Execute writes, without its time stamp.
  static std::string CmdLine(const std::string& path, const std::string& error,
                             const std::string& out, const std::string& err) {
    // The expected line is formatted with time 0 and then cut at "] ", the same cut WithoutTime
    // makes on real lines, so the stamps never take part in the comparison.
    std::string line = log::FormatLine(log::Level::ERROR, 0, "[cmd] " + path + ": " + error,
                                       {{"std", out}, {"err", err}});
    return line.substr(line.find("] "));
  }
  static std::string WithoutTime(const std::string& line) { return line.substr(line.find("] ")); }

  std::string Tool(const std::string& name) const { return bin_.Join(name); }

  core::testing::TempDir bin_;
  core::testing::TempDir work_;
  core::testing::CapturedLog log_;
  std::string saved_bin_dir_;
};

// Each case replaces the tool script and clears the recorded calls and the log, so every check
// sees exactly one run.
TEST_F(CompressTest, ExecuteFormsResultAndErrorAndLogsFailures) {
  struct Case {
    std::string body;
    std::string want_bytes;
    std::string want_err;  // empty: no error
    std::string out, err;  // what the tool printed, for the log fields
    int status = 0;        // Error::tool_status() of a failed run; 0: not a tool failure
  } cases[] = {
      {"printf out", "out", "", "out", ""},
      {"printf out; printf 'a warning' >&2", "out", "a warning", "out", "a warning"},
      {"printf out; exit 3", "", "exit status 3", "out", "", 3},
      {"printf x >&2; exit 99", "", "exit status 99|x", "", "x", 99},
      {"printf 'line1\\nline2' >&2; exit 1", "", "exit status 1|line1\nline2", "", "line1\nline2",
       1},
      {"printf o; kill -KILL $$", "", "signal: killed", "o", "", -9},
      {"printf gone >&2; kill -TERM $$", "", "signal: terminated|gone", "", "gone", -15},
  };
  // For the case "printf out; exit 3", the output "out" is dropped from the bytes because the
  // status is not 0, yet it still shows up in the log's "std" field. Signals appear as negative
  // statuses: -9 for KILL and -15 for TERM.
  for (const Case& c : cases) {
    core::testing::ForgetCalls(bin_);
    log_.Clear();
    FakeTool("tool", c.body);
    // "b c" must reach the tool as one argument. The recorded argv shows that no shell word
    // splitting takes place.
    auto [bytes, err] = Execute("tool", {"-a", "b c"});
    EXPECT_EQ(bytes, c.want_bytes) << c.body;
    EXPECT_EQ(err.text(), c.want_err) << c.body;
    EXPECT_EQ(err.Is(ErrorKind::kToolFailed), c.status != 0) << c.body;
    EXPECT_EQ(err.tool_status(), c.status) << c.body;
    EXPECT_THAT(Calls(), ElementsAre(Argv{"tool", "-a", "b c"}));
    // A clean run logs nothing, while a run whose standard error is only a warning is logged once,
    // exactly like a failure.
    if (c.want_err.empty()) {
      EXPECT_TRUE(log_.lines().empty()) << c.body;
    } else {
      ASSERT_EQ(log_.lines().size(), 1u) << c.body;
      EXPECT_EQ(WithoutTime(log_.lines()[0]), CmdLine(Tool("tool"), c.want_err, c.out, c.err));
    }
  }
}

// Waits (at most about 20 s) for a file holding a pid.
pid_t WaitForPid(const std::string& path) {
  // The loop makes 2000 tries 10 ms apart, which is about 20 s. It returns -1 if no complete pid
  // ever appears.
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(path);
    long pid = 0;
    std::string rest;
    // The getline succeeds only once the line's newline has been read. That keeps a half-written
    // "12" from being taken for the pid 12345.
    if (in >> pid && std::getline(in, rest) && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST_F(CompressTest, AToolThatNeverEndsIsStoppedAtItsLimitOrOnCancel) {
  // The tool starts a child of its own and waits for it forever.
  const std::string pidfile = work_.Join("pid");
  // The shell puts its own child in the background and waits on it. The child is only gone
  // afterwards if the whole process group was killed and not just the shell.
  FakeTool("advpng", "sleep 1000 & echo $! > '" + pidfile + "'\nwait");
  const auto saved = global::ToolTimeLimit;
  // With a limit of 200 ms the error text is "timed out after 0.2s".
  global::ToolTimeLimit = std::chrono::milliseconds(200);
  auto [bytes, err] = Advpng(work_.Join("x.png"));
  // Restored right after the call, so the cancellation half runs under the default limit.
  global::ToolTimeLimit = saved;
  EXPECT_TRUE(err.Is(ErrorKind::kTimedOut)) << err.text();
  EXPECT_EQ(err.text(), "timed out after 0.2s");
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_EQ(WithoutTime(ErrorLines()[0]), CmdLine(Tool("advpng"), err.text(), "", ""));
  // The timeout error has already come back, so the pid file must exist. WaitProcessGone then
  // checks that the background sleep died with the shell.
  pid_t child = WaitForPid(pidfile);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(core::testing::WaitProcessGone(child));

  // Cancelled from another thread while it runs, under the default limit.
  ::unlink(pidfile.c_str());
  CancelToken token;
  // The earlier pid file was unlinked, so this waits for the new run's child. Cancelling only
  // after the pid appears makes sure the tool is really running when the token fires.
  std::jthread canceller([&] {
    child = WaitForPid(pidfile);
    token.Cancel();
  });
  Error cancelled;
  {
    // Cancellation applies only to runs on this thread inside this block. The last check in this
    // test runs outside the block against the same, already cancelled token.
    ScopedToolCancel scope(&token);
    cancelled = Advpng(work_.Join("x.png")).err;
  }
  // Joined before `child` is read, because the canceller thread writes that variable.
  canceller.join();
  EXPECT_TRUE(cancelled.Is(ErrorKind::kCancelled)) << cancelled.text();
  EXPECT_EQ(cancelled.text(), "cancelled");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(core::testing::WaitProcessGone(child));
  // Outside the scope the cancelled token no longer applies.
  FakeTool("advpng", "exit 0");
  // The token is still cancelled here, but with no scope around the call the run succeeds.
  EXPECT_FALSE(Advpng(work_.Join("x.png")).err);
}

TEST_F(CompressTest, ExecuteRunsInTheToolDirectory) {
  // The script prints its working directory, which makes the bytes the tool directory itself.
  FakeTool("tool", "pwd");
  auto [bytes, err] = Execute("tool", {});
  ASSERT_FALSE(err) << err.text();
  // Compared against the resolved path, since the temporary directory may sit behind a symbolic
  // link and pwd reports the physical directory.
  char real[4096];
  ASSERT_NE(::realpath(bin_.path().c_str(), real), nullptr);
  EXPECT_EQ(bytes, std::string(real) + "\n");
}

TEST_F(CompressTest, ExecuteMissingToolReturnsTheStartFailure) {
  // No fake tool is written, so the start itself fails. The result has empty bytes, and the start
  // failure text becomes the error.
  auto [bytes, err] = Execute("cjpeg-mod", {"x"});
  EXPECT_EQ(bytes, "");
  std::string want = "exec " + Tool("cjpeg-mod") + ": no such file or directory";
  EXPECT_EQ(err.text(), want);
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(WithoutTime(log_.lines()[0]), CmdLine(Tool("cjpeg-mod"), want, "", ""));
}

TEST_F(CompressTest, ExecuteStartFailureIsPassedOnUnchanged) {
  // Even when the runner reports output alongside a start error, the bytes stay empty and the
  // error is returned as the runner gave it.
  RecordingRunner runner;
  ProcessResult r;
  r.start_error = Error::New("wait: no child processes");
  r.stdout_bytes = "partial";
  r.stderr_bytes = "noise";
  runner.Answer(r);
  SetProcessRunnerForTest(&runner);
  auto [bytes, err] = Execute("gifsicle", {});
  EXPECT_EQ(bytes, "");
  EXPECT_TRUE(err == r.start_error);
  // The log line still carries the partial output and standard error that the runner reported.
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(WithoutTime(log_.lines()[0]),
            CmdLine(Tool("gifsicle"), "wait: no child processes", "partial", "noise"));
}

// With an empty BinDir, tools come from "tools" next to the test executable. A relative BinDir is
// taken against the current directory. The trailing slash of "rel/tools/" yields neither a doubled
// slash in the path nor a trailing one in the working directory.
TEST_F(CompressTest, ExecuteResolvesTheToolDirectoryAndAppliesTheLimit) {
  RecordingRunner runner;
  runner.Answer(Exited(0));
  SetProcessRunnerForTest(&runner);
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string exe_dir(exe, static_cast<std::size_t>(n));
  // Cutting at the last '/' leaves the executable's directory: "/a/b/test" gives "/a/b".
  exe_dir.resize(exe_dir.rfind('/'));
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);

  global::BinDir = "";
  Execute("advpng", {}).err.Ignore();
  global::BinDir = "rel/tools/";
  Execute("advpng", {}).err.Ignore();
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, exe_dir + "/tools/advpng");
  EXPECT_EQ(calls[0].workdir, exe_dir + "/tools");
  EXPECT_EQ(calls[1].path, std::string(cwd) + "/rel/tools/advpng");
  EXPECT_EQ(calls[1].workdir, std::string(cwd) + "/rel/tools");
  // The address-space limit passed to the runner is the global one, 4 << 30 bytes, that is 4 GiB.
  EXPECT_EQ(calls[0].limit, global::ToolAddressSpaceLimit);
  EXPECT_EQ(global::ToolAddressSpaceLimit, std::uint64_t{4} << 30);
}

// An error survives only if no list entry is a substring of its text. An empty list keeps every
// error, and no error stays no error.
TEST(ResumeInWarningListTest, Table) {
  const std::vector<std::string> list = {"too many colors", "huge GIF"};
  Error other = Error::New("gifsicle: read error");
  EXPECT_FALSE(resumeInWarningList(Error(), list));
  EXPECT_FALSE(
      resumeInWarningList(Error::New("gifsicle: warning: too many colors, using local"), list));
  EXPECT_FALSE(resumeInWarningList(Error::New("x huge GIF y"), list));
  // The comparison checks that the original error comes back unchanged.
  EXPECT_TRUE(resumeInWarningList(other, list) == other);  // the same error, not a copy
  EXPECT_TRUE(resumeInWarningList(Error::New("TOO MANY COLORS"), list));  // case-sensitive
  EXPECT_TRUE(resumeInWarningList(other, {}) == other);
}

// Every adapter's argument vector, through the recording runner.
TEST_F(CompressTest, AdapterArgumentVectors) {
  // Every tool call answers exit 0 with empty output. Only the starts are observed here, so the
  // tools' exit statuses play no part.
  RecordingRunner runner;
  runner.Answer(Exited(0));
  SetProcessRunnerForTest(&runner);
  // CompressWebp reads its input to detect the format, so these three inputs are real files that
  // hold only the magic bytes.
  std::string gif = work_.WriteFile("in.gif", "GIF89a....");
  std::string jpg = work_.WriteFile("in.jpg", "\xFF\xD8\xFF\xE0");
  std::string png = work_.WriteFile("in.png", "\x89PNG\r\n\x1a\n");
  GifOption sized{.OutputPath = "/o/out.gif", .Width = 200, .Height = 100};
  // A height of 0 disables the resize, and the empty path means the GIF comes back as bytes, so no
  // "-o" is added either.
  GifOption half{.OutputPath = "", .Width = 200, .Height = 0};

  struct Case {
    std::function<void()> call;
    std::string tool;
    Argv args;
  } cases[] = {
      {[] { Pngquant("/i/a.png", "/o/b.png").err.Ignore(); },
       "pngquant-mod",
       {"/i/a.png", "--output=/o/b.png", "--quality=10-98", "-f"}},
      {[] { Advdef("/o/b.png").err.Ignore(); }, "advdef", {"-z", "-3", "/o/b.png"}},
      {[] { Advpng("/o/b.png").err.Ignore(); }, "advpng", {"-z", "-3", "/o/b.png"}},
      {[] { DoCjpeg("/i/a.jpg", 55).err.Ignore(); },
       "cjpeg-mod",
       {"-optimize", "-quant-baseline", "-quality", "55", "-sample", "1x1", "-quant-table", "3",
        "/i/a.jpg"}},
      {[] { Cjpeg("/i/a.jpg", "/nonexistent-dir/b.jpg").err.Ignore(); },
       "cjpeg-mod",
       {"-optimize", "-quant-baseline", "-quality", "67", "-sample", "1x1", "-quant-table", "3",
        "/i/a.jpg"}},
      {[] { DoGifsicle("/i/a.gif", nullptr).err.Ignore(); },
       "gifsicle",
       {"-O5", "--lossy=30", "/i/a.gif"}},
      {[&] { DoGifsicle("/i/a.gif", &sized).err.Ignore(); },
       "gifsicle",
       {"-O5", "--lossy=30", "-o", "/o/out.gif", "--resize=200x100", "/i/a.gif"}},
      {[&] { DoGifsicle("/i/a.gif", &half).err.Ignore(); },
       "gifsicle",
       {"-O5", "--lossy=30", "/i/a.gif"}},
      {[] { Gifsicle("/i/a.gif", "/o/b.gif").err.Ignore(); },
       "gifsicle",
       {"-O5", "--lossy=30", "-o", "/o/b.gif", "/i/a.gif"}},
      {[&] { CompressWebp(gif, "/o/w", false).err.Ignore(); },
       "gif2webp",
       {"-lossy", "-o", "/o/w", "--", gif}},
      {[&] { CompressWebp(gif, "/o/w", true).err.Ignore(); },
       "gif2webp",
       {"-o", "/o/w", "--", gif}},
      {[&] { CompressWebp(jpg, "/o/w", false).err.Ignore(); }, "cwebp", {"-o", "/o/w", "--", jpg}},
      {[&] { CompressWebp(png, "/o/w", true).err.Ignore(); },
       "cwebp",
       {"-lossless", "-o", "/o/w", "--", png}},
  };
  // Calls accumulate across cases, so requiring exactly i + 1 calls shows that each adapter
  // started exactly one tool.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    cases[i].call();
    auto calls = runner.calls();
    ASSERT_EQ(calls.size(), i + 1) << cases[i].tool;
    EXPECT_EQ(calls[i].path, Tool(cases[i].tool));
    EXPECT_EQ(calls[i].args, cases[i].args) << "case " << i;
  }
}

// Which texts on standard error each adapter forgives.
TEST_F(CompressTest, WarningLists) {
  std::string gif = work_.WriteFile("in.gif", "GIF89a");
  std::string png = work_.WriteFile("in.png", "\x89PNG\r\n\x1a\n");
  // A real small JPEG is printed as cjpeg-mod's output, so DoCjpeg's metadata stripping has valid
  // data to work on.
  std::string jpeg = fixtures::SmallJpeg();
  struct Case {
    std::string tool;
    std::string out;
    std::string err;
    int status;
    std::function<Result<std::string>()> call;
    std::string want_err;  // empty: success
  } cases[] = {
      {"gifsicle", "G", "gifsicle: warning: too many colors, using local colormaps", 0,
       [&] { return DoGifsicle(gif, nullptr); }, ""},
      {"gifsicle", "G",
       "gifsicle: warning: huge GIF, conserving memory (processing may take a while)", 0,
       [&] { return DoGifsicle(gif, nullptr); }, ""},
      {"gifsicle", "G", "gifsicle: in.gif: warning: trailing garbage after GIF ignored", 0,
       [&] { return Gifsicle(gif, work_.Join("o.gif")); }, ""},
      // Our gifsicle gave the lossless result, the lossy one being visibly different.
      {"gifsicle", "G",
       "gifsicle: in.gif: lossy result not kept: butteraugli distance 3.10 above the bound 2.00; "
       "the lossless result is given",
       0, [&] { return Gifsicle(gif, work_.Join("o.gif")); }, ""},
      {"gifsicle", "G", "gifsicle: in.gif: read error", 0, [&] { return DoGifsicle(gif, nullptr); },
       "gifsicle: in.gif: read error"},
      // A failed run stays failed, whatever words its report contains.
      {"gifsicle", "", "gifsicle: warning: huge GIF, conserving memory\ngifsicle: Out of memory", 1,
       [&] { return DoGifsicle(gif, nullptr); },
       "exit status 1|gifsicle: warning: huge GIF, conserving memory\ngifsicle: Out of memory"},
      {"cwebp", "", "Output: 1234 bytes", 0,
       [&] { return CompressWebp(png, work_.Join("o.webp"), false); }, ""},
      {"cwebp", "", "Saving file", 0,
       [&] { return CompressWebp(png, work_.Join("o.webp"), false); }, "Saving file"},
      {"gif2webp", "", "Error! 12 bytes", 2,
       [&] { return CompressWebp(gif, work_.Join("o.webp"), true); },
       "exit status 2|Error! 12 bytes"},
      {"cjpeg-mod", jpeg, "Corrupt JPEG data: 2 extraneous bytes before marker 0xd9", 0,
       [&] { return DoCjpeg(work_.Join("in.jpg"), 80); }, ""},
      {"cjpeg-mod", jpeg, "Warning: unknown", 0, [&] { return DoCjpeg(work_.Join("in.jpg"), 80); },
       "Warning: unknown"},
      {"cjpeg-mod", "", "Corrupt JPEG data: premature end", 1,
       [&] { return DoCjpeg(work_.Join("in.jpg"), 80); },
       "exit status 1|Corrupt JPEG data: premature end"},
      // No list at all for the PNG tools.
      {"pngquant-mod", "", "warning: any", 0, [&] { return CompressPng(png, work_.Join("o.png")); },
       "warning: any"},
  };
  // Every case prints something on standard error, so each run writes one ERROR line, even the
  // runs an adapter then forgives.
  for (const Case& c : cases) {
    log_.Clear();
    FakeTool(c.tool, c.out, c.err, c.status);
    auto [bytes, err] = c.call();
    // Bytes are compared only on success, because a failed run returns none.
    EXPECT_EQ(err.text(), c.want_err) << c.tool << ": " << c.err;
    if (c.want_err.empty()) {
      EXPECT_EQ(bytes, c.out) << c.tool << ": " << c.err;
    }
    // Every run with text on standard error is logged, tolerated or not.
    EXPECT_EQ(ErrorLines().size(), 1u) << c.tool << ": " << c.err;
  }
}

// The optimiser is chosen by looking at the input file, not the quantiser's output. cHRM is not
// among sRGB, gAMA and iCCP, so it falls back to advpng.
TEST_F(CompressTest, CompressPngChoosesTheOptimiserByTheInputsColourChunks) {
  struct Case {
    std::string chunk;  // extra chunk type before IDAT, or empty
    std::string want_tool;
  } cases[] = {{"", "advpng"},
               {"gAMA", "advdef"},
               {"sRGB", "advdef"},
               {"iCCP", "advdef"},
               {"cHRM", "advpng"}};
  for (const Case& c : cases) {
    core::testing::ForgetCalls(bin_);
    std::string in = work_.WriteFile("in.png", fixtures::PngWithChunk(c.chunk));
    std::string out = work_.Join("out.png");
    // The quantiser writes a PNG without colour chunks: the input decides.
    std::string plain = work_.WriteFile("plain.png", fixtures::PngWithChunk(""));
    // The fake quantiser strips "--output=" from its second argument and copies there a PNG
    // without colour chunks. If the output were inspected instead of the input, every case would
    // pick advpng.
    FakeTool("pngquant-mod", "cp '" + plain + "' \"${2#--output=}\"");
    FakeTool("advpng", "printf 'advpng report'");
    FakeTool("advdef", "printf 'advdef report'");
    auto [bytes, err] = CompressPng(in, out);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(bytes, c.want_tool + " report") << c.chunk;
    EXPECT_THAT(Calls(),
                ElementsAre(Argv{"pngquant-mod", in, "--output=" + out, "--quality=10-98", "-f"},
                            Argv{c.want_tool, "-z", "-3", out}))
        << c.chunk;
  }
}

// The quantiser fails with 99 after writing garbage. CompressPng must overwrite that with the
// input bytes and then go on to advdef, because the input holds a gAMA chunk.
TEST_F(CompressTest, CompressPngStatus99KeepsTheInputBytes) {
  std::string input = fixtures::PngWithChunk("gAMA");
  std::string in = work_.WriteFile("in.png", input);
  std::string out = work_.Join("out.png");
  FakeTool("pngquant-mod",
           "printf garbage > \"${2#--output=}\"; printf 'quality too low' >&2; exit 99");
  FakeTool("advdef", "printf ok");
  // With umask 022, the 0666 creation mode ends up as 0644 on disk.
  mode_t old = ::umask(022);
  auto [bytes, err] = CompressPng(in, out);
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(bytes, "ok");
  EXPECT_EQ(core::testing::ReadFileOrDie(out), input);
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Calls().size(), 2u);
  // Only the quantiser wrote to standard error, and advdef printed its report on standard output,
  // so exactly one ERROR line is expected.
  EXPECT_EQ(ErrorLines().size(), 1u);  // the status-99 run is still logged
}

TEST_F(CompressTest, CompressPngFailures) {
  std::string in = work_.WriteFile("in.png", fixtures::PngWithChunk(""));
  // Unreadable input: no tool runs.
  auto [b1, e1] = CompressPng(work_.Join("missing.png"), work_.Join("o.png"));
  EXPECT_EQ(e1.text(), "open " + work_.Join("missing.png") + ": no such file or directory");
  EXPECT_TRUE(Calls().empty());
  // Status 99 but the copy cannot be written: the write error replaces the tool's.
  FakeTool("pngquant-mod", "exit 99");
  // The quantiser's status 99 asks for the copy, and the copy's open error is what comes back.
  auto [b2, e2] = CompressPng(in, work_.Join("no/dir/o.png"));
  EXPECT_EQ(e2.text(), "open " + work_.Join("no/dir/o.png") + ": no such file or directory");
  // Any other quantiser failure ends the route before the optimiser.
  core::testing::ForgetCalls(bin_);
  FakeTool("pngquant-mod", "printf report; printf 'pngquant: broken' >&2; exit 15");
  FakeTool("advpng", "exit 0");
  // A quantiser exit status of 15 returns at once. Only one call is recorded, because the advpng
  // script is never started.
  auto [b3, e3] = CompressPng(in, work_.Join("o.png"));
  EXPECT_EQ(e3.text(), "exit status 15|pngquant: broken");
  EXPECT_EQ(Calls().size(), 1u);
  // Only the exit status counts, not words that look like it.
  std::remove(bin_.Join("calls").c_str());
  FakeTool("pngquant-mod", "printf 'exit status 99' >&2; exit 1");
  // The text "exit status 99" on standard error does not trigger the copy. Only the real status
  // counts, which is 1 here.
  auto [b5, e5] = CompressPng(in, work_.Join("o.png"));
  EXPECT_EQ(e5.text(), "exit status 1|exit status 99");
  EXPECT_EQ(Calls().size(), 1u);
  // The optimiser's own failure is the route's.
  core::testing::ForgetCalls(bin_);
  FakeTool("pngquant-mod", "exit 0");
  FakeTool("advpng", "printf 'advpng: error' >&2; exit 1");
  // The quantiser succeeds and the input has no colour chunk, so advpng runs, and its error is the
  // route's error.
  auto [b4, e4] = CompressPng(in, work_.Join("o.png"));
  EXPECT_EQ(e4.text(), "exit status 1|advpng: error");
}

TEST_F(CompressTest, DoCjpegStripsXmpAndTheExifThumbnail) {
  fixtures::JpegWithMetadata jpeg = fixtures::MakeJpegWithMetadata();
  // The fake tool's stdout is a JPEG carrying XMP and an EXIF thumbnail. Its empty standard error
  // means no ERROR line is written.
  FakeTool("cjpeg-mod", jpeg.bytes, "", 0);
  auto [bytes, err] = DoCjpeg(work_.Join("in.jpg"), 67);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(bytes, jpeg.stripped);
  EXPECT_THAT(PlainLines(), ElementsAre("get exif 76\n", "get exif after 36\n"));
  EXPECT_TRUE(ErrorLines().empty());

  std::string out = work_.Join("out.jpg");
  // Cjpeg returns the same stripped bytes that it writes to the output file.
  auto [cbytes, cerr] = Cjpeg(work_.Join("in.jpg"), out);
  ASSERT_FALSE(cerr) << cerr.text();
  EXPECT_EQ(cbytes, jpeg.stripped);
  EXPECT_EQ(core::testing::ReadFileOrDie(out), jpeg.stripped);
}

TEST_F(CompressTest, DoCjpegWarnsAndGoesOnWhenTheThumbnailCannotBeStripped) {
  fixtures::JpegWithMetadata jpeg = fixtures::MakeJpegWithMetadata(/*damaged_exif=*/true);
  // With damaged EXIF data, stripping the thumbnail fails. The warning line replaces the second
  // "get exif" line, and the run still succeeds.
  FakeTool("cjpeg-mod", jpeg.bytes, "", 0);
  auto [bytes, err] = DoCjpeg(work_.Join("in.jpg"), 67);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(bytes, jpeg.stripped);  // XMP gone, EXIF as it was
  EXPECT_THAT(PlainLines(), ElementsAre("get exif 14\n",
                                        "warning: DoCjpeg StripThumbnail err: tiff length < 8\n"));
}

TEST_F(CompressTest, CjpegFailuresWriteNoFile) {
  FakeTool("cjpeg-mod", fixtures::SmallJpeg(), "Unsupported marker", 0);
  std::string out = work_.Join("out.jpg");
  // "Unsupported marker" is not a tolerated warning, so the error stands. The bytes are still
  // returned, nothing is written, and one plain line names the output path.
  auto [bytes, err] = Cjpeg(work_.Join("in.jpg"), out);
  EXPECT_EQ(err.text(), "Unsupported marker");
  EXPECT_EQ(bytes, fixtures::SmallJpeg());
  EXPECT_THAT(PlainLines(), ElementsAre("DoCjpeg " + out + " err: Unsupported marker\n"));
  EXPECT_NE(::access(out.c_str(), F_OK), 0);

  log_.Clear();
  FakeTool("cjpeg-mod", fixtures::SmallJpeg(), "", 0);
  std::string bad = work_.Join("no/dir/out.jpg");
  // The encoding succeeds and only the write fails. The bytes come back together with the open
  // error, and that error is also printed as a plain line.
  auto [bytes2, err2] = Cjpeg(work_.Join("in.jpg"), bad);
  std::string want = "open " + bad + ": no such file or directory";
  EXPECT_EQ(err2.text(), want);
  EXPECT_EQ(bytes2, fixtures::SmallJpeg());
  EXPECT_THAT(PlainLines(), ElementsAre("ioutil.WriteFile " + bad + " err: " + want + "\n"));
}

TEST_F(CompressTest, CompressWebpRefusesOtherFormatsWithoutRunningATool) {
  FakeTool("cwebp", "exit 0");
  FakeTool("gif2webp", "exit 0");
  // A BMP header, a WebP file and two stray bytes are all refused. Only GIF, JPEG and PNG are
  // accepted, so even WebP input fails without a tool being started.
  for (std::string bytes :
       {std::string("BM\x00\x00", 4), std::string("RIFF0000WEBP"), std::string("ab")}) {
    std::string in = work_.WriteFile("in", bytes);
    auto [out, err] = CompressWebp(in, work_.Join("o.webp"), false);
    EXPECT_EQ(err.text(), "unsupported format for webp compressions");
    EXPECT_EQ(out, "");
  }
  // An input that cannot be read gives the open error. No call is recorded across the whole test,
  // so neither WebP tool ever ran.
  auto [out, err] = CompressWebp(work_.Join("missing"), work_.Join("o.webp"), false);
  EXPECT_EQ(err.text(), "open " + work_.Join("missing") + ": no such file or directory");
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace core::img
