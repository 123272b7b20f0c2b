// png-pixels-equal A.png B.png: exit 0 when both files decode (libspng, 16-bit
// RGBA with transparency applied) to the same size and the same pixels, 1 when
// they differ, 2 when either cannot be decoded. For the PNG benchmark scripts.
#include <spng.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

bool Decode(const char* path, std::vector<unsigned char>& out, spng_ihdr& ihdr) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> png((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  spng_ctx* ctx = spng_ctx_new(0);
  std::size_t size = 0;
  bool ok = spng_set_png_buffer(ctx, png.data(), png.size()) == 0 &&
            spng_get_ihdr(ctx, &ihdr) == 0 &&
            spng_decoded_image_size(ctx, SPNG_FMT_RGBA16, &size) == 0;
  if (ok) {
    out.resize(size);
    ok = spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS) == 0;
  }
  spng_ctx_free(ctx);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: png-pixels-equal A.png B.png\n");
    return 2;
  }
  std::vector<unsigned char> a, b;
  spng_ihdr ha{}, hb{};
  if (!Decode(argv[1], a, ha) || !Decode(argv[2], b, hb)) {
    std::fprintf(stderr, "png-pixels-equal: cannot decode\n");
    return 2;
  }
  return ha.width == hb.width && ha.height == hb.height && a == b ? 0 : 1;
}
