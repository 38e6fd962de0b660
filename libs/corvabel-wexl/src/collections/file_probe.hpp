#pragma once

// What the collection code asks of a path without reading it.

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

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

// True when `file` is a symbolic link whose target, resolved, does not lie
// below `directory` (canonical); a dangling or looping link counts as
// leaving, since nothing vouches for where it goes. A file that is no link
// never leaves.
inline bool link_leaves(const std::filesystem::path& file, const std::filesystem::path& directory) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
  std::error_code error;
  const std::filesystem::path target = std::filesystem::canonical(file, error);
  if (error) return true;
  auto t = target.begin();
  for (auto d = directory.begin(); d != directory.end(); ++d, ++t) {
    if (d->empty()) continue;  // a trailing separator
    if (t == target.end() || *t != *d) return true;
  }
  return t == target.end();
}

}  // namespace corvabel::wexl::collections::probe
