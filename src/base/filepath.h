// Lexical path handling: paths are plain strings with '/' separators, joined and
// cleaned without touching the disk (so a ".." after a symbolic link is resolved
// lexically, not through the link).
//
//   filepath::Clean("/a//b/./c/..")   == "/a/b"
//   filepath::Join("/out", "x.png")   == "/out/x.png"
//   filepath::Dir("/p/a.png")         == "/p"
//   filepath::Base("/p/a.png")        == "a.png"
//   filepath::Ext("/p/a.tar.gz")      == ".gz"
//
// Thread safety: pure functions.
#ifndef CORE_BASE_FILEPATH_H_
#define CORE_BASE_FILEPATH_H_

#include <string>
#include <string_view>

namespace core::filepath {

// The shortest lexically equivalent path: repeated separators collapsed, "."
// elements removed, "x/.." pairs resolved, ".." at the root dropped, no trailing
// separator. The empty path becomes ".".
std::string Clean(std::string_view path);

// a and b joined with one separator and cleaned; an empty argument is skipped, and
// two empty arguments give the empty string.
std::string Join(std::string_view a, std::string_view b);

// Everything but the last element, cleaned: Dir("/a") == "/", Dir("a") == ".".
std::string Dir(std::string_view path);

// The last element, trailing separators removed: Base("/a/b/") == "b",
// Base("/") == "/", Base("") == ".".
std::string Base(std::string_view path);

// The last element's part from its last '.' on (dot included); empty when the
// last element has no dot.
std::string Ext(std::string_view path);

}  // namespace core::filepath

#endif  // CORE_BASE_FILEPATH_H_
