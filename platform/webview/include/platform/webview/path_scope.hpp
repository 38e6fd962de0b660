#pragma once

// Which files the page may reach through the shell: a path is inside the
// scope when, after "." is dropped and symbolic links followed, it lies under
// one of the allowed folders and under none of the denied ones. A path with
// a ".." component is refused whatever it leads to.

#include <platform/webview/error.hpp>

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

namespace platform::webview {

class PathScope {
 public:
  PathScope() = default;
  PathScope(std::vector<std::filesystem::path> allowed, std::vector<std::filesystem::path> denied = {});

  // The resolved path when `path` (absolute) lies inside the scope; fails with
  // "path is outside the allowed scope: <path>" otherwise (the path cut to
  // 200 characters), and for relative or empty paths, paths with a ".."
  // component, and paths whose existing part cannot be resolved.
  [[nodiscard]] std::expected<std::filesystem::path, Error> check(std::string_view path) const;

 private:
  std::vector<std::filesystem::path> allowed_;
  std::vector<std::filesystem::path> denied_;
};

// True for the links the shell hands to the desktop: "http://", "https://"
// and "mailto:" followed by at least one word character (ASCII letter,
// digit or "_") and more text, with no white space or control character
// anywhere. Scheme letters may be of any case.
[[nodiscard]] bool is_openable_url(std::string_view url) noexcept;

// The parent folder of `path` as text ("/a/b/c.txt" gives "/a/b", "/a" gives
// "/"); fails with "path has no parent: <path>" for "/" and "".
[[nodiscard]] std::expected<std::string, Error> parent_directory(std::string_view path);

}  // namespace platform::webview
