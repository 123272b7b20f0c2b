// The JPEG structure reader and the result builder on hostile bytes: the walk must
// stay inside the buffer, a structure it reports must describe the buffer, and a
// result built from it must keep every byte of the trailer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "img/jpeg_structure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace core::img;
  const std::span<const std::uint8_t> bytes(data, size);
  auto [s, err] = ReadJpegStructure(bytes);
  if (err) return 0;
  if (s.primary_end > size || s.trailer.offset != s.primary_end ||
      s.primary_end + s.trailer.size != size) {
    std::abort();
  }
  // The input as its own re-encode: whatever comes back ends with the trailer.
  auto [out, kerr] = KeepJpegExtras(bytes, bytes.first(s.primary_end));
  if (kerr) return 0;
  if (out.size() < s.trailer.size ||
      !std::equal(bytes.begin() + s.primary_end, bytes.end(), out.end() - s.trailer.size)) {
    std::abort();
  }
  auto [again, aerr] = ReadJpegStructure(out);
  if (aerr || again.trailer.size != s.trailer.size) std::abort();
  return 0;
}
