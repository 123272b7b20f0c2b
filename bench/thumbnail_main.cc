// thumbnail-cli: a small driver for timing the scaled JPEG re-encoder and the
// thumbnail builder as whole commands (hyperfine, /usr/bin/time -v). Not installed.
//
//   thumbnail-cli thumb IN OUT.png           MakeThumbnail, then PNGImageToBytes, written to
//   OUT.png thumbnail-cli resize IN OUT W H          Resize (quality 100, in memory), bytes written
//   to OUT thumbnail-cli epeg IN OUT SIZE QUALITY   Thumbnail with ScaleTypeFitMax thumbnail-cli
//   synth W H OUT.ppm [SEED]   a synthetic photo-like picture as binary PPM thumbnail-cli pngsynth
//   W H OUT.png [SEED] the same with alpha, as PNG
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "epeg/epeg_bridge.h"
#include "img/thumbnail.h"
#include "testing/test_images.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: thumbnail-cli thumb IN OUT.png\n"
               "       thumbnail-cli resize IN OUT W H\n"
               "       thumbnail-cli epeg IN OUT SIZE QUALITY\n"
               "       thumbnail-cli synth W H OUT.ppm [SEED]\n"
               "       thumbnail-cli pngsynth W H OUT.png [SEED]\n");
  return 2;
}

int writeOut(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  if (!core::img::testimg::WriteBytes(path, bytes)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}

int fail(const core::Error& err) {
  std::fprintf(stderr, "%s\n", err.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  if (cmd == "thumb" && args.size() == 3) {
    auto [image, err] = core::img::MakeThumbnail(args[1]);
    if (err) return fail(err);
    auto [png, perr] = core::img::PNGImageToBytes(image);
    if (perr) return fail(perr);
    return writeOut(args[2], png);
  }
  if (cmd == "resize" && args.size() == 5) {
    auto [bytes, err] =
        core::epeg::Resize(args[1], "", std::atoi(args[3].c_str()), std::atoi(args[4].c_str()));
    if (err) return fail(err);
    return writeOut(args[2], bytes);
  }
  if (cmd == "epeg" && args.size() == 5) {
    auto [bytes, err] =
        core::epeg::Thumbnail(args[1], std::atoi(args[3].c_str()), std::atoi(args[4].c_str()),
                              core::epeg::ScaleTypeFitMax);
    if (err) return fail(err);
    return writeOut(args[2], bytes);
  }
  if ((cmd == "synth" || cmd == "pngsynth") && (args.size() == 4 || args.size() == 5)) {
    const int w = std::atoi(args[1].c_str());
    const int h = std::atoi(args[2].c_str());
    const auto seed = static_cast<std::uint32_t>(args.size() == 5 ? std::atoi(args[4].c_str()) : 1);
    const core::img::Image img =
        core::img::testimg::SyntheticPhoto(w, h, cmd == "synth" ? 3 : 4, seed);
    if (img.empty()) return usage();
    if (cmd == "pngsynth") {
      auto [png, err] = core::img::PNGImageToBytes(img);
      if (err) return fail(err);
      return writeOut(args[3], png);
    }
    std::FILE* f = std::fopen(args[3].c_str(), "wb");
    if (f == nullptr) return 1;
    std::fprintf(f, "P6\n%d %d\n255\n", w, h);
    const bool ok = std::fwrite(img.pixels.data(), 1, img.pixels.size(), f) == img.pixels.size();
    return (std::fclose(f) == 0 && ok) ? 0 : 1;
  }
  return usage();
}
