/*
 * Checks and repairs UTF-8 text and tests a string for membership in a list. DecodeRune is the
 * only decoder. IsValidUtf8 walks the text with it and stops at the first byte it rejects.
 * MakeUtf8Valid copies each accepted sequence unchanged, writes one "?" per rejected byte and
 * resumes at the next byte.
 */
#include "task/util.h"

#include <algorithm>
#include <cstdint>

namespace core::task {
namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not begin one. Sets *rune to the decoded code point.
std::size_t DecodeRune(std::string_view s, std::size_t i, std::uint32_t* rune) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  std::size_t len;
  std::uint32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Lead bytes C0, C1 and F5..FF fall to the final branch and return 0; C0 and C1 could only begin
  // two-byte forms of code points below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is rejected, so its lead and each byte after it later come
  // out as separate "?".
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  *rune = r;
  return len;
}

}  // namespace

bool StringInSlice(std::string_view s, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string MakeUtf8Valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t rune = 0;
    std::size_t len = DecodeRune(s, i, &rune);
    if (len == 0) {
      out.push_back('?');
      i += 1;
    } else {
      if (rune == 0xFFFD) {
        out.push_back('?');
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t rune = 0;
    std::size_t len = DecodeRune(s, i, &rune);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace core::task
