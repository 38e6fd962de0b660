/*
 * Turns a value into a PostgreSQL string literal, doubling quotes and, when a backslash occurs,
 * switching to the E form with backslashes doubled: a\b becomes E'a\\b'.
 */
#include "corvabel/dsql/settings/quote_literal.hpp"

namespace corvabel::dsql::settings {

std::string quote_literal(std::string_view value) {
  const bool has_backslash = value.find('\\') != std::string_view::npos;
  std::string out;
  out.reserve(value.size() + 3);
  if (has_backslash) out.push_back('E');
  out.push_back('\'');
  for (const char c : value) {
    if (c == '\'' || (has_backslash && c == '\\')) out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace corvabel::dsql::settings
