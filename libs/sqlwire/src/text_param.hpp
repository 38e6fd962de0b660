// A parameter given as text with a declared type; the server validates it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sqlwire/types.hpp"

namespace sqlwire::text_param {

struct TextParam {
  std::optional<std::string_view> text;  // absent: SQL NULL

  // The type named "unknown" with OID 0: the server infers the type.
  static Type unspecified_type();
  // Appends the text unchanged; false for NULL.
  bool to_sql_checked(const Type& type, std::string& out) const;
};

}  // namespace sqlwire::text_param

namespace sqlwire {
using text_param::TextParam;
}
