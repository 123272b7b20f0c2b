/*
 * Runs real shell scripts through DefaultProcessRunner to check output capture, argument passing,
 * the working directory, environment and stdin, start failures, signals, resource and time limits,
 * descriptor inheritance, concurrent runs, cancellation, output caps and the killing of leftover
 * processes. Each test writes a script with Tool() into a fresh temp directory and normally runs
 * it through the fixture's Run, which always passes that directory as the working directory. Tests
 * about process-group killing have the script write a background child's pid to a file, read it
 * with WaitForPidFile, then wait for that pid to disappear.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/filepath.h"
#include "base/global.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace core {
namespace {

// Waits (at most about 20 s) until `path` holds a line and returns it as a number.
pid_t WaitForPidFile(const std::string& path) {
  // 2000 rounds of a 10 ms sleep give the bound of about 20 s; the file is reopened each round
  // because the script may not have created or finished writing it yet.
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(path);
    long pid = 0;
    std::string rest;
    // getline fails until the newline after the number is there, so a half-written number such as
    // "12" of "1234" is never taken.
    if (in >> pid && std::getline(in, rest) && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // -1 means the file never held a pid; callers assert a positive result.
  return -1;
}

class SubprocessTest : public ::testing::Test {
 protected:
  // Writes an executable shell script into the temp dir and returns its path.
  std::string Tool(const std::string& name, const std::string& body) {
    // The shebang line lets execve run the script, so the runner is given the script path itself
    // and no shell command line.
    std::string path = dir_.WriteFile(name, "#!/bin/sh\n" + body + "\n");
    // Without the execute bits exec fails with "permission denied", which is exactly what
    // StartFailuresAreReportedNotRun relies on for its unchmodded file.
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
  // A non-zero exit of 3 gives the text "exit status 3"; an exit status of 0 gives an empty text.
  EXPECT_EQ(ExitText(r), "exit status 3");
}

TEST_F(SubprocessTest, ArgumentsReachTheToolVerbatimWithoutAShell) {
  // Brackets around each argument make an empty argument visible as "[]".
  std::string tool = Tool("t", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  // A shell would expand $HOME, glob *, and run the part after ';'; the expected output shows each
  // arrives unchanged.
  std::vector<std::string> args = {"a b", "", "$HOME", "x;rm -rf /", "*", "--o=1"};
  ProcessResult r = Run(tool, args);
  ASSERT_FALSE(r.start_error) << r.start_error.text();
  EXPECT_EQ(r.stdout_bytes, "[a b][][$HOME][x;rm -rf /][*][--o=1]");
  EXPECT_EQ(ExitText(r), "");
}

TEST_F(SubprocessTest, WorkingDirectoryEnvironmentAndEmptyStdin) {
  // Set before Run because the tool inherits the caller's environment as it is at the call.
  ASSERT_EQ(::setenv("CORE_SUBPROCESS_TEST_VAR", "v1", 1), 0);
  // cat would block forever on an inherited terminal or pipe; /dev/null ends it at once.
  std::string tool = Tool("t", "pwd; echo \"$CORE_SUBPROCESS_TEST_VAR\"; cat; echo end");
  ProcessResult r = Run(tool);
  ::unsetenv("CORE_SUBPROCESS_TEST_VAR");
  ASSERT_FALSE(r.start_error) << r.start_error.text();
  char real[4096];
  // The expected directory is resolved with realpath so a temp directory reached through a symlink
  // still matches pwd's output.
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
  // Standard error totals 6,000,000 + 1,000,000 = 7,000,000 bytes, far above the 64 KiB default
  // cap, so the cap is raised to keep all of it.
  ProcessResult r = Run(tool, {}, {.stderr_cap = 8000000});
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
      {dir_.Join("missing"), dir_.path(),
       "exec " + dir_.Join("missing") + ": no such file or directory"},
      {not_exec, dir_.path(), "exec " + not_exec + ": permission denied"},
      {tool, dir_.Join("nodir"), "chdir " + dir_.Join("nodir") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    // Called directly because the fixture's Run always uses the temp directory as the working
    // directory.
    ProcessResult r = DefaultProcessRunner().Run(c.path, {}, c.workdir, {});
    ASSERT_TRUE(r.start_error) << c.path;
    EXPECT_EQ(r.start_error.text(), c.want);
    EXPECT_EQ(r.stdout_bytes, "");
  }
}

TEST_F(SubprocessTest, SignalEndsTheRun) {
  // $$ is the script shell's own pid, so it sends SIGKILL to itself after printing; output written
  // before the signal is still returned.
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
  // 128 MiB is below dd's 200M block, so its allocation fails and it exits non-zero.
  ProcessResult limited = Run(tool, {}, {.address_space = 128ull << 20});
  ASSERT_FALSE(limited.start_error) << limited.start_error.text();
  EXPECT_TRUE(limited.exited);
  EXPECT_NE(limited.exit_status, 0);
  EXPECT_NE(limited.stderr_bytes.find("memory exhausted"), std::string::npos)
      << limited.stderr_bytes;

  // 2 GiB leaves room for the 200M block, so the same command succeeds.
  ProcessResult roomy = Run(tool, {}, {.address_space = 2ull << 30});
  ASSERT_FALSE(roomy.start_error) << roomy.start_error.text();
  EXPECT_EQ(roomy.exit_status, 0) << roomy.stderr_bytes;
}

TEST_F(SubprocessTest, DescriptorsWithoutCloexecDoNotLeakIntoTheTool) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  // /proc/$$/fd/N exists only if the script shell still has descriptor N open.
  std::string tool = Tool("t", "if [ -e /proc/$$/fd/" + std::to_string(leaky) +
                                   " ]; then echo leaked; else echo closed; fi");
  // The descriptor stays open in this process across Run, so only the runner can keep it from the
  // tool.
  ProcessResult r = Run(tool);
  ::close(leaky);
  ASSERT_FALSE(r.start_error) << r.start_error.text();
  EXPECT_EQ(r.stdout_bytes, "closed\n");
}

TEST_F(SubprocessTest, ConcurrentRunsKeepTheirOwnOutput) {
  // $1 is echoed on both streams and $2 becomes the exit status, so every run's result is
  // distinguishable from the others.
  std::string tool = Tool("t", "printf \"$1\"; printf \"$1\" >&2; exit $2");
  constexpr int kRuns = 8;
  std::vector<ProcessResult> results(kRuns);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i) {
      threads.emplace_back([&, i] {
        results[i] = Run(tool, {"run" + std::to_string(i), std::to_string(i)});
      });
    }
  }
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_FALSE(results[i].start_error) << results[i].start_error.text();
    EXPECT_EQ(results[i].stdout_bytes, "run" + std::to_string(i));
    EXPECT_EQ(results[i].stderr_bytes, "run" + std::to_string(i));
    EXPECT_EQ(results[i].exit_status, i);
  }
}

TEST_F(SubprocessTest, TimeLimitKillsTheToolAndItsChildren) {
  // The tool leaves a child of its own that would keep the output pipes open.
  std::string pidfile = dir_.Join("pid");
  // wait keeps the script alive until it is killed; "started" shows output written before the kill
  // is kept.
  std::string tool = Tool("t", "sleep 1000 & echo $! > " + pidfile + "\nprintf started\nwait");
  ProcessResult r = Run(tool, {}, {.time_limit = std::chrono::milliseconds(300)});
  ASSERT_TRUE(r.start_error);
  EXPECT_TRUE(r.start_error.Is(ErrorKind::kTimedOut)) << r.start_error.text();
  // The 300 ms limit is reported as "0.3s".
  EXPECT_EQ(r.start_error.text(), "timed out after 0.3s");
  EXPECT_EQ(r.stdout_bytes, "started");
  pid_t child = WaitForPidFile(pidfile);
  ASSERT_GT(child, 0);
  // The background sleep shares the tool's process group, so it must be killed too.
  EXPECT_TRUE(core::testing::WaitProcessGone(child));
}

TEST_F(SubprocessTest, CancelKillsTheGroup) {
  std::string pidfile = dir_.Join("pid");
  std::string tool = Tool("t", "sleep 1000 & echo $! > " + pidfile + "\nwait");
  CancelToken token;
  pid_t child = -1;
  std::jthread canceller([&] {
    // Cancelling only after the child's pid is written ensures there is a group member to check.
    child = WaitForPidFile(pidfile);
    token.Cancel();
  });
  ProcessResult r = Run(tool, {}, {.cancel = &token});
  canceller.join();
  ASSERT_TRUE(r.start_error);
  EXPECT_TRUE(r.start_error.Is(ErrorKind::kCancelled)) << r.start_error.text();
  EXPECT_EQ(r.start_error.text(), "cancelled");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(core::testing::WaitProcessGone(child));

  // A token cancelled before the run starts nothing.
  std::string marker = dir_.Join("ran");
  // The token stays cancelled, so this run must fail before starting; the marker file's absence
  // proves the script never ran.
  ProcessResult again = Run(Tool("u", "touch " + marker), {}, {.cancel = &token});
  EXPECT_TRUE(again.start_error.Is(ErrorKind::kCancelled));
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST_F(SubprocessTest, LeftoverChildrenDieWhenTheToolEnds) {
  // Without a time limit the run would wait for the pipes forever if the
  // background child kept them open.
  std::string tool = Tool("t", "sleep 1000 &\necho $!");
  ProcessResult r = Run(tool);
  ASSERT_FALSE(r.start_error) << r.start_error.text();
  EXPECT_EQ(r.exit_status, 0);
  // atol stops at the newline echo prints after the pid.
  pid_t child = static_cast<pid_t>(std::atol(r.stdout_bytes.c_str()));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(core::testing::WaitProcessGone(child));
}

TEST_F(SubprocessTest, OutputCapsKeepTheTail) {
  std::string tool = Tool("t",
                          "head -c 300000 /dev/zero | tr '\\0' a\nprintf END\n"
                          "head -c 200000 /dev/zero | tr '\\0' b >&2\nprintf LAST >&2");
  // Stdout is 300,000 'a' plus "END" = 300,003 bytes; keeping 1000 leaves 997 'a' plus "END" and
  // drops 299,003. Stderr is 200,000 'b' plus "LAST" = 200,004; keeping 10 leaves 6 'b' plus
  // "LAST".
  ProcessResult r = Run(tool, {}, {.stdout_cap = 1000, .stderr_cap = 10});
  ASSERT_FALSE(r.start_error) << r.start_error.text();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.stdout_bytes, std::string(997, 'a') + "END");
  EXPECT_EQ(r.stdout_dropped, 300003u - 1000u);
  EXPECT_EQ(r.stderr_bytes, "bbbbbbLAST");
  EXPECT_EQ(r.stderr_dropped, 200004u - 10u);

  // By default standard output (an image) is kept whole and a report is cut.
  ProcessResult dflt = Run(tool);
  // The default stdout cap of 1 GiB keeps all 300,003 bytes.
  EXPECT_EQ(dflt.stdout_bytes.size(), 300003u);
  EXPECT_EQ(dflt.stdout_dropped, 0u);
  EXPECT_EQ(dflt.stderr_bytes.size(), kDefaultStderrCap);
  EXPECT_EQ(dflt.stderr_bytes.substr(dflt.stderr_bytes.size() - 5), "bLAST");
  EXPECT_EQ(dflt.stderr_dropped, 200004u - kDefaultStderrCap);
}

TEST_F(SubprocessTest, ToolDiesWithTheProcessThatStartedIt) {
  std::string pidfile = dir_.Join("pid");
  std::string tool = Tool("t", "echo $$ > " + pidfile + "\nexec sleep 1000");
  // The tool is started from a forked helper so that the process that started it can be killed
  // without ending the test.
  pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // _exit keeps the forked child from running the test framework's exit handlers.
    DefaultProcessRunner().Run(tool, {}, dir_.path(), {});
    ::_exit(0);
  }
  pid_t tool_pid = WaitForPidFile(pidfile);
  ASSERT_GT(tool_pid, 0);
  // SIGKILL gives the helper no chance to clean up, so only the kernel's parent-death signal can
  // end the tool.
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  EXPECT_TRUE(core::testing::WaitProcessGone(tool_pid));
}

TEST_F(SubprocessTest, KillAllToolsStopsRunningAndLaterRuns) {
  // In a child process: after KillAllTools no tool can run in that process.
  std::string pidfile = dir_.Join("pid");
  std::string tool = Tool("t", "echo $$ > " + pidfile + "\nexec sleep 1000");
  // EXPECT_EXIT runs the block in a child process, so KillAllTools' permanent effect never reaches
  // the other tests; exit codes 2, 3 and 4 tell which step failed.
  EXPECT_EXIT(
      {
        ProcessResult r;
        std::thread runner([&] { r = DefaultProcessRunner().Run(tool, {}, dir_.path(), {}); });
        if (WaitForPidFile(pidfile) <= 0) std::_Exit(2);
        KillAllTools();
        runner.join();
        if (!r.start_error.Is(ErrorKind::kCancelled)) std::_Exit(3);
        ProcessResult later = DefaultProcessRunner().Run(tool, {}, dir_.path(), {});
        std::_Exit(later.start_error.Is(ErrorKind::kCancelled) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace core
