// Forward 8x8 DCT of the JPEG definition (orthonormal, so that coefficient /
// quantisation value gives the stored level directly).
#ifndef CORE_TOOLS_CJPEG_MOD_DCT_H_
#define CORE_TOOLS_CJPEG_MOD_DCT_H_

namespace core::cjpeg {

// in: 64 level-shifted samples (value - 128), row-major. out: 64 coefficients,
// natural order. in and out may not overlap.
void ForwardDct8x8(const float* in, float* out);

}  // namespace core::cjpeg

#endif  // CORE_TOOLS_CJPEG_MOD_DCT_H_
