#include "base/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/global.h"
#include "testing/temp_dir.h"

namespace core {
namespace {

class SubprocessTest : public ::testing::Test {
 protected:
  // Writes an executable shell script into the temp dir and returns its path.
  std::string Tool(const std::string& name, const std::string& body) {
    std::string path = dir_.WriteFile(name, "#!/bin/sh\n" + body + "\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }
  ProcessResult Run(const std::string& path, const std::vector<std::string>& args = {},
                    ProcessLimits limits = {}) {
    return DefaultProcessRunner().Run(path, args, dir_.path(), limits);
  }

  core::testing::TempDir dir_;
};

TEST_F(SubprocessTest, CapturesOutputsAndExitStatus) {
  std::string tool = Tool("t", "printf 'out'; printf 'err' >&2; exit 3");
  ProcessResult r = Run(tool);
  ASSERT_FALSE(r.start_error) << r.start_error.text();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.stdout_bytes, "out");
  EXPECT_EQ(r.stderr_bytes, "err");
  EXPECT_EQ(ExitText(r), "exit status 3");
}

TEST_F(SubprocessTest, ArgumentsReachTheToolVerbatimWithoutAShell) {
  std::string tool = Tool("t", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  std::vector<std::string> args = {"a b", "", "$HOME", "x;rm -rf /", "*", "--o=1"};
  ProcessResult r = Run(tool, args);
  ASSERT_FALSE(r.start_error) << r.start_error.text();
  EXPECT_EQ(r.stdout_bytes, "[a b][][$HOME][x;rm -rf /][*][--o=1]");
  EXPECT_EQ(ExitText(r), "");
}

TEST_F(SubprocessTest, WorkingDirectoryEnvironmentAndEmptyStdin) {
  ASSERT_EQ(::setenv("CORE_SUBPROCESS_TEST_VAR", "v1", 1), 0);
  // cat would block forever on an inherited terminal or pipe; /dev/null ends it at once.
  std::string tool = Tool("t", "pwd; echo \"$CORE_SUBPROCESS_TEST_VAR\"; cat; echo end");
  ProcessResult r = Run(tool);
  ::unsetenv("CORE_SUBPROCESS_TEST_VAR");
  ASSERT_FALSE(r.start_error) << r.start_error.text();
  char real[4096];
  ASSERT_NE(::realpath(dir_.path().c_str(), real), nullptr);
  EXPECT_EQ(r.stdout_bytes, std::string(real) + "\nv1\nend\n");
}

TEST_F(SubprocessTest, FloodOnBothStreamsDoesNotDeadlock) {
  // Far beyond a pipe's buffer on both streams, stderr first: reading one
  // stream to its end before the other would hang.
  std::string tool = Tool("t",
                          "head -c 6000000 /dev/zero | tr '\\0' e >&2\n"
                          "head -c 5000000 /dev/zero | tr '\\0' o\n"
                          "head -c 1000000 /dev/zero | tr '\\0' e >&2");
  ProcessResult r = Run(tool);
  ASSERT_FALSE(r.start_error) << r.start_error.text();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.stderr_bytes, std::string(7000000, 'e'));
  EXPECT_EQ(r.stdout_bytes, std::string(5000000, 'o'));
}

TEST_F(SubprocessTest, StartFailuresAreReportedNotRun) {
  std::string not_exec = dir_.WriteFile("plain", "#!/bin/sh\necho hi\n");
  std::string tool = Tool("t", "echo hi");
  struct Case {
    std::string path;
    std::string workdir;
    std::string want;
  } cases[] = {
      {dir_.Join("missing"), dir_.path(), "exec " + dir_.Join("missing") + ": no such file or directory"},
      {not_exec, dir_.path(), "exec " + not_exec + ": permission denied"},
      {tool, dir_.Join("nodir"), "chdir " + dir_.Join("nodir") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    ProcessResult r = DefaultProcessRunner().Run(c.path, {}, c.workdir, {});
    ASSERT_TRUE(r.start_error) << c.path;
    EXPECT_EQ(r.start_error.text(), c.want);
    EXPECT_EQ(r.stdout_bytes, "");
  }
}

TEST_F(SubprocessTest, SignalEndsTheRun) {
  std::string tool = Tool("t", "printf partial; kill -KILL $$");
  ProcessResult r = Run(tool);
  ASSERT_FALSE(r.start_error) << r.start_error.text();
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.stdout_bytes, "partial");
  EXPECT_EQ(ExitText(r), "signal: killed");
}

TEST_F(SubprocessTest, AddressSpaceLimitMakesLargeAllocationsFail) {
  // dd allocates its whole block size up front.
  std::string tool = Tool("t", "exec dd if=/dev/zero of=/dev/null bs=200M count=1");
  ProcessResult limited = Run(tool, {}, {.address_space = 128ull << 20});
  ASSERT_FALSE(limited.start_error) << limited.start_error.text();
  EXPECT_TRUE(limited.exited);
  EXPECT_NE(limited.exit_status, 0);
  EXPECT_NE(limited.stderr_bytes.find("memory exhausted"), std::string::npos) << limited.stderr_bytes;

  ProcessResult roomy = Run(tool, {}, {.address_space = 2ull << 30});
  ASSERT_FALSE(roomy.start_error) << roomy.start_error.text();
  EXPECT_EQ(roomy.exit_status, 0) << roomy.stderr_bytes;
}

TEST_F(SubprocessTest, DescriptorsWithoutCloexecDoNotLeakIntoTheTool) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  std::string tool = Tool("t", "if [ -e /proc/$$/fd/" + std::to_string(leaky) +
                                   " ]; then echo leaked; else echo closed; fi");
  ProcessResult r = Run(tool);
  ::close(leaky);
  ASSERT_FALSE(r.start_error) << r.start_error.text();
  EXPECT_EQ(r.stdout_bytes, "closed\n");
}

TEST_F(SubprocessTest, ConcurrentRunsKeepTheirOwnOutput) {
  std::string tool = Tool("t", "printf \"$1\"; printf \"$1\" >&2; exit $2");
  constexpr int kRuns = 8;
  std::vector<ProcessResult> results(kRuns);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i) {
      threads.emplace_back([&, i] { results[i] = Run(tool, {"run" + std::to_string(i), std::to_string(i)}); });
    }
  }
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_FALSE(results[i].start_error) << results[i].start_error.text();
    EXPECT_EQ(results[i].stdout_bytes, "run" + std::to_string(i));
    EXPECT_EQ(results[i].stderr_bytes, "run" + std::to_string(i));
    EXPECT_EQ(results[i].exit_status, i);
  }
}

}  // namespace
}  // namespace core
