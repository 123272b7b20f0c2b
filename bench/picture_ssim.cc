// picture-ssim A B: structural similarity of two pictures of the same size
// (JPEG or binary PPM). Prints "<ssim over R,G,B> <ssim of luma>", each the mean
// of the per-pixel SSIM map with the usual 11x11 Gaussian window (sigma 1.5),
// C1 = (0.01 * 255)^2 and C2 = (0.03 * 255)^2. Grey pictures count as R = G = B.
// clang-format off
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Decoded pixels as interleaved 8-bit R, G, B samples, row after row, so rgb holds width * height
// * 3 bytes; both readers fill it.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

// Accepts only a binary P6 header with maxval 255, then reads exactly width * height * 3 bytes and
// fails if fewer remain.
bool ReadPpm(FILE* f, Picture& p) {
  int maxval = 0;
  if (std::fscanf(f, "P6 %d %d %d", &p.width, &p.height, &maxval) != 3 || maxval != 255)
    return false;
  // Skips the single whitespace byte that ends the header, so the first sample is not taken as a
  // separator.
  std::fgetc(f);
  p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
  return std::fread(p.rgb.data(), 1, p.rgb.size(), f) == p.rgb.size();
}

// Whenever this returns, it returns true: decode errors go to libjpeg's standard error manager set
// up here.
bool ReadJpeg(FILE* f, Picture& p) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  // Asking for RGB output makes libjpeg expand greyscale or YCbCr input into three samples per
  // pixel.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  p.width = static_cast<int>(d.output_width);
  p.height = static_cast<int>(d.output_height);
  p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
  while (d.output_scanline < d.output_height) {
    // Points at the row for the current scanline inside p.rgb, so each call writes one line in
    // place.
    JSAMPROW row = p.rgb.data() + static_cast<std::size_t>(d.output_scanline) * p.width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

// Chooses the reader from the first byte, 'P' for PPM and anything else for JPEG, then rewinds so
// that reader sees the whole file.
bool Read(const char* path, Picture& p) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  const int c = std::fgetc(f);
  std::rewind(f);
  const bool ok = c == 'P' ? ReadPpm(f, p) : ReadJpeg(f, p);
  std::fclose(f);
  return ok;
}

// Separable blur with the normalised Gaussian window, edges clamped. Both
// passes run along rows so that they vectorise.
void Blur(const std::vector<float>& in, int w, int h, std::vector<float>& out) {
  // The kernel is built once and kept in statics: weights exp(-(i-5)^2 / 4.5) scaled to sum 1, so
  // the ends start at about 0.0039 of the centre before scaling.
  static float k[11];
  static bool init = false;
  if (!init) {
    float sum = 0;
    for (int i = 0; i < 11; ++i) sum += k[i] = std::exp(-((i - 5) * (i - 5)) / (2 * 1.5f * 1.5f));
    for (float& v : k) v /= sum;
    init = true;
  }
  std::vector<float> tmp(in.size());
  // Each row is copied with 5 clamped samples on either side, so the inner loops need no bounds
  // checks; for w = 4, padded is src[0] x5, src[0..3], src[3] x5.
  std::vector<float> padded(static_cast<std::size_t>(w) + 10);
  for (int y = 0; y < h; ++y) {
    const float* src = &in[static_cast<std::size_t>(y) * w];
    for (int x = 0; x < w + 10; ++x)
      padded[static_cast<std::size_t>(x)] = src[std::clamp(x - 5, 0, w - 1)];
    float* dst = &tmp[static_cast<std::size_t>(y) * w];
    for (int x = 0; x < w; ++x) dst[x] = 0;
    for (int i = 0; i < 11; ++i) {
      const float ki = k[i];
      const float* p = padded.data() + i;
      for (int x = 0; x < w; ++x) dst[x] += ki * p[x];
    }
  }
  // The vertical pass adds whole rows of tmp, each weighted and with its row index clamped, which
  // keeps the loop along x.
  out.assign(in.size(), 0.0f);
  for (int y = 0; y < h; ++y) {
    float* dst = &out[static_cast<std::size_t>(y) * w];
    for (int i = -5; i <= 5; ++i) {
      const float ki = k[i + 5];
      const float* src = &tmp[static_cast<std::size_t>(std::clamp(y + i, 0, h - 1)) * w];
      for (int x = 0; x < w; ++x) dst[x] += ki * src[x];
    }
  }
}

// Means come from blurring a and b; variance and covariance are blurred products minus products of
// means, and the result is the mean of the per-pixel map.
double Ssim(const std::vector<float>& a, const std::vector<float>& b, int w, int h) {
  const std::size_t n = a.size();
  std::vector<float> aa(n), bb(n), ab(n);
  for (std::size_t i = 0; i < n; ++i) aa[i] = a[i] * a[i], bb[i] = b[i] * b[i], ab[i] = a[i] * b[i];
  std::vector<float> ma, mb, saa, sbb, sab;
  Blur(a, w, h, ma);
  Blur(b, w, h, mb);
  Blur(aa, w, h, saa);
  Blur(bb, w, h, sbb);
  Blur(ab, w, h, sab);
  // These are 2.55^2 and 7.65^2.
  const double c1 = 6.5025, c2 = 58.5225;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double mx = ma[i], my = mb[i];
    const double vx = saa[i] - mx * mx, vy = sbb[i] - my * my, cxy = sab[i] - mx * my;
    sum += ((2 * mx * my + c1) * (2 * cxy + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2));
  }
  return sum / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: picture-ssim A B\n");
    return 2;
  }
  Picture a, b;
  // Sizes must match before any indexing, because both pictures are walked with a's pixel count.
  if (!Read(argv[1], a) || !Read(argv[2], b) || a.width != b.width || a.height != b.height) {
    std::fprintf(stderr, "picture-ssim: cannot read both pictures at one size\n");
    return 1;
  }
  const int w = a.width, h = a.height;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::vector<float> pa(n), pb(n);
  double rgb = 0;
  for (int c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < n; ++i) pa[i] = a.rgb[i * 3 + c], pb[i] = b.rgb[i * 3 + c];
    rgb += Ssim(pa, pb, w, h) / 3;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Luma uses the BT.601 weights 0.299, 0.587 and 0.114.
    pa[i] = 0.299f * a.rgb[i * 3] + 0.587f * a.rgb[i * 3 + 1] + 0.114f * a.rgb[i * 3 + 2];
    pb[i] = 0.299f * b.rgb[i * 3] + 0.587f * b.rgb[i * 3 + 1] + 0.114f * b.rgb[i * 3 + 2];
  }
  std::printf("%.6f %.6f\n", rgb, Ssim(pa, pb, w, h));
  return 0;
}
