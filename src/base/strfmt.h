// Printf-style formatting with the verbs the system's message texts use:
//   %v  the plain text of any value (true/false, decimal integers, strings, error texts)
//   %s  the same, for strings and errors
//   %d  a decimal integer;  %x  lower-case hexadecimal;  %q  a double-quoted, escaped string
//   %%  a percent sign
// An optional flag ('-' left-align, '0' zero-pad) and a width may stand between
// '%' and the verb: "%04d", "%-25s", "%6s". Missing arguments print "%!v(MISSING)";
// extra arguments are ignored.
#ifndef CORE_BASE_STRFMT_H_
#define CORE_BASE_STRFMT_H_

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace core {

// One formatted argument: its text, and for integers the value for %d/%x.
struct FmtArg {
  std::string text;
  bool is_int = false;
  bool is_signed = false;
  std::uint64_t bits = 0;
};

inline FmtArg ToFmtArg(bool b) { return {b ? "true" : "false"}; }
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) FmtArg ToFmtArg(T v) {
  return {std::to_string(v), true, std::is_signed_v<T>, static_cast<std::uint64_t>(v)};
}
inline FmtArg ToFmtArg(char c) { return {std::string(1, c)}; }
inline FmtArg ToFmtArg(double d) { return {std::to_string(d)}; }
inline FmtArg ToFmtArg(std::string_view s) { return {std::string(s)}; }
inline FmtArg ToFmtArg(const std::string& s) { return {s}; }
inline FmtArg ToFmtArg(const char* s) { return {s ? s : "<nil>"}; }
inline FmtArg ToFmtArg(const Error& e) { return {e ? e.text() : "<nil>"}; }

std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return FormatArgs(format, std::vector<FmtArg>{ToFmtArg(args)...});
}

// Quoters, one per escaping rule. Each returns the text between double quotes.
//
// QuoteHexEscaped: printable ASCII as is, \" \\ \n \t, every other byte as \xNN.
// What %q writes: no byte of the text reaches a log line raw.
std::string QuoteHexEscaped(std::string_view s);
// QuoteJson: a JSON string: \" \\ \n \r \t, other control characters as \u00NN,
// every other byte as is (so give it valid UTF-8).
std::string QuoteJson(std::string_view utf8);
// QuoteOctalEscaped: printable ASCII as is, \n \r \t \" \' \\, every other byte
// as three octal digits \NNN: the protocol-buffer text format's rule for strings.
std::string QuoteOctalEscaped(std::string_view s);

}  // namespace core

#endif  // CORE_BASE_STRFMT_H_
