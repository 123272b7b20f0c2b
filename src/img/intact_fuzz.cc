// The PNG and GIF whole-file checks on hostile bytes: they must stay inside the
// buffer and report damage as kInvalidData, never anything else.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "img/intact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace core;
  const std::span<const std::uint8_t> bytes(data, size);
  for (const char* format : {"png", "gif", "jpg"}) {
    auto [shape, err] = img::CheckIntact(format, bytes);
    if (err && !err.Is(ErrorKind::kInvalidData)) std::abort();
  }
  return 0;
}
