// Segment parse -> StripXMP -> StripThumbnail -> Bytes, the JPEG adapter's steps,
// and GetExif -> SetFirstApp1, the scaled re-encode's. Checks that an unchanged
// list serialises back to the input and that every segment's length field
// matches its payload after the edits.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/log.h"
#include "img/jpg_meta.h"

namespace {

void CheckLengths(const core::img::JPGChunks& list) {
  for (const auto& c : list.Chunks) {
    std::size_t n = c->Data().size();
    const auto& len = c->length();
    bool ok = n == 0 ? len.empty() || (len.size() == 2 && len[0] == 0 && len[1] == 2)
                     : len.size() == 2 && static_cast<std::size_t>(len[0] << 8 | len[1]) == n + 2;
    if (!ok) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    core::log::SetWriterForTest([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  std::span<const std::uint8_t> in(data, size);
  using namespace core::img;

  {
    core::io::BytesReader r(in);
    auto [list, err] = ParseJPGChunksFromReader(r);
    auto [all, berr] = list.Bytes();
    if (berr || !std::equal(all.begin(), all.end(), in.begin(), in.end())) std::abort();
  }

  core::io::BytesReader r(in);
  auto [list, err] = ParseJPGChunksFromReader(r);
  list.StripXMP();
  list.StripThumbnail().Ignore();
  CheckLengths(list);
  auto [out, berr] = list.Bytes();
  if (berr) std::abort();

  core::io::BytesReader r2(out);
  auto [again, aerr] = ParseJPGChunksFromReader(r2);
  if (auto exif = list.GetExif()) {
    if (auto app = exif->App1()) again.SetFirstApp1(*app).Ignore();
  }
  CheckLengths(again);
  auto final_bytes = again.Bytes();
  (void)final_bytes;
  return 0;
}
