#include "web/assets.h"

#include <zlib.h>

#include <array>
#include <mutex>

#include "base/filepath.h"
#include "web/base64.h"

namespace core::web {

namespace {

// 205x205 palette PNG: a light grey square, a white outline picture icon above the
// words NO THUMBNAIL. Made by scripts/make_placeholder.py.
constexpr std::string_view kNoThumbnailPng =
#include "web/no_thumbnail.inc"
    ;

// Decoded picture files are small; anything bigger means a broken table.
constexpr std::size_t kMaxDecodedSize = 1 << 20;

struct Asset {
  std::string_view path;
  std::string_view name;
  std::string_view content;  // gzip, then base64, broken into lines
  std::once_flag once;
  std::string bytes;  // written once under `once`
  Error err;          // written once under `once`
};

std::array<Asset, 1> g_assets{
    {{"/no-thumbnail.png", "no-thumbnail.png", kNoThumbnailPng, {}, {}, {}}}};

Result<std::string> Gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {"", Error::New("gzip: init failed")};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > kMaxDecodedSize) rc = Z_MEM_ERROR;
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) rc = Z_DATA_ERROR;  // truncated
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return {"", Error::New("gzip: invalid data")};
  return {std::move(out), {}};
}

void Decode(Asset& a) {
  std::string text;
  for (char c : a.content) {
    if (c != '\n' && c != '\r') text.push_back(c);
  }
  auto [gz, err] = Base64Decode(text);
  if (err) {
    a.err = err;
    return;
  }
  auto [bytes, zerr] = Gunzip(gz);
  a.bytes = std::move(bytes);
  a.err = zerr;
}

}  // namespace

Result<std::string> FSByte(std::string_view name) {
  const std::string clean = filepath::Clean(name);
  for (Asset& a : g_assets) {
    if (a.path != clean) continue;
    std::call_once(a.once, [&a] { Decode(a); });
    if (a.err) return {"", a.err};
    return {a.bytes, {}};
  }
  return {"", Error::New("open " + clean + ": file does not exist")};
}

}  // namespace core::web
