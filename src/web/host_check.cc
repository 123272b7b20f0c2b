/*
 * IsLoopbackHost splits the host into a name and an optional port. A bracketed name runs through
 * ']', any other up to the first ':'. The rest must be empty or ':' and 1 to 5 digits. The name
 * must equal one of the loopback literals, or "localhost" in any case.
 */
#include "web/host_check.h"

#include <cctype>

namespace core::web {

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool IsPort(std::string_view text) {
  // The digits are not compared with 65535, so "99999" passes.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // Keeps the brackets: "[::1]:80" gives name "[::1]" and rest ":80".
    name = host.substr(0, close + 1);
  } else {
    name = host.substr(0, host.find(':'));
  }
  std::string_view rest = host.substr(name.size());
  if (!rest.empty() && !(rest.front() == ':' && IsPort(rest.substr(1)))) return false;
  return name == "127.0.0.1" || name == "[::1]" || EqualsIgnoreCase(name, "localhost");
}

}  // namespace core::web
