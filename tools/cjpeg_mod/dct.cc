#include "tools/cjpeg_mod/dct.h"

#include <array>
#include <cmath>

namespace core::cjpeg {

namespace {

// The Arai-Agui-Nakajima factorisation gives each output u of the 1-D transform
// scaled by s(u) = sqrt(2) cos(u pi / 16) (s(0) = 1), and the 2-D result scaled
// by 8 s(u) s(v) against the orthonormal DCT; kDescale undoes that.
struct Descale {
  std::array<float, 64> f{};
  Descale() {
    const double pi = std::acos(-1.0);
    double s[8];
    for (int u = 0; u < 8; ++u) s[u] = u == 0 ? 1.0 : std::sqrt(2.0) * std::cos(u * pi / 16);
    for (int v = 0; v < 8; ++v) {
      for (int u = 0; u < 8; ++u)
        f[static_cast<std::size_t>(v * 8 + u)] = static_cast<float>(1.0 / (8 * s[u] * s[v]));
    }
  }
};
const Descale kDescale;

// The 8-point transform of each of the 8 columns of d (d[row * 8 + column]), in
// place; the loops run across columns so that they vectorise.
inline void Columns(float* d) {
  float tmp0[8], tmp1[8], tmp2[8], tmp3[8], tmp4[8], tmp5[8], tmp6[8], tmp7[8];
  for (int c = 0; c < 8; ++c) {
    tmp0[c] = d[c] + d[56 + c], tmp7[c] = d[c] - d[56 + c];
    tmp1[c] = d[8 + c] + d[48 + c], tmp6[c] = d[8 + c] - d[48 + c];
    tmp2[c] = d[16 + c] + d[40 + c], tmp5[c] = d[16 + c] - d[40 + c];
    tmp3[c] = d[24 + c] + d[32 + c], tmp4[c] = d[24 + c] - d[32 + c];
  }
  for (int c = 0; c < 8; ++c) {
    const float t10 = tmp0[c] + tmp3[c], t13 = tmp0[c] - tmp3[c];
    const float t11 = tmp1[c] + tmp2[c], t12 = tmp1[c] - tmp2[c];
    d[c] = t10 + t11;
    d[32 + c] = t10 - t11;
    const float z1 = (t12 + t13) * 0.707106781f;
    d[16 + c] = t13 + z1;
    d[48 + c] = t13 - z1;
  }
  for (int c = 0; c < 8; ++c) {
    const float t10 = tmp4[c] + tmp5[c], t11 = tmp5[c] + tmp6[c], t12 = tmp6[c] + tmp7[c];
    const float z5 = (t10 - t12) * 0.382683433f;
    const float z2 = 0.541196100f * t10 + z5;
    const float z4 = 1.306562965f * t12 + z5;
    const float z3 = t11 * 0.707106781f;
    const float z11 = tmp7[c] + z3, z13 = tmp7[c] - z3;
    d[40 + c] = z13 + z2;
    d[24 + c] = z13 - z2;
    d[8 + c] = z11 + z4;
    d[56 + c] = z11 - z4;
  }
}

inline void Transpose(const float* in, float* out) {
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) out[x * 8 + y] = in[y * 8 + x];
  }
}

}  // namespace

void ForwardDct8x8(const float* in, float* out) {
  float a[64], b[64];
  for (int i = 0; i < 64; ++i) a[i] = in[i];
  Columns(a);       // a[v][x]
  Transpose(a, b);  // b[x][v]
  Columns(b);       // b[u][v]
  Transpose(b, a);  // a[v][u]
  for (int i = 0; i < 64; ++i) out[i] = a[i] * kDescale.f[static_cast<std::size_t>(i)];
}

}  // namespace core::cjpeg
