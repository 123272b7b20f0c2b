// Fuzz target for the scaled JPEG codec: arbitrary bytes as a JPEG file, asked
// for a size taken from the first four bytes. Every input must end in bytes or
// an error, never a crash, a leak or an unbounded allocation.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "epeg/epeg_bridge.h"

namespace {

// Large enough for every seed; pictures above it are skipped so that one input
// cannot ask for gigabytes of coefficients.
constexpr std::uint64_t kMaxFuzzPixels = 4096 * 4096;

bool SmallEnough(const std::uint8_t* data, std::size_t size) {
  // Frame header: FF C0..CF (not C4, C8, CC) then length, precision, height, width.
  for (std::size_t i = 0; i + 8 < size; ++i) {
    if (data[i] != 0xFF || data[i + 1] < 0xC0 || data[i + 1] > 0xCF) continue;
    if (data[i + 1] == 0xC4 || data[i + 1] == 0xC8 || data[i + 1] == 0xCC) continue;
    const std::uint64_t h = data[i + 5] << 8 | data[i + 6];
    const std::uint64_t w = data[i + 7] << 8 | data[i + 8];
    if (w * h > kMaxFuzzPixels) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || !SmallEnough(data, size)) return 0;
  const int w = data[0] * 4 - 200;  // negative, zero and beyond the stored size
  const int h = data[1] * 4 - 200;
  const int fd = memfd_create("epeg_fuzz", 0);
  if (fd < 0) return 0;
  if (write(fd, data + 2, size - 2) == static_cast<ssize_t>(size - 2)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    core::epeg::Resize(path, "", w, h).err.Ignore();
    core::epeg::Thumbnail(path, data[0], data[1] % 110 - 5, data[1] & 1).err.Ignore();
  }
  close(fd);
  return 0;
}
