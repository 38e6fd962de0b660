#pragma once
// Reading records from a TOML tree with the loader's messages ("missing
// field `x`", "invalid type: string, expected a boolean", ...), each located
// at the value it concerns so that the error shows the line and a mark.
// Values are never quoted into a message: they may be secrets.
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <corvabel/core/wexl/writer.hpp>
#include <platform/base/utf.hpp>
#include <platform/toml/parser.hpp>
#include <platform/toml/value.hpp>

#include "corvabel/wexl/legacy_format/error.hpp"

namespace corvabel::wexl::legacy_format::detail {

struct Fault {
  std::string message;
  std::optional<platform::toml::Span> span;
};

template <class T>
using Read = std::expected<T, Fault>;

inline std::string_view kind_text(const platform::toml::Item& item) {
  using platform::toml::ValueKind;
  if (item.as_table() != nullptr) return "map";
  if (item.as_array_of_tables() != nullptr) return "sequence";
  const platform::toml::Value* value = item.as_value();
  if (value == nullptr) return "unit";
  switch (value->kind()) {
    case ValueKind::string:
      return "string";
    case ValueKind::integer:
      return "integer";
    case ValueKind::floating:
      return "floating point";
    case ValueKind::boolean:
      return "boolean";
    case ValueKind::date_time:
      return "datetime";
    case ValueKind::array:
      return "sequence";
    case ValueKind::inline_table:
      return "map";
  }
  return "unit";
}

inline Fault invalid_type(const platform::toml::Item& item, std::string_view expected) {
  return {"invalid type: " + std::string(kind_text(item)) + ", expected " + std::string(expected), item.span()};
}

inline Fault missing_field(std::string_view key, std::optional<platform::toml::Span> span) {
  return {"missing field `" + std::string(key) + "`", span};
}

// The failure as the reader renders it against the text.
inline CorvabelCoreError read_error(const Fault& fault, std::string_view text) {
  std::string rendered = platform::toml::render_error({fault.message, fault.span}, text);
  if (!rendered.empty() && rendered.back() == '\n') rendered.pop_back();
  return CorvabelCoreError::make(CorvabelCoreError::Kind::toml_read, std::move(rendered));
}

inline std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// A key bare when it may be, else quoted.
inline std::string key_text(std::string_view key) {
  const bool bare = !key.empty() && key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                          "0123456789-_") == std::string_view::npos;
  return bare ? std::string(key) : core::wexl::writer::basic_string(key);
}

// The whole file as UTF-8 text; Io otherwise. The file lies directly in an
// older collection's folder: it is read only when the open file, resolved,
// lies there too (else Io with `outside` as its text), and only up to the
// most a collection reads from one file.
std::expected<std::string, CorvabelCoreError> read_text(const std::filesystem::path& path, std::string_view outside);

}  // namespace corvabel::wexl::legacy_format::detail
