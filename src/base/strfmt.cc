/*
 * Implements the formatting engine behind Sprintf and three string quoters. FormatArgs walks the
 * format once and copies literal bytes. At each '%' it parses '-'/'0' flags and a decimal width,
 * then takes the next already-rendered FmtArg in order. The verb changes the output only for 'x'
 * on integers and for 'q'; every other verb prints the argument's text. Pad applies the width,
 * zero-padding only integer arguments. Each quoter wraps its input in double quotes and escapes it
 * byte by byte under its own rule.
 */
#include "base/strfmt.h"

#include <cstdio>

namespace core {

namespace {

// Width counts bytes, and longer text is returned whole; zero padding goes after a leading '-', so
// "-7" at width 4 becomes "-" + "00" + "7" = "-007".
std::string Pad(std::string s, std::size_t width, bool left, bool zero) {
  if (s.size() >= width) return s;
  std::size_t n = width - s.size();
  if (left) return s + std::string(n, ' ');
  if (zero) {
    std::size_t sign = (!s.empty() && s[0] == '-') ? 1 : 0;
    return s.substr(0, sign) + std::string(n, '0') + s.substr(sign);
  }
  return std::string(n, ' ') + s;
}

}  // namespace

std::string QuoteHexEscaped(std::string_view s) {
  std::string out = "\"";
  // Iterating as unsigned char makes bytes from 0x80 up compare as 128..255 rather than as
  // negative values.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(static_cast<char>(c));
        } else {
          // Four characters of \xNN plus the terminating NUL that snprintf writes.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string QuoteJson(std::string_view utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Only bytes below 0x20 are escaped; DEL and every byte from 0x80 up pass through
        // untouched.
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string QuoteOctalEscaped(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out.push_back('\\');
          // Top 2 bits, middle 3, low 3: 0xFF gives 3, 7, 7, written as \377.
          out.push_back(static_cast<char>('0' + (c >> 6)));
          out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
          out.push_back(static_cast<char>('0' + (c & 7)));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' as the very last byte is copied literally, so "tail %" stays as it is.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    std::size_t j = i + 1;
    if (format[j] == '%') {
      out.push_back('%');
      i = j;
      continue;
    }
    bool left = false, zero = false;
    // Flags may repeat in any order before the width digits: "%-25s" sets left and width 25.
    for (; j < format.size() && (format[j] == '-' || format[j] == '0'); ++j) {
      if (format[j] == '-')
        left = true;
      else
        zero = true;
    }
    std::size_t width = 0;
    for (; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j) {
      width = width * 10 + static_cast<std::size_t>(format[j] - '0');
    }
    // A format that ends after flags or width without a verb has its tail copied verbatim from the
    // '%'.
    if (j == format.size()) {
      out.append(format.substr(i));
      break;
    }
    char verb = format[j];
    i = j;
    // Without an argument left, the placeholder names the verb, as in "%!v(MISSING)"; arguments
    // beyond the last verb are simply never read.
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    std::string text;
    // bits holds the value cast to 64 bits, so a signed -1 prints as ffffffffffffffff; %x on a
    // non-integer prints its text.
    if (verb == 'x' && a.is_int) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(a.bits));
      text = buf;
    } else if (verb == 'q') {
      text = QuoteHexEscaped(a.text);
    } else {
      text = a.text;
    }
    // "%05s" with "ab" gives "   ab": the '0' flag is ignored for non-integers.
    out += Pad(std::move(text), width, left, zero && a.is_int);
  }
  return out;
}

}  // namespace core
