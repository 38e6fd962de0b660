/*
 * Keeps header fields in a list in the order they were added, duplicates included, and matches
 * names without regard to ASCII case.
 */
#include "platform/aws/http_headers.hpp"

#include <algorithm>

namespace platform::aws {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Returns the first match as a view into the stored field, so changing the list can invalidate it.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals_ascii(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

// Removing first drops all duplicates, leaving a single field at the end of the list.
void HttpHeaders::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void HttpHeaders::add(std::string_view name, std::string_view value) {
  fields_.push_back(HttpHeader{std::string(name), std::string(value)});
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const HttpHeader& f) { return iequals_ascii(f.name, name); });
}

}  // namespace platform::aws
