/*
 * Encodes and decodes standard base64. A table built at compile time maps every byte to its
 * six-bit value, or -1 outside the alphabet. Encoding packs three bytes into four characters and
 * pads the tail with '='. Decoding walks four-character groups, accepts padding only at the end of
 * a group, and emits one to three bytes per group.
 */
#include "web/base64.h"

#include <array>
#include <cstdint>

namespace core::web {

namespace {

// A character's index here is its six-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  // -1 marks every byte outside the alphabet, '=' included, so padding ends a group's run of data
  // characters.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr std::array<std::int8_t, 256> kDecode = MakeDecodeTable();

// The cast keeps bytes above 127 at indexes 128 to 255 instead of negative ones.
int Sextet(char c) { return kDecode[static_cast<unsigned char>(c)]; }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four output characters per started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                      static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                      static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte gives two characters plus "==" ("f" becomes "Zg=="), and two give three plus
  // "=".
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  static const Error kBadBase64 = Error::New("illegal base64 data");
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  while (!text.empty()) {
    const std::size_t n = std::min<std::size_t>(4, text.size());
    std::string_view group = text.substr(0, n);
    text.remove_prefix(n);
    // Data characters come first; padding, if any, fills the rest of the group.
    std::size_t data = 0;
    while (data < group.size() && Sextet(group[data]) >= 0) ++data;
    for (std::size_t k = data; k < group.size(); ++k) {
      if (group[k] != '=') return {{}, kBadBase64};
    }
    // One character holds only six bits, less than a byte, so "Z" and "Z===" fail.
    if (data < 2) return {{}, kBadBase64};
    // Without padding a short group may only end the text.
    if (group.size() < 4 && data != group.size()) return {{}, kBadBase64};
    std::uint32_t v = 0;
    // Missing sextets count as zero, so v always holds 24 bits and only the complete bytes are
    // kept.
    for (std::size_t k = 0; k < 4; ++k)
      v = v << 6 | (k < data ? static_cast<std::uint32_t>(Sextet(group[k])) : 0);
    out.push_back(static_cast<char>(v >> 16));
    if (data >= 3) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (data == 4) out.push_back(static_cast<char>(v & 0xff));
  }
  return {std::move(out), {}};
}

}  // namespace core::web
