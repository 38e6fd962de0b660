/*
 * Maps key types, billing modes and index kinds to the short texts kept in the schema tables, and
 * back. The parsers compare exactly, case included, so a text written by to_string reads back as
 * the same value. A key type or mode that does not parse gives an error quoting the text, while an
 * index kind gives only an empty optional and leaves the message to the caller.
 */
#include "corvabel/local_store/table_schema.hpp"

#include <fmt/format.h>

namespace corvabel::local_store {

std::string_view to_string(KeyType type) noexcept {
  switch (type) {
    case KeyType::string:
      return "S";
    case KeyType::number:
      return "N";
    case KeyType::binary:
      return "B";
  }
  // Reached only by a value outside the three enumerators; it keeps the function returning on
  // every path.
  return "S";
}

std::expected<KeyType, ParseKeyTypeError> parse_key_type(std::string_view text) {
  if (text == "S") return KeyType::string;
  if (text == "N") return KeyType::number;
  if (text == "B") return KeyType::binary;
  return std::unexpected(ParseKeyTypeError{fmt::format("Not a valid DynamoDB primary key type: {}", text)});
}

std::string_view to_string(Mode mode) noexcept { return mode == Mode::on_demand ? "ON_DEMAND" : "PROVISIONED"; }

std::expected<Mode, ParseModeError> parse_mode(std::string_view text) {
  if (text == "PROVISIONED") return Mode::provisioned;
  if (text == "ON_DEMAND") return Mode::on_demand;
  return std::unexpected(ParseModeError{fmt::format("Invalid mode: {}", text)});
}

std::string_view to_string(IndexKind kind) noexcept { return kind == IndexKind::local ? "LSI" : "GSI"; }

std::optional<IndexKind> parse_index_kind(std::string_view text) noexcept {
  if (text == "GSI") return IndexKind::global;
  if (text == "LSI") return IndexKind::local;
  return std::nullopt;
}

}  // namespace corvabel::local_store
