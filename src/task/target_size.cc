#include "task/target_size.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/file_system.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "task/errors.h"

namespace core::task {

namespace {

// The scale search stops when the next probe would be less than this many pixels
// (of the longer side) above the largest candidate that was too small.
constexpr double kScaleMinStep = 10;
// The quality search stops when the next quality step is below this.
constexpr float kQualityMinStep = 2;
// The first probe of the scale search, in single precision on purpose: the
// product of the dimension and this factor is rounded to float before truncation.
constexpr float kFirstProbeScale = 0.99f;

bool tooLarge(std::int64_t size, std::int64_t target, std::int64_t tolerant) {
  return size - target > tolerant;
}
bool tooSmall(std::int64_t size, std::int64_t target, std::int64_t tolerant) {
  return target - size > tolerant;
}

template <typename F>
std::string formatShortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";  // cannot happen with a 64-byte buffer
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  std::size_t int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len);
  }
  return out;
}

// "%f": fixed-point with six decimals.
std::string formatFixed(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

}  // namespace

std::string FormatFloatV(double v) { return formatShortest(v); }

Error writeFile(const std::string& path, std::string_view bytes, std::uint32_t perm,
                FileSystem& fs) {
  return WriteFile(fs, path, bytes, perm);
}

bool HasFixedDimensions(const SizeSearchOptions* option) {
  return option != nullptr && option->targetWidth > 0 && option->targetHeight > 0;
}

double dLinearPow(double x, double a, double b, double c) { return std::pow((x - b) / a, c); }

PredictScale PredictWith(SizeModel model) {
  return [model](double sizePercent) { return dLinearPow(sizePercent, model.a, model.b, model.c); };
}

Result<std::string> CompressTargetSize(const std::string& input, const std::string& output,
                                       std::int64_t targetFileSize, double tolerance,
                                       const SizeSearchOptions* option,
                                       const ICompress& iCompress) {
  if (targetFileSize == 0) return {{}, errorTargetSizeRequired};

  StepResult r = iCompress.tryNormalCompress(input, output, option);
  if (r.err) return {std::move(r.bytes), r.err};

  std::int64_t size = static_cast<std::int64_t>(r.bytes.size());
  if (r.fileWritten) {
    auto [file_size, err] = FileSize(iCompress.fs(), output);
    if (err) return {std::move(r.bytes), err};
    size = file_size;
  }

  const auto tolerant = static_cast<std::int64_t>(static_cast<double>(targetFileSize) * tolerance);
  if (tooLarge(size, targetFileSize, tolerant)) {
    if (HasFixedDimensions(option)) {
      r = iCompress.findBestQuality(output, targetFileSize, tolerant,
                                    static_cast<float>(option->minQuality),
                                    static_cast<float>(option->maxQuality));
    } else {
      r = iCompress.findBestSize(input, output, targetFileSize, tolerant);
    }
    if (r.err) iCompress.fs().Remove(output).Ignore();
  }

  if (!r.err && !r.fileWritten) r.err = writeFile(output, r.bytes, 0666, iCompress.fs());
  return {std::move(r.bytes), r.err};
}

Result<std::string> predictScaleSearch(std::int64_t W, std::int64_t H, std::int64_t targetFileSize,
                                       std::int64_t tolerantSize, const ChangeSize& changeSize,
                                       const PredictScale& predictScale, SearchStats* stats) {
  const std::int64_t T = targetFileSize;
  const std::int64_t D = tolerantSize;
  const double initMax = static_cast<double>(std::max(W, H));
  int probes = 0;
  auto probe = [&](std::int64_t w, std::int64_t h) {
    ++probes;
    if (stats != nullptr) stats->probes = probes;
    return changeSize(w, h);
  };

  Candidate first = probe(static_cast<std::int64_t>(static_cast<float>(W) * kFirstProbeScale),
                          static_cast<std::int64_t>(static_cast<float>(H) * kFirstProbeScale));
  if (first.err) return {std::move(first.bytes), first.err};
  std::string held = std::move(first.bytes);
  const std::int64_t n = first.rs;
  double maxSize = static_cast<double>(n);
  auto sized = [&](const Error& e) {
    return maxSize > 0 ? errorWithSize(e, static_cast<std::int64_t>(maxSize)) : e;
  };

  // A 99 percent probe that is not too large is the answer: within tolerance it is
  // what the search looks for, and below the target any larger probe would have to
  // lie beyond the window (up to enlarging the picture), where the model's size
  // fraction exceeds 1 and means nothing.
  if (!tooLarge(n, T, D)) return {std::move(held), {}};

  double min = 0;
  double max = initMax;
  double minSize = 0;
  Error last_err;
  while (true) {
    if (last_err) return {std::move(held), sized(last_err)};

    const double ps = predictScale((static_cast<double>(T) - minSize) / (maxSize - minSize));
    const double p = min / initMax + (max / initMax - min / initMax) * ps;
    const double mid = p * initMax;
    log::Println(Sprintf("percentValue min:%s max:%s ps:%s mid:%s initMax:%s\n", formatFixed(min),
                         formatFixed(max), formatFixed(p), formatFixed(mid), formatFixed(initMax)));

    // The step rule ends a search whose window has closed. The other two keep a
    // prediction that is no number, or that falls outside the window (the 99
    // percent probe was not too large, so the size fraction exceeded 1), from
    // probing beyond the image or for ever.
    if (mid - min < kScaleMinStep || !(mid < max) || probes >= kMaxScaleProbes) {
      if (!held.empty()) return {std::move(held), {}};
      return {{}, sized(errorTargetSizePredictSearchNotFound)};
    }

    Candidate c = probe(static_cast<std::int64_t>(p * static_cast<double>(W)),
                        static_cast<std::int64_t>(p * static_cast<double>(H)));
    if (c.err) {
      last_err = c.err;
      continue;
    }
    log::Println(Sprintf("n: %d targetSize: %v tolerantSize: %v mid,min,max: %v %v %v rs: %v\n", n,
                         T, D, FormatFloatV(mid), FormatFloatV(min), FormatFloatV(max), c.rs));
    if (tooLarge(c.rs, T, D)) {
      maxSize = static_cast<double>(c.rs);
      max = mid;
    } else if (tooSmall(c.rs, T, D)) {
      held = std::move(c.bytes);
      minSize = static_cast<double>(c.rs);
      min = mid;
    } else {
      return {std::move(c.bytes), {}};
    }
  }
}

Result<std::string> qualityBisection(std::int64_t targetFileSize, std::int64_t tolerantSize,
                                     float min, float max, const EncodeAtQuality& encode) {
  const std::int64_t T = targetFileSize;
  const std::int64_t D = tolerantSize;
  std::int64_t maxSize = 0;
  bool has_held = false;
  std::string held;
  auto sized = [&](const Error& e) { return maxSize >= 1 ? errorWithSize(e, maxSize) : e; };

  while (true) {
    const float mid = (min + max) * 0.5f;
    if (mid - min < kQualityMinStep) {
      if (has_held) return {std::move(held), {}};
      return {{}, sized(errorTargetSizeBinarySearchNotFound)};
    }
    auto [bytes, err] = encode(static_cast<int>(mid));
    if (err) return {std::move(held), sized(err)};
    const auto length = static_cast<std::int64_t>(bytes.size());
    log::Println(Sprintf("n: %d targetSize: %v tolerantSize: %v mid,min,max: %v %v %v\n", length, T,
                         D, formatShortest(mid), formatShortest(min), formatShortest(max)));
    if (tooLarge(length, T, D)) {
      maxSize = length;
      max = mid;
    } else if (tooSmall(length, T, D)) {
      held = std::move(bytes);
      has_held = true;
      min = mid;
    } else {
      return {std::move(bytes), {}};
    }
  }
}

}  // namespace core::task
