/*
 * Resizes 8-bit pictures with a separable Mitchell–Netravali filter, one row at a time. MakeAxis
 * precomputes, for each output index, its first input index, its tap count and its normalised
 * weights. PushRow converts an input row to floats, premultiplying colour by alpha, and adds it
 * into the vertical accumulator of every output row whose window covers it. PopRow filters a
 * finished accumulator horizontally, undoes the premultiplication and rounds to bytes. Resample
 * alternates the two: after each pushed row it pops every ready row. PushRow refuses a row while
 * an output row waits.
 */
#include "pixel/resample.h"

#include <algorithm>
#include <cmath>

namespace core::img {
namespace {

// Mitchell–Netravali support: the kernel is zero from |x| = 2 on.
constexpr double kSupport = 2.0;

// Output pixel x is the sum of count[x] weights times the input pixels from first[x] on. Each
// pixel's weights start at x * taps. C is a template argument, so the channel loops have a fixed
// length.
template <int C>
void FilterHorizontal(const float* in, int out_width, const int* first, const int* count,
                      const float* weights, int taps, float* out) {
  for (int x = 0; x < out_width; ++x) {
    const float* w = weights + static_cast<std::size_t>(x) * taps;
    const float* p = in + static_cast<std::size_t>(first[x]) * C;
    float acc[C] = {};
    for (int t = 0; t < count[x]; ++t) {
      for (int c = 0; c < C; ++c) acc[c] += w[t] * p[t * C + c];
    }
    for (int c = 0; c < C; ++c) out[x * C + c] = acc[c];
  }
}

// Rounds half up and clamps to 0..255. NaN fails v > 0 and becomes 0.
inline std::uint8_t ToByte(float v) {
  if (!(v > 0.0f)) return 0;  // also catches NaN
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(
      v + 0.5f);  // NOLINT(bugprone-incorrect-roundings): v lies in (0, 255)
}

}  // namespace

// The piecewise cubic with B = C = 1/3: k(0) = 8/9, both pieces give k(1) = 1/18, and k(2) = 0, so
// it is continuous and ends at the support.
double MitchellKernel(double x) {
  constexpr double B = 1.0 / 3.0;
  constexpr double C = 1.0 / 3.0;
  x = std::fabs(x);
  if (x < 1.0) {
    return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6.0;
  }
  if (x < 2.0) {
    return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x +
            (8 * B + 24 * C)) /
           6.0;
  }
  return 0.0;
}

// Equal sizes give a one-tap identity axis, which PopRow copies without filtering.
RowResampler::Axis RowResampler::MakeAxis(int in_size, int out_size) {
  Axis a;
  a.first.resize(out_size);
  a.count.resize(out_size);
  if (in_size == out_size) {
    a.identity = true;
    a.taps = 1;
    a.weights.assign(out_size, 1.0f);
    for (int i = 0; i < out_size; ++i) {
      a.first[i] = i;
      a.count[i] = 1;
    }
    return a;
  }
  const double scale = static_cast<double>(in_size) / out_size;
  const double widen = std::max(1.0, scale);  // stretch the kernel when shrinking
  const double radius = kSupport * widen;
  // The kernel is widened when shrinking. For 8 to 4, scale = widen = 2, radius = 4 and taps = 8 +
  // 2 = 10.
  a.taps = static_cast<int>(std::ceil(2 * radius)) + 2;
  a.weights.assign(static_cast<std::size_t>(out_size) * a.taps, 0.0f);
  std::vector<double> w(a.taps);
  for (int i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale;  // in input pixel coordinates
    // Input pixel j has its centre at j + 0.5.
    const int lo = static_cast<int>(std::floor(center - radius - 0.5));
    const int hi = static_cast<int>(std::ceil(center + radius - 0.5));
    const int first = std::clamp(lo, 0, in_size - 1);
    const int last = std::clamp(hi, 0, in_size - 1);
    const int n = last - first + 1;
    // Only the n slots this row uses are cleared; the rest of the buffer can hold older values.
    std::fill(w.begin(), w.begin() + n, 0.0);
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      const double k = MitchellKernel((j + 0.5 - center) / widen);
      if (k == 0.0) continue;
      // Positions outside the input add their weight to the nearest edge pixel, so the weights
      // still sum to the full kernel.
      w[std::clamp(j, 0, in_size - 1) - first] += k;  // edge pixels repeat
      sum += k;
    }
    a.first[i] = first;
    a.count[i] = n;
    float* out = a.weights.data() + static_cast<std::size_t>(i) * a.taps;
    // Dividing by the sum makes each row's weights add to 1, so a flat input stays flat.
    for (int t = 0; t < n; ++t) out[t] = static_cast<float>(w[t] / sum);
  }
  return a;
}

// The constructor sizes every buffer once; PushRow and PopRow allocate nothing.
RowResampler::RowResampler(int in_width, int in_height, int out_width, int out_height, int channels)
    : in_width_(in_width),
      in_height_(in_height),
      out_width_(out_width),
      out_height_(out_height),
      channels_(channels),
      alpha_(channels == 2 || channels == 4),
      h_(MakeAxis(in_width, out_width)),
      v_(MakeAxis(in_height, out_height)) {
  // How many output windows cover each input row; the most is how many
  // accumulators are live at once.
  std::vector<int> cover(static_cast<std::size_t>(in_height_) + 1, 0);
  // A difference array: +1 where a window starts and -1 one past its end. The running sum at input
  // row j is how many windows contain j.
  for (int y = 0; y < out_height_; ++y) {
    ++cover[v_.first[y]];
    --cover[v_.first[y] + v_.count[y]];
  }
  int live = 0;
  // At least 1, so the modulo in Accumulator never divides by zero.
  acc_rows_ = 1;
  for (int j = 0; j < in_height_; ++j) {
    live += cover[j];
    acc_rows_ = std::max(acc_rows_, live);
  }
  const std::size_t in_floats = static_cast<std::size_t>(in_width_) * channels_;
  acc_.resize(static_cast<std::size_t>(acc_rows_) * in_floats);
  row_.resize(in_floats);
  out_.resize(static_cast<std::size_t>(out_width_) * channels_);
}

// Accumulators are reused as a ring by out_row % acc_rows_. This relies on no more than acc_rows_
// windows being open at once.
float* RowResampler::Accumulator(int out_row) {
  return acc_.data() + static_cast<std::size_t>(out_row % acc_rows_) * in_width_ * channels_;
}

bool RowResampler::Ready() const {
  // The next output row is ready once every input row of its window has been pushed.
  return rows_out_ < out_height_ && rows_in_ >= v_.first[rows_out_] + v_.count[rows_out_];
}

bool RowResampler::PushRow(const std::uint8_t* row) {
  // Refusing while a row is ready makes the caller pop it before a further row could start a
  // window sharing its ring slot.
  if (rows_in_ >= in_height_ || Ready()) return false;
  const std::size_t n = static_cast<std::size_t>(in_width_) * channels_;
  float* p = row_.data();
  if (alpha_) {
    for (std::size_t i = 0; i < n; i += channels_) {
      // Colour is premultiplied by alpha / 255 while alpha stays in 0..255. For example, (200,
      // 100, 50, 128) stores colour 200 * 128 / 255 ≈ 100.4, so transparent pixels do not spread
      // their colour.
      const float a = row[i + channels_ - 1] * (1.0f / 255.0f);
      for (int c = 0; c < channels_ - 1; ++c) p[i + c] = row[i + c] * a;
      p[i + channels_ - 1] = row[i + channels_ - 1];
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) p[i] = row[i];
  }
  const int j = rows_in_;
  // Add the row into every output row whose window covers it; the first row of
  // a window starts its accumulator.
  for (int y = next_open_; y < out_height_ && v_.first[y] <= j; ++y) {
    const int t = j - v_.first[y];
    if (t >= v_.count[y]) continue;
    const float w = v_.weights[static_cast<std::size_t>(y) * v_.taps + t];
    float* acc = Accumulator(y);
    // The first row of a window assigns rather than adds, so a reused slot needs no clearing.
    if (t == 0) {
      for (std::size_t i = 0; i < n; ++i) acc[i] = w * p[i];
    } else {
      for (std::size_t i = 0; i < n; ++i) acc[i] += w * p[i];
    }
  }
  ++rows_in_;
  // Windows that have received all their rows are skipped by later pushes.
  while (next_open_ < out_height_ && v_.first[next_open_] + v_.count[next_open_] <= rows_in_)
    ++next_open_;
  return true;
}

bool RowResampler::PopRow(std::uint8_t* out) {
  if (!Ready()) return false;
  const float* acc = Accumulator(rows_out_);
  float* f = out_.data();
  const std::size_t n = out_.size();
  if (h_.identity) {
    std::copy(acc, acc + n, f);
  } else {
    const int* first = h_.first.data();
    const int* count = h_.count.data();
    const float* w = h_.weights.data();
    switch (channels_) {
      case 1:
        FilterHorizontal<1>(acc, out_width_, first, count, w, h_.taps, f);
        break;
      case 2:
        FilterHorizontal<2>(acc, out_width_, first, count, w, h_.taps, f);
        break;
      case 3:
        FilterHorizontal<3>(acc, out_width_, first, count, w, h_.taps, f);
        break;
      default:
        FilterHorizontal<4>(acc, out_width_, first, count, w, h_.taps, f);
        break;
    }
  }
  if (alpha_) {
    for (std::size_t i = 0; i < n; i += channels_) {
      // Colour is divided by the unrounded alpha. Continuing the example, 100.4 * 255 / 128 ≈ 200.
      // A zero byte alpha makes the colour 0 instead of dividing by it.
      const float a = std::clamp(f[i + channels_ - 1], 0.0f, 255.0f);
      const std::uint8_t a8 = ToByte(a);
      const float unpremul = a8 == 0 ? 0.0f : 255.0f / a;
      for (int c = 0; c < channels_ - 1; ++c) out[i + c] = ToByte(f[i + c] * unpremul);
      out[i + channels_ - 1] = a8;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = ToByte(f[i]);
  }
  ++rows_out_;
  return true;
}

Image Resample(const Image& in, int width, int height) {
  Image out;
  // Bad sizes, an unsupported channel count or a pixel buffer shorter than width * height *
  // channels give an empty Image.
  if (in.empty() || width < 1 || height < 1 || in.channels < 1 || in.channels > 4 ||
      in.pixels.size() < in.stride() * static_cast<std::size_t>(in.height)) {
    return out;
  }
  out.width = width;
  out.height = height;
  out.channels = in.channels;
  out.pixels.resize(out.stride() * static_cast<std::size_t>(height));
  RowResampler r(in.width, in.height, width, height, in.channels);
  int y = 0;
  for (int row = 0; row < in.height; ++row) {
    r.PushRow(in.pixels.data() + in.stride() * row);
    while (r.PopRow(out.pixels.data() + out.stride() * y)) ++y;
  }
  return out;
}

}  // namespace core::img
