/*
 * Decides from gifsicle's arguments whether a lossy run can be checked, and judges a lossy GIF
 * against its reference. MakePlan walks the arguments once: it drops the lossy and output options
 * from the lossless command and keeps the resize and optimise forms. It returns a default Plan,
 * with check false, on any other dash option, a missing option value, or anything but a lossy run
 * with exactly one input. DamageReason compares the two GIFs' frames perceptually and explains any
 * failure or excess.
 */
#include "tools/gifsicle_mod/gif_guard.h"

#include <cstdio>

#include "tools/perceptual/bound.h"
#include "tools/perceptual/distance.h"
#include "tools/perceptual/pictures.h"

namespace core::gifguard {
namespace {

// "-O" alone and "-O" followed only by digits count, but "--optimizex" does not, because its
// prefix check also requires "=" or the exact word.
bool IsOptimize(std::string_view a) {
  if (a.starts_with("--optimize")) return a == "--optimize" || a.starts_with("--optimize=");
  if (!a.starts_with("-O")) return false;
  for (const char c : a.substr(2))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Plan MakePlan(std::span<const std::string_view> args) {
  Plan plan;
  bool lossy = false;
  int inputs = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--lossy" || a.starts_with("--lossy=")) {
      lossy = true;
      continue;  // left out of the lossless command
    }
    // "-" means standard output, so output stays nullopt; neither form enters lossless_args, which
    // makes the lossless run write to standard output.
    if (a == "-o" || a == "--output") {
      if (i + 1 >= args.size()) return Plan();
      const std::string_view out = args[++i];
      if (out != "-") plan.output = std::string(out);
      continue;
    }
    if (a.starts_with("--output=")) {
      if (a.substr(9) != "-") plan.output = std::string(a.substr(9));
      continue;
    }
    if (a == "--resize") {
      if (i + 1 >= args.size()) return Plan();
      plan.resize = true;
      plan.lossless_args.emplace_back(a);
      plan.lossless_args.emplace_back(args[++i]);
      continue;
    }
    if (a.starts_with("--resize=")) {
      plan.resize = true;
    } else if (!IsOptimize(a)) {
      // A lone "-" (standard input) also lands here and cancels the check.
      if (a.empty() || a[0] == '-') return Plan();  // an option the check does not know
      plan.input = std::string(a);
      ++inputs;
    }
    plan.lossless_args.emplace_back(a);
  }
  plan.check = lossy && inputs == 1;
  if (!plan.check) return Plan();
  return plan;
}

std::optional<std::string> DamageReason(std::span<const std::uint8_t> reference,
                                        std::span<const std::uint8_t> lossy) {
  perceptual::Comparison comparison;
  if (Error err = perceptual::AddGifFrames(reference, lossy, &comparison); err)
    return "cannot compare the lossy result with the input: " + err.text();
  auto [distance, err] = comparison.Distance();
  if (err) return "cannot compare the lossy result with the input: " + err.text();
  // A distance exactly at the bound is still kept.
  if (distance <= perceptual::kDefaultBound) return std::nullopt;
  char text[160];
  std::snprintf(text, sizeof text, "butteraugli distance %.2f above the bound %.2f", distance,
                perceptual::kDefaultBound);
  return std::string(text);
}

}  // namespace core::gifguard
