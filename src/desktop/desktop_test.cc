// The desktop application as a person meets it, run as its own process under
// the virtual display and session bus that with_display.sh provides: a folder
// on the command line is listed by the in-process server, a second launch
// hands its file to the first window, and closing the window mid-batch leaves
// every original as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/batch_summary.h"
#include "testing/fake_tools.h"
#include "testing/task/task_test_env.h"
#include "testing/temp_dir.h"
#include "testing/test_images.h"
#include "testing/wait.h"
#include "testing/web/test_server.h"
#include "web/rpc.pb.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using core::testing::ReadFileOrDie;
using core::testing::TempDir;
using core::web::Response;
using core::web::Socket;
using core::web::testing::Frame;
using core::web::testing::GrpcWebBody;
using core::web::testing::ParseGrpcWebBody;
using core::web::testing::RawRequest;
using core::web::testing::RoundTrip;

// One run of build/image-compressor (or another program) with its standard
// output and error captured together.
class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::string> extraEnv) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      closed_ = true;
      changed_.notify_all();
    });
  }
  ~Process() {
    if (!exited_) {
      ::kill(pid_, SIGTERM);
      if (!WaitExitFor(30s)) ::kill(pid_, SIGKILL);
      WaitExitFor(30s);
    }
    reader_.join();
  }

  pid_t pid() const { return pid_; }

  // Waits until the output holds text; the limit only ends a test that hangs.
  bool WaitForOutput(const std::string& text, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      return output_.find(text) != std::string::npos || closed_;
    }) && output_.find(text) != std::string::npos;
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }

  // The exit status once the process ended (by its end of output, then waitpid).
  std::optional<int> WaitExitFor(std::chrono::seconds limit) {
    if (exited_) return status_;
    {
      std::unique_lock lock(mu_);
      if (!changed_.wait_for(lock, limit, [&] { return closed_; })) return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string output_;
  bool closed_ = false;
};

// The saved size in the sentence matches the bytes the files lost.
void BatchSummaryCheck(const std::string& told, std::int64_t saved) {
  core::desktop::BatchSummary summary{.compressed = 2, .savedBytes = saved};
  EXPECT_NE(told.find(core::desktop::SummaryText(summary)), std::string::npos)
      << told << " (saved " << saved << " bytes)";
}

std::string AppBinary() { return core::testing::BinaryDir() + "/image-compressor"; }

class DesktopTest : public ::testing::Test {
 protected:
  // Starts the first instance with args and waits for its server's port.
  Process& StartApp(std::vector<std::string> args) {
    std::vector<std::string> argv{AppBinary(), "--cache-dir", home_.Join("cache")};
    argv.insert(argv.end(), args.begin(), args.end());
    app_.emplace(argv, Env());
    const std::string marker = "page at http://127.0.0.1:";
    EXPECT_TRUE(app_->WaitForOutput(marker)) << app_->Output();
    const std::string out = app_->Output();
    const auto at = out.find(marker);
    if (at != std::string::npos) port_ = std::atoi(out.c_str() + at + marker.size());
    EXPECT_GT(port_, 0) << out;
    return *app_;
  }

  std::vector<std::string> Env() const {
    return {"XDG_CACHE_HOME=" + home_.Join("xdg-cache"), "XDG_CONFIG_HOME=" + home_.Join("config"),
            "XDG_DATA_HOME=" + home_.Join("data")};
  }

  // A unary call on the application's own server.
  template <typename Reply>
  Reply Call(std::string_view method, const std::string& request) {
    auto [socket, err] = Socket::ConnectLoopback(port_);
    EXPECT_FALSE(err) << err.text();
    socket.SetReceiveTimeout(60s);  // only ends a test that hangs
    Response res =
        RoundTrip(socket, RawRequest("POST", method, "application/grpc-web", Frame(request)));
    GrpcWebBody body = ParseGrpcWebBody(res.body(), false);
    Reply reply;
    EXPECT_EQ(body.Status(), 0) << method << " " << body.trailer;
    if (!body.messages.empty()) {
      EXPECT_TRUE(reply.ParseFromString(body.messages[0]));
    }
    return reply;
  }

  // Activates one of the running application's actions over the session bus,
  // as the desktop does (a notification's click, a launcher's action).
  void Activate(const std::string& name) {
    Process call(
        {"/usr/bin/gdbus", "call", "--session", "--dest", "org.imagecompressor.ImageCompressor",
         "--object-path", "/org/imagecompressor/ImageCompressor", "--method",
         "org.freedesktop.Application.ActivateAction", name, "[]", "{}"},
        {});
    EXPECT_EQ(call.WaitExitFor(60s), 0) << call.Output();
  }

  std::vector<std::string> RegisteredPaths() {
    std::vector<std::string> paths;
    const ImagesResponse reply = Call<ImagesResponse>("/Page/Images", "");
    for (const auto& image : reply.images()) paths.push_back(image.path());
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  std::string WritePhoto(const std::string& name, std::uint32_t seed) {
    const auto jpeg =
        core::img::testimg::EncodeJpeg(core::img::testimg::SyntheticPhoto(320, 240, 3, seed));
    return files_.WriteFile(name, std::string(jpeg.begin(), jpeg.end()));
  }

  TempDir home_;
  TempDir files_;
  std::optional<Process> app_;
  int port_ = 0;
};

TEST_F(DesktopTest, FolderArgumentIsListedInTheWindow) {
  const std::string a = WritePhoto("photos/a.jpg", 1);
  const std::string b = WritePhoto("photos/sub/b.jpg", 2);
  files_.WriteFile("photos/notes.txt", "not an image");
  Process& app = StartApp({files_.Join("photos")});
  ASSERT_TRUE(app.WaitForOutput("added 2 new images")) << app.Output();
  EXPECT_EQ(RegisteredPaths(), (std::vector<std::string>{a, b}));

  // The page in the window lists both: it asks for their thumbnails when it
  // draws their rows, and the display shows the first row's thumbnail (a
  // photo where the empty list has plain background) once WebKit has painted.
  ASSERT_TRUE(app.WaitForOutput("page shown in the window")) << app.Output();
  ASSERT_TRUE(app.WaitForOutput("image: thumbnail 1")) << app.Output();
  ASSERT_TRUE(app.WaitForOutput("image: thumbnail 2")) << app.Output();
  const std::string dir = core::testing::BinaryDir() + "/test-artifacts";
  std::filesystem::create_directories(dir);
  const std::string shot = dir + "/desktop-window.png";
  auto firstRowShowsAPhoto = [&] {
    std::filesystem::remove(shot);
    Process import({"/usr/bin/import", "-window", "root", shot}, {});
    if (import.WaitExitFor(60s) != 0) return false;
    Process measure({"/usr/bin/convert", shot, "-crop", "40x28+40+177", "-format",
                     "%[fx:standard_deviation]", "info:"},
                    {});
    return measure.WaitExitFor(60s) == 0 && std::atof(measure.Output().c_str()) > 0.1;
  };
  EXPECT_TRUE(core::testing::WaitUntil(firstRowShowsAPhoto, 60s)) << "see " << shot;
  EXPECT_GT(std::filesystem::file_size(shot), 5000u);
}

TEST_F(DesktopTest, SecondLaunchAddsItsFileToTheFirstAndExits) {
  const std::string first = WritePhoto("one/a.jpg", 3);
  const std::string second = WritePhoto("two/b.jpg", 4);
  Process& app = StartApp({files_.Join("one")});
  ASSERT_TRUE(app.WaitForOutput("added 1 new images")) << app.Output();

  Process again({AppBinary(), second}, Env());
  EXPECT_EQ(again.WaitExitFor(60s), 0) << again.Output();
  // The second process started no server of its own.
  EXPECT_EQ(again.Output().find("page at"), std::string::npos) << again.Output();
  ASSERT_TRUE(app.WaitForOutput("(first: " + second + ")")) << app.Output();
  EXPECT_EQ(RegisteredPaths(), (std::vector<std::string>{first, second}));
}

TEST_F(DesktopTest, EndOfABatchIsToldWithWhatItSaved) {
  const std::string a = WritePhoto("p/a.jpg", 5);
  const std::string b = WritePhoto("p/b.jpg", 6);
  const std::int64_t before =
      std::filesystem::file_size(a) + static_cast<std::int64_t>(std::filesystem::file_size(b));
  Process& app = StartApp({"--tool-dir", core::testing::BinaryDir() + "/tools", files_.Join("p")});
  ASSERT_TRUE(app.WaitForOutput("added 2 new images")) << app.Output();
  ASSERT_TRUE(app.WaitForOutput("page shown in the window")) << app.Output();

  CompressRequest compress;  // every image, in place, with the defaults
  Call<SuccessResponse>("/Service/Compress", compress.SerializeAsString());
  ASSERT_TRUE(app.WaitForOutput("batch ended: 2 images compressed, ")) << app.Output();
  const std::int64_t after =
      std::filesystem::file_size(a) + static_cast<std::int64_t>(std::filesystem::file_size(b));
  ASSERT_LT(after, before);
  // The sentence gives what the two files lost, as the page writes sizes.
  const std::string out = app.Output();
  const auto at = out.find("batch ended: 2 images compressed, ");
  const std::string told = out.substr(at, out.find('\n', at) - at);
  BatchSummaryCheck(told, before - after);
  // On the virtual display the window has the focus (the only window, no
  // window manager), so the person sees the page and gets no notification;
  // both are decided on the main loop before the line above is written.
  EXPECT_EQ(out.find("notified:"), std::string::npos) << out;
}

TEST_F(DesktopTest, BatchEndWhileAnotherWindowHasTheFocusIsNotified) {
  ASSERT_TRUE(gtk_init_check()) << "no display";
  WritePhoto("q/a.jpg", 7);
  WritePhoto("q/b.jpg", 8);
  Process& app = StartApp({"--tool-dir", core::testing::BinaryDir() + "/tools", files_.Join("q")});
  ASSERT_TRUE(app.WaitForOutput("added 2 new images")) << app.Output();
  ASSERT_TRUE(app.WaitForOutput("page shown in the window")) << app.Output();

  // Another window (this test's own) takes the focus from the application's.
  auto untilOnThisLoop = [](auto holds) {
    return core::testing::WaitUntil([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return holds();
    });
  };
  GtkWidget* other = gtk_window_new();
  gtk_window_present(GTK_WINDOW(other));
  ASSERT_TRUE(untilOnThisLoop([&] { return gtk_window_is_active(GTK_WINDOW(other)); }));

  CompressRequest compress;
  Call<SuccessResponse>("/Service/Compress", compress.SerializeAsString());
  EXPECT_TRUE(app.WaitForOutput("notified: 2 images compressed, ")) << app.Output();
  // The notification's click activates app.raise: the application's window
  // takes the focus back.
  Activate("raise");
  EXPECT_TRUE(untilOnThisLoop([&] { return !gtk_window_is_active(GTK_WINDOW(other)); }));
  gtk_window_destroy(GTK_WINDOW(other));
}

TEST_F(DesktopTest, ClosingMidBatchAsksThenLeavesEveryOriginal) {
  TempDir bin;
  core::testing::WriteBlockingTool(bin, "pngquant-mod");
  const std::string a = files_.WriteFile("d/a.png", core::task::testing::PngBytes(4008, 'a'));
  const std::string b = files_.WriteFile("d/b.png", core::task::testing::PngBytes(3008, 'b'));
  const std::string c = files_.WriteFile("d/c.png", core::task::testing::PngBytes(2008, 'c'));
  const std::vector<std::string> originals{ReadFileOrDie(a), ReadFileOrDie(b), ReadFileOrDie(c)};
  Process& app = StartApp({"--tool-dir", bin.path(), files_.Join("d")});
  ASSERT_TRUE(app.WaitForOutput("added 3 new images")) << app.Output();
  ASSERT_TRUE(app.WaitForOutput("page shown in the window")) << app.Output();

  CompressRequest compress;  // every image, in place, with the defaults
  Call<SuccessResponse>("/Service/Compress", compress.SerializeAsString());
  const std::vector<pid_t> tool = core::testing::TakeBlockingToolPids(bin);
  ASSERT_EQ(tool.size(), 2u);

  // Closing asks first, and nothing stops while the question is open.
  Activate("quit");
  ASSERT_TRUE(app.WaitForOutput("3 images are still being compressed — stop them and quit?"))
      << app.Output();
  EXPECT_FALSE(core::testing::ProcessEnded(tool[0]));

  Activate("stop-and-quit");
  EXPECT_EQ(app.WaitExitFor(60s), 0) << app.Output();
  for (pid_t pid : tool) EXPECT_TRUE(core::testing::WaitProcessGone(pid)) << pid;
  EXPECT_EQ(ReadFileOrDie(a), originals[0]);
  EXPECT_EQ(ReadFileOrDie(b), originals[1]);
  EXPECT_EQ(ReadFileOrDie(c), originals[2]);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(files_.Join("d")))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.png", "b.png", "c.png"}));
}

}  // namespace
