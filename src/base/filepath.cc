/*
 * Lexical path helpers on plain strings: Clean rebuilds the path element by element, Join and Dir
 * finish by cleaning, and Base and Ext only trim the raw string.
 */
#include "base/filepath.h"

namespace core::filepath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Length of `out` that ".." may not remove: the root, or leading ".." elements
  // of a relative path.
  std::size_t dotdot = out.size();
  std::size_t i = 0;
  const std::size_t n = path.size();
  // Each pass skips one separator or consumes one whole element.
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot) {
        // Drop the last element of out.
        std::size_t k = out.size();
        while (k > dotdot && out[k - 1] != '/') --k;
        // For "a/b/.." the scan stops after "a/", then the separator is dropped too, leaving "a".
        if (k > dotdot) --k;  // the separator before it
        if (rooted && k == 0) k = 1;
        out.resize(k);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s;
  s.reserve(a.size() + 1 + b.size());
  s.append(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

std::string Dir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The trailing separator is kept so that "/a" cleans to "/" rather than "".
  return Clean(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Ext(std::string_view path) {
  // The backward scan stops at the first '/', so a dot in a directory name, as in "/p.d/file",
  // gives no extension.
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

}  // namespace core::filepath
