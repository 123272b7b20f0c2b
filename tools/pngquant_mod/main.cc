// pngquant-mod: runs the system's pngquant with exactly the arguments given,
// passes its standard output, standard error and exit status through, and after
// a successful run puts the colour chunks (ICC profile, sRGB, gamma,
// chromaticities) that pngquant dropped back into each output file. pngquant
// drops them without converting the pixels, so without this a wide-gamut image
// would come out with shifted colours.
//
// For a single image (the way the PNG route calls it) it also keeps quantising
// from costing bytes: an image that already has few colours is quantised without
// dithering, and a quantised result that ends no smaller after the route's
// lossless recompression than the input itself is given up, with exit status 99
// as pngquant gives when the quality range cannot be met, so that the route
// goes on with the input; the reason goes to standard error.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/pngquant_mod/args.h"
#include "tools/pngquant_mod/color_chunks.h"
#include "tools/pngquant_mod/lossless_choice.h"

namespace {

constexpr char kPngquant[] = CORE_PNGQUANT_PATH;
// pngquant's exit status for "the quality range cannot be met, nothing written".
constexpr int kNotQuantised = 99;

std::optional<std::vector<std::uint8_t>> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Replaces the file at path by bytes through a temporary file in the same
// directory, so that a failed write never leaves half a PNG behind.
core::Error ReplaceFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const std::string tmp = path + ".pngquant-mod.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      const int e = errno;
      std::remove(tmp.c_str());
      return core::Error::FromErrno(e, "write", tmp);
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    std::remove(tmp.c_str());
    return core::Error::FromErrno(e, "rename", path);
  }
  return core::Error();
}

// Runs pngquant with our own standard streams; returns its wait status.
int RunPngquant(char** argv) {
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "pngquant-mod: %s\n",
                 core::Error::FromErrno(errno, "fork").text().c_str());
    std::exit(1);
  }
  if (pid == 0) {
    argv[0] = const_cast<char*>(kPngquant);
    execv(kPngquant, argv);
    std::fprintf(stderr, "pngquant-mod: %s\n",
                 core::Error::FromErrno(errno, "exec", kPngquant).text().c_str());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "pngquant-mod: %s\n",
                   core::Error::FromErrno(errno, "wait").text().c_str());
      std::exit(1);
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const std::vector<core::pngquant::FilePair> files = core::pngquant::FindFiles(args);
  // Read the inputs first: an output may replace its own input.
  std::vector<std::optional<std::vector<std::uint8_t>>> inputs;
  for (const auto& f : files) inputs.push_back(ReadFile(f.input));

  // An image that already has few colours is quantised without dithering:
  // dithering one only adds noise, which deflates badly. Fewer colours without
  // it may still pay; whether they do is decided below like for any image.
  const bool single = files.size() == 1 && inputs[0].has_value();
  const bool few_colours = single && core::pngquant::FewColoursReason(*inputs[0]).has_value();
  std::vector<char*> pngquant_argv(argv, argv + argc + 1);  // with the closing null
  char no_dithering[] = "--nofs";
  if (few_colours) pngquant_argv.insert(pngquant_argv.begin() + 1, no_dithering);

  const int status = RunPngquant(pngquant_argv.data());
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    std::raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (code != 0) return code;

  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!inputs[i]) continue;
    const auto output = ReadFile(files[i].output);
    if (!output) continue;  // not written (e.g. skipped); pngquant has said why
    auto [mended, err] = core::pngquant::RestoreColorChunks(*inputs[i], *output);
    if (!err && mended) err = ReplaceFile(files[i].output, *mended);
    if (err) {
      std::fprintf(stderr, "pngquant-mod: %s: %s\n", files[i].output.c_str(), err.text().c_str());
      return 1;
    }
  }
  if (single) {
    const auto output = ReadFile(files[0].output);
    if (!output) return 0;
    auto [choice, err] = core::pngquant::ChooseLossless(*inputs[0], *output);
    if (err) {
      std::fprintf(stderr, "pngquant-mod: %s: %s\n", files[0].output.c_str(), err.text().c_str());
      return 1;
    }
    if (choice.keep_input) {
      // The output may be the input itself: put the input's bytes back.
      if (core::Error e = ReplaceFile(files[0].output, *inputs[0]); e) {
        std::fprintf(stderr, "pngquant-mod: %s: %s\n", files[0].output.c_str(), e.text().c_str());
        return 1;
      }
      std::fprintf(
          stderr,
          "pngquant-mod: %s: not quantised: %zu bytes quantised%s against %zu bytes without "
          "quantising, after recompression\n",
          files[0].input.c_str(), choice.quantised,
          few_colours ? " (few colours, no dithering)" : "", choice.lossless);
      return kNotQuantised;
    }
  }
  return 0;
}
