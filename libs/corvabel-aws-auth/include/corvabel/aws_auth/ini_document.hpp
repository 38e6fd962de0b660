#pragma once

// The INI dialect of the AWS shared configuration and credentials files.
// A UTF-8 byte-order mark is skipped; "[name]" opens a section (name
// trimmed); "key = value" or "key: value" adds a pair (both trimmed); a value
// runs to the end of its line, loses one pair of surrounding quotes and has
// its backslash escapes interpreted; lines whose first non-blank character is
// ";" or "#" are comments; indented lines are pairs of their own (never
// joined to the line before); pairs before the first section belong to a
// nameless section; a repeated section name is a section of its own.
//
// These files hold secret keys, so a parse error names the position only and
// never quotes the line.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvabel::aws_auth {

struct IniSection {
  std::optional<std::string> name;  // none: the pairs before the first section
  std::vector<std::pair<std::string, std::string>> pairs;

  // The first value of `key`, or none.
  [[nodiscard]] const std::string* first_value(std::string_view key) const noexcept;
};

struct IniDocument {
  std::vector<IniSection> sections;  // in file order

  // The first section named exactly `name`, or null.
  [[nodiscard]] const IniSection* first_section(std::string_view name) const noexcept;
};

struct IniError {
  std::size_t line = 0;  // from 1
  std::string reason;    // fixed text, never file content
  // "{reason} at line {line}".
  [[nodiscard]] std::string text() const;
};

[[nodiscard]] std::expected<IniDocument, IniError> parse_ini(std::string_view text);

}  // namespace corvabel::aws_auth
