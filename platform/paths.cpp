// paths.cpp - splitting paths and comparing names, the same on every system
#include <cstddef>

#include "platform/platform.h"

namespace vorl {

// The last dot and what follows it land in no part: "C:\a\b.c" gives "C:", "\a\" and "b".
PathParts split_path(const std::string& path) {
  PathParts parts;
  std::size_t start = 0;
  if (path.size() >= 2 && path[1] == ':') {
    parts.drive = path.substr(0, 2);
    start = 2;
  }
  std::size_t name_start = start;  // just after the last separator
  std::size_t dot = std::string::npos;
  for (std::size_t k = start; k < path.size(); ++k) {
    const char c = path[k];
    if (c == '/' || c == '\\') {
      name_start = k + 1;
      // Forgets a dot in a folder name: in "a.b/c" the one at 1 would lie before name_start, and
      // the unsigned length of the base would wrap around.
      dot = std::string::npos;
    } else if (c == '.') {
      dot = k;
    }
  }
  parts.directory = path.substr(start, name_start - start);
  // Without a dot the base runs to the end; a name such as ".x" has an empty base.
  if (dot == std::string::npos) dot = path.size();
  parts.base = path.substr(name_start, dot - name_start);
  return parts;
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // Independent of the locale; bytes beyond ASCII must match exactly.
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

}  // namespace vorl
