/*
 * Checks path text and joins untrusted names onto a base folder. The joins accept a part only if
 * it is a single plain name, so the resulting text cannot climb out of the base; the file system
 * is not consulted, so links are not resolved.
 */
#include "platform/base/path.hpp"

namespace platform::base {

bool holds_nul(std::string_view path) noexcept { return path.find('\0') != std::string_view::npos; }

bool is_safe_path_component(std::string_view part) noexcept {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
}

// Stops at the first refused part. Base "/srv" with "a" and "b" gives "/srv/a/b"; with no parts
// the base comes back unchanged.
std::expected<std::filesystem::path, Error> join_checked(const std::filesystem::path& base,
                                                         std::span<const std::string_view> parts) {
  std::filesystem::path out = base;
  for (const std::string_view part : parts) {
    if (!is_safe_path_component(part)) {
      // The part itself is not echoed: it came from outside and may be anything.
      return std::unexpected(Error{ErrorCode::invalid_input,
                                   "refused path part: it must be one non-empty name other than \".\" or \"..\", "
                                   "without \"/\" or NUL",
                                   0});
    }
    // Appending an absolute path would replace `out` entirely; the ban on "/" rules that out.
    out /= std::filesystem::path(std::string(part));
  }
  return out;
}

std::expected<std::filesystem::path, Error> join_checked(const std::filesystem::path& base,
                                                         std::initializer_list<std::string_view> parts) {
  return join_checked(base, std::span<const std::string_view>(parts.begin(), parts.size()));
}

}  // namespace platform::base
