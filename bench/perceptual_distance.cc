// perceptual-distance ORIGINAL RESULT: the butteraugli distance of a PNG or GIF
// result from its original (tools/perceptual: every frame as shown, alpha over
// black and white), measured exactly over every pixel and as the tools' guard
// estimates it within its budget. Prints "exact estimate" (two decimals).
// Exit status 1 with a message when the two cannot be compared.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/perceptual/distance.h"
#include "tools/perceptual/pictures.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

core::Error Add(const Bytes& a, const Bytes& b, core::perceptual::Comparison* c) {
  if (a.size() >= 3 && a[0] == 'G' && a[1] == 'I' && a[2] == 'F')
    return core::perceptual::AddGifFrames(a, b, c);
  auto [pa, ea] = core::perceptual::DecodePng(a);
  if (ea) return ea;
  auto [pb, eb] = core::perceptual::DecodePng(b);
  if (eb) return eb;
  return c->Add(pa, pb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: perceptual-distance ORIGINAL RESULT\n");
    return 2;
  }
  const Bytes a = Read(argv[1]);
  const Bytes b = Read(argv[2]);
  double d[2] = {0, 0};
  const std::uint64_t budgets[2] = {core::perceptual::kExactBudget,
                                    core::perceptual::kDefaultBudgetPixels};
  for (int i = 0; i < 2; ++i) {
    core::perceptual::Comparison c(budgets[i]);
    core::Error err = Add(a, b, &c);
    if (!err) err = c.Distance().err;
    if (err) {
      std::fprintf(stderr, "perceptual-distance: %s\n", err.text().c_str());
      return 1;
    }
    d[i] = c.Distance().value;
  }
  std::printf("%.2f %.2f\n", d[0], d[1]);
  return 0;
}
