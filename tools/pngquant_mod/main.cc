// pngquant-mod: quantises a PNG to a palette.
//
// The PNG route's way of calling it (one input, --output=FILE, --quality=MIN-MAX,
// -f; also --speed and --nofs) is done in process (quantise.h): the picture is
// decoded once, its palette chosen once (on a sample of a large picture) and
// the pixels remapped to it. Exit status 99 when the quality range cannot be
// met, with nothing written, as pngquant gives. Every other command line, and a
// file that does not decode, goes to the system's pngquant with exactly the
// arguments given, whose standard output, standard error and exit status pass
// through.
//
// Either way the colour chunks (ICC profile, sRGB, gamma, chromaticities) of
// the input are put into the output: the pixels are quantised as they are,
// without conversion, so without them a wide-gamut image would come out with
// shifted colours.
//
// For a single image it also keeps quantising from costing bytes: an image that
// already has few colours is quantised without dithering, and a quantised
// result that ends no smaller after the route's lossless recompression than the
// input itself is given up, with exit status 99 so that the route goes on with
// the input; the reason goes to standard error. Before giving up a dithered
// result it tries once more without dithering: on smooth pictures the dithering
// noise is what deflates badly, and the plain remap, still held to the same
// quality range, is often far smaller than the lossless input.
// A quantised result that would be kept is kept only while it still looks like
// the input (perceptual_guard.h); otherwise it is given up the same way.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/common/file_bytes.h"
#include "tools/pngquant_mod/args.h"
#include "tools/pngquant_mod/color_chunks.h"
#include "tools/pngquant_mod/lossless_choice.h"
#include "tools/pngquant_mod/perceptual_guard.h"
#include "tools/pngquant_mod/quantise.h"

namespace {

constexpr char kPngquant[] = CORE_PNGQUANT_PATH;
// pngquant's exit status for "the quality range cannot be met, nothing written".
constexpr int kNotQuantised = 99;
// The temporary file beside an output while it is replaced.
constexpr char kTmpSuffix[] = ".pngquant-mod.tmp";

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

int Fail(const std::string& path, const core::Error& err) {
  std::fprintf(stderr, "pngquant-mod: %s: %s\n", path.c_str(), err.text().c_str());
  return 1;
}

// Runs pngquant and puts the colour chunks back into every output it wrote.
// Returns the exit status to pass on: pngquant's own when it failed (a signal
// that ended it ends us the same way), 1 when mending failed, else 0.
int QuantiseAndMend(std::vector<char*>& argv, const std::vector<core::pngquant::FilePair>& files,
                    const std::vector<std::optional<std::vector<std::uint8_t>>>& inputs) {
  const int status = RunPngquant(argv.data());
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    std::raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (code != 0) return code;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!inputs[i]) continue;
    const auto output = core::tools::ReadFileBytes(files[i].output);
    if (!output) continue;  // not written (e.g. skipped); pngquant has said why
    auto [mended, err] = core::pngquant::RestoreColorChunks(*inputs[i], *output);
    if (!err && mended) err = core::tools::ReplaceFileBytes(files[i].output, *mended, kTmpSuffix);
    if (err) return Fail(files[i].output, err);
  }
  return 0;
}

// Weighs the quantised file at output_path against the input; nullopt when
// nothing was written there. input_sizes carries the input's sizes from one
// call to the next.
core::Result<std::optional<core::pngquant::LosslessChoice>> ChooseForOutput(
    const std::vector<std::uint8_t>& input, const std::string& output_path,
    core::pngquant::LosslessSizes& input_sizes) {
  const auto output = core::tools::ReadFileBytes(output_path);
  if (!output) return {std::nullopt, core::Error()};
  auto [choice, err] = core::pngquant::ChooseLossless(input, *output, &input_sizes);
  if (err) return {std::nullopt, err};
  return {choice, core::Error()};
}

// One remap to the palette: the indices, the file it would write with the
// input's colour chunks put back (the lossless choice weighs them too), and
// what has been learnt about it so far.
struct Candidate {
  core::pngquant::Indexed indexed;
  std::vector<std::uint8_t> png;
  core::pngquant::LosslessSizes sizes;
  std::optional<std::optional<std::string>> damage;  // once measured: why it may not be kept
};

core::Result<Candidate> Remap(core::pngquant::Quantisation& quantisation,
                              const std::vector<std::uint8_t>& input, bool dither) {
  auto [indexed, err] = quantisation.Remap(dither);
  if (err) return {{}, err};
  auto [png, png_err] = core::pngquant::PalettePng(indexed, core::pngquant::kWriteDeflateLevel);
  if (png_err) return {{}, png_err};
  auto [mended, mend_err] = core::pngquant::RestoreColorChunks(input, png);
  if (mend_err) return {{}, mend_err};
  if (mended) png = std::move(*mended);
  Candidate c;
  c.indexed = std::move(indexed);
  c.png = std::move(png);
  return {std::move(c), core::Error()};
}

// Why the candidate may not be kept (the perceptual guard), measured once.
const std::optional<std::string>& DamageOf(Candidate& c, const core::pngquant::Picture& picture,
                                           std::span<const std::string_view> args) {
  if (!c.damage) {
    const std::vector<std::uint8_t> shown = core::pngquant::IndexedRgba(c.indexed);
    const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
    c.damage = core::pngquant::DamageReason(core::perceptual::RgbaView(w, h, picture.rgba),
                                            core::perceptual::RgbaView(w, h, shown),
                                            core::pngquant::QualityMax(args));
  }
  return *c.damage;
}

// Gives the quantisation up: the output gets the input's bytes (it may be the
// input itself), the reason goes to standard error, and the status is 99.
int GiveUp(const core::pngquant::FilePair& files, const std::vector<std::uint8_t>& input,
           const std::string& tried, std::size_t lossless) {
  return core::pngquant::NotQuantised(input, files,
                                      tried + " against " + std::to_string(lossless) +
                                          " bytes without quantising, after recompression");
}

// The route's call, in process. The palette is chosen once; a dithered remap
// that loses to the input is followed by one plain remap to the same palette.
// Results are compared with the input in memory, before anything is written.
//
// A close call between the dithered result and the input is settled on the
// full effort of the recompressor, the dearest step on a large picture. When
// that result is visibly damaged, and so is the plain remap, which clearly
// beats the input, one of the two would be kept and then given up for its
// damage whatever the close call says: the input is kept without making it.
int QuantiseInProcess(const core::pngquant::DirectRun& run, const std::vector<std::uint8_t>& input,
                      const core::pngquant::Picture& picture,
                      std::span<const std::string_view> args) {
  const std::string& out = run.files.output;
  auto [quantisation, err] = core::pngquant::Quantisation::Make(
      picture,
      {.min_quality = run.min_quality, .max_quality = run.max_quality, .speed = run.speed});
  if (err) return Fail(run.files.input, err);
  if (!quantisation) return kNotQuantised;  // below the quality range; pngquant says nothing
  const bool few_colours = core::pngquant::HasFewColours(input, picture.rgba);
  const bool dither = run.dither && !few_colours;

  core::pngquant::LosslessSizes input_sizes;
  auto [first, remap_err] = Remap(*quantisation, input, dither);
  if (remap_err) return Fail(out, remap_err);
  auto [choice, choice_err] =
      core::pngquant::ChooseLossless(input, first.png, &input_sizes, &first.sizes, true);
  if (choice_err) return Fail(out, choice_err);
  std::optional<Candidate> plain;
  if (!choice.settled && dither && DamageOf(first, picture, args)) {
    // Whichever of the two results would be kept, it would be given up for
    // the damage; if the plain one clearly beats the input, one would be.
    auto [p, plain_err] = Remap(*quantisation, input, false);
    if (plain_err) return Fail(out, plain_err);
    plain = std::move(p);
    if (const auto& damage = DamageOf(*plain, picture, args)) {
      auto [estimate, e] =
          core::pngquant::ChooseLossless(input, plain->png, &input_sizes, &plain->sizes, true);
      if (e) return Fail(out, e);
      if (estimate.settled && !estimate.keep_input)
        return core::pngquant::NotQuantised(input, run.files, *damage);
    }
  }
  if (!choice.settled) {
    auto [full, e] = core::pngquant::ChooseLossless(input, first.png, &input_sizes, &first.sizes);
    if (e) return Fail(out, e);
    choice = full;
  }

  Candidate* result = &first;
  std::string tried = std::to_string(choice.quantised) + " bytes quantised";
  if (choice.keep_input && dither) {
    if (!plain) {
      auto [p, plain_err] = Remap(*quantisation, input, false);
      if (plain_err) return Fail(out, plain_err);
      plain = std::move(p);
    }
    auto [plain_choice, e] =
        core::pngquant::ChooseLossless(input, plain->png, &input_sizes, &plain->sizes);
    if (e) return Fail(out, e);
    tried += ", " + std::to_string(plain_choice.quantised) + " without dithering,";
    choice = plain_choice;
    result = &*plain;
  } else if (choice.keep_input && few_colours) {
    tried += " (few colours, no dithering)";
  }
  if (choice.keep_input) return GiveUp(run.files, input, tried, choice.lossless);
  if (const auto& damage = DamageOf(*result, picture, args))
    return core::pngquant::NotQuantised(input, run.files, *damage);
  if (core::Error e = core::tools::ReplaceFileBytes(out, result->png, kTmpSuffix); e)
    return Fail(out, e);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (const auto run = core::pngquant::ParseDirectRun(args)) {
    if (const auto input = core::tools::ReadFileBytes(run->files.input)) {
      if (const auto picture = core::pngquant::DecodePicture(*input)) {
        return QuantiseInProcess(*run, *input, *picture, args);
      }
    }
  }
  const std::vector<core::pngquant::FilePair> files = core::pngquant::FindFiles(args);
  // Read the inputs first: an output may replace its own input.
  std::vector<std::optional<std::vector<std::uint8_t>>> inputs;
  for (const auto& f : files) inputs.push_back(core::tools::ReadFileBytes(f.input));

  // An image that already has few colours is quantised without dithering:
  // dithering one only adds noise, which deflates badly. Fewer colours without
  // it may still pay; whether they do is decided below like for any image.
  const bool single = files.size() == 1 && inputs[0].has_value();
  const bool few_colours = single && core::pngquant::FewColoursReason(*inputs[0]).has_value();
  std::vector<char*> pngquant_argv(argv, argv + argc + 1);  // with the closing null
  char no_dithering[] = "--nofs";
  if (few_colours) pngquant_argv.insert(pngquant_argv.begin() + 1, no_dithering);

  if (const int code = QuantiseAndMend(pngquant_argv, files, inputs); code != 0) return code;
  if (!single) return 0;

  const std::string& output_path = files[0].output;
  const std::vector<std::uint8_t>& input = *inputs[0];
  core::pngquant::LosslessSizes input_sizes;
  auto [choice, err] = ChooseForOutput(input, output_path, input_sizes);
  if (err) return Fail(output_path, err);
  if (!choice) return 0;  // not written; pngquant has said why
  if (!choice->keep_input) return core::pngquant::KeepIfUndamaged(input, files[0], args);
  std::string tried = std::to_string(choice->quantised) + " bytes quantised";
  if (few_colours) {
    tried += " (few colours, no dithering)";
  } else {
    // The dithered result lost to the input. The output may be the input
    // itself, so the input's bytes go back before pngquant reads it again.
    if (core::Error e = core::tools::ReplaceFileBytes(output_path, input, kTmpSuffix); e)
      return Fail(output_path, e);
    pngquant_argv.insert(pngquant_argv.begin() + 1, no_dithering);
    const int code = QuantiseAndMend(pngquant_argv, files, inputs);
    if (code != 0 && code != kNotQuantised) return code;
    if (code == kNotQuantised) {
      tried += " (without dithering: below the quality range)";
    } else {
      auto [plain, plain_err] = ChooseForOutput(input, output_path, input_sizes);
      if (plain_err) return Fail(output_path, plain_err);
      if (!plain) return 0;
      if (!plain->keep_input) return core::pngquant::KeepIfUndamaged(input, files[0], args);
      tried += ", " + std::to_string(plain->quantised) + " without dithering,";
    }
  }
  // The output may be the input itself: put the input's bytes back.
  if (core::Error e = core::tools::ReplaceFileBytes(output_path, input, kTmpSuffix); e)
    return Fail(output_path, e);
  std::fprintf(stderr,
               "pngquant-mod: %s: not quantised: %s against %zu bytes without quantising, after "
               "recompression\n",
               files[0].input.c_str(), tried.c_str(), choice->lossless);
  return kNotQuantised;
}
