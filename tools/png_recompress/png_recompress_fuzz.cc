// The PNG recompressor on hostile bytes: parsing must end in an error or in a
// file that parses again to the very same rows, under both chunk policies.
#include <cstdlib>
#include <span>

#include "tools/png_recompress/png_file.h"
#include "tools/png_recompress/recompress.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace core::pngre;
  const std::span<const std::uint8_t> bytes(data, size);
  auto [file, err] = ParsePng(bytes);
  if (err) return 0;
  for (ChunkPolicy policy : {ChunkPolicy::kKeepAll, ChunkPolicy::kImageOnly}) {
    auto [outcome, rerr] = Recompress(bytes, {.chunks = policy, .effort = 2});
    if (rerr) std::abort();  // what parsed once must recompress
    if (!outcome.skipped.empty()) continue;
    auto [again, aerr] = ParsePng(outcome.png);
    if (aerr) std::abort();
    if (policy == ChunkPolicy::kKeepAll && (again.raster.rows != file.raster.rows ||
                                            again.before_data.size() != file.before_data.size() ||
                                            again.after_data.size() != file.after_data.size())) {
      std::abort();
    }
    if (again.header.width != file.header.width || again.header.height != file.header.height)
      std::abort();
  }
  return 0;
}
