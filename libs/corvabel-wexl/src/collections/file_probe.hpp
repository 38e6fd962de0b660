#pragma once

// What the collection code asks of a path without reading it.

#include <sys/stat.h>

#include <filesystem>

namespace corvabel::wexl::collections::probe {

// The path's metadata can be read (it exists, whatever its type; links followed).
inline bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

inline bool is_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

inline bool is_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Whether `path` (resolved) lies strictly below `directory` (resolved),
// comparing whole components: /c/ab is not below /c/a.
inline bool lies_below(const std::filesystem::path& path, const std::filesystem::path& directory) {
  auto p = path.begin();
  for (const std::filesystem::path& component : directory) {
    if (component.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != component) return false;
    ++p;
  }
  return p != path.end() && !p->empty();
}

}  // namespace corvabel::wexl::collections::probe
