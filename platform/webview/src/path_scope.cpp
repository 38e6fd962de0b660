#include "platform/webview/path_scope.hpp"

#include <platform/base/utf.hpp>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

namespace platform::webview {
namespace {

namespace fs = std::filesystem;

// Resolves what exists of `path` through symbolic links and normalises the
// rest lexically. Only sound for a path without ".." components: after a
// missing component the lexical step would cancel "missing/.." and so skip
// a link that the real open would follow.
std::expected<fs::path, std::error_code> resolve(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) return std::unexpected(ec);
  // A trailing separator would make "/a/" differ from "/a" below.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// The folders of a scope are the application's own: one that cannot be
// resolved is taken as written.
fs::path resolve_root(const fs::path& root) {
  auto resolved = resolve(root.lexically_normal());
  if (resolved) return *resolved;
  fs::path out = root.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool has_parent_step(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_word_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool starts_with_ci(std::string_view text, std::string_view prefix) noexcept {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

PathScope::PathScope(std::vector<fs::path> allowed, std::vector<fs::path> denied) {
  for (auto& root : allowed) {
    if (root.is_absolute()) allowed_.push_back(resolve_root(root));
  }
  for (auto& root : denied) {
    if (root.is_absolute()) denied_.push_back(resolve_root(root));
  }
}

std::expected<fs::path, Error> PathScope::check(std::string_view path) const {
  const auto outside = [&] {
    return std::unexpected(Error{"path is outside the allowed scope: " + base::echo_text(path)});
  };
  const fs::path given(path);
  // No caller needs "..", and refusing it keeps every remaining component
  // one the resolution below really walks.
  if (path.empty() || !given.is_absolute() || path.find('\0') != std::string_view::npos || has_parent_step(given)) {
    return outside();
  }
  auto resolved = resolve(given);
  if (!resolved) return outside();  // a link loop, an unreadable folder: nothing to vouch for
  const auto inside = [&](const fs::path& root) { return is_within(*resolved, root); };
  if (std::any_of(allowed_.begin(), allowed_.end(), inside) && std::none_of(denied_.begin(), denied_.end(), inside)) {
    return *resolved;
  }
  return outside();
}

bool is_openable_url(std::string_view url) noexcept {
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  std::size_t rest = 0;
  if (starts_with_ci(url, "https://")) {
    rest = 8;
  } else if (starts_with_ci(url, "http://")) {
    rest = 7;
  } else if (starts_with_ci(url, "mailto:")) {
    rest = 7;
  } else {
    return false;
  }
  // A word character, then at least one more character of any kind.
  return url.size() >= rest + 2 && is_word_char(url[rest]);
}

std::expected<std::string, Error> parent_directory(std::string_view path) {
  const fs::path given = fs::path(path).lexically_normal();
  fs::path trimmed = given;
  if (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  if (path.empty() || !trimmed.has_relative_path()) {
    return std::unexpected(Error{"path has no parent: " + base::echo_text(path)});
  }
  fs::path parent = trimmed.parent_path();
  if (parent.empty()) parent = ".";
  return parent.string();
}

}  // namespace platform::webview
