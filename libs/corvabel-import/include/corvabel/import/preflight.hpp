#pragma once

// Whether a set of source items can be imported into a destination table:
// JSON text or CSV bytes become entries, every entry's key attributes are
// checked against the destination's key schema and normalised, duplicate
// destination keys are found, and the counts, a short preview, blocking
// issues and warnings are collected. Plain synchronous functions over values
// in memory: no file, no service.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/protocol/imports.hpp>
#include <platform/aws/dynamodb/types.hpp>
#include <platform/json/value.hpp>

namespace corvabel::import {

using protocol::imports::ImportPreflightIssue;
using protocol::imports::ImportPreflightIssueCode;
using protocol::imports::ImportPreflightResult;
using protocol::imports::ImportPreflightWarning;
using protocol::imports::ImportPreviewItem;
using protocol::imports::ImportSourceKind;
using protocol::imports::ImportSourcePosition;

// Numbered as ImportKeyKind: S, N, B.
enum class DestinationKeyKind : std::uint8_t { s, n, b };

// "S", "N" or "B" exactly; otherwise "Unsupported destination key type '{}'.".
[[nodiscard]] std::expected<DestinationKeyKind, std::string> from_dynamodb_kind(std::string_view text);

struct DestinationKeyAttribute {
  std::string name;
  DestinationKeyKind kind = DestinationKeyKind::s;
  friend bool operator==(const DestinationKeyAttribute&, const DestinationKeyAttribute&) = default;
};

struct DestinationKeySchema {
  DestinationKeyAttribute partition_key;
  std::optional<DestinationKeyAttribute> sort_key;
  friend bool operator==(const DestinationKeySchema&, const DestinationKeySchema&) = default;

  // The HASH and RANGE keys of a DescribeTable description; `label`
  // ("Source", "Destination") opens the messages "{} partition key was
  // missing." and "{} key attribute definition was missing.".
  [[nodiscard]] static std::expected<DestinationKeySchema, std::string> from_table_description(
      const platform::aws::dynamodb::TableDescription& description, std::string_view label);

  [[nodiscard]] protocol::imports::ImportKeySchema to_payload() const;
};

// A source that cannot be validated item by item at all.
struct ImportError {
  std::string message;
  ImportPreflightIssueCode code = ImportPreflightIssueCode::source_unreadable;
  friend bool operator==(const ImportError&, const ImportError&) = default;
};

// One source entry before validation: the object, or none when the entry is
// not a JSON object.
struct ParsedEntry {
  ImportSourcePosition source_position;
  std::optional<platform::json::Object> object;
};

// An item that passed: its key attributes hold their normalised values (an S
// key a plain string, an N key {"N": text}, a B key {"B": text}); every other
// attribute is as the source wrote it.
struct NormalizedImportItem {
  ImportSourcePosition source_position;
  platform::json::Object item;
};

struct ValidatedImport {
  ImportPreflightResult result;
  // In source order; empty whenever the result says the import cannot proceed.
  std::vector<NormalizedImportItem> items;
};

// None when the two schemas are equal; otherwise source and destination.
[[nodiscard]] std::optional<protocol::imports::ImportKeyMapping> key_mapping(const DestinationKeySchema& source,
                                                                             const DestinationKeySchema& destination);

// A JSON array of items. The whole text is one JSON value read under the
// parser's nesting bound, so nesting too deep for it is "malformed-json".
// Unless it was typed in the editor, a "typed-values-read" warning names the
// attributes read as typed values (see TypedValueReads), counting the items
// that hold them.
[[nodiscard]] std::expected<ValidatedImport, ImportError> validate_json_str(std::string_view text,
                                                                            ImportSourceKind kind,
                                                                            std::string_view description,
                                                                            const DestinationKeySchema& schema);

// CSV with a header record, comma delimiter and double-quote quoting; every
// value a string, empty cells left out. A UTF-8 byte-order mark before the
// header is dropped.
[[nodiscard]] std::expected<ValidatedImport, ImportError> validate_csv_bytes(std::string_view bytes,
                                                                             ImportSourceKind kind,
                                                                             std::string_view description,
                                                                             const DestinationKeySchema& schema);

// Checks, normalises and counts the entries (see the .cpp for the rules).
[[nodiscard]] ValidatedImport validate_entries(std::vector<ParsedEntry> entries, ImportSourceKind kind,
                                               std::string_view description, const DestinationKeySchema& schema,
                                               std::vector<ImportPreflightWarning> warnings);

// Items validated once more, unchanged on the way in.
[[nodiscard]] ValidatedImport validate_items(std::vector<NormalizedImportItem> items, ImportSourceKind kind,
                                             std::string_view description, const DestinationKeySchema& schema,
                                             std::vector<ImportPreflightWarning> warnings);

enum class KeyRole : std::uint8_t { partition, sort };

// Checks one key attribute of `item`: writes its normalised value in place,
// or appends exactly one issue at `position`.
void normalize_one_key(platform::json::Object& item, const DestinationKeyAttribute& key, KeyRole role,
                       const ImportSourcePosition& position, std::vector<ImportPreflightIssue>& issues);

// pk=value, and "|sk=value" when the schema has a sort key; values as
// preview_value (strings quoted, numbers bare).
[[nodiscard]] std::string key_summary(const platform::json::Object& item, const DestinationKeySchema& schema);

// The compact JSON text of the value's plain form, cut to 120 characters and
// "..." when longer.
[[nodiscard]] std::string preview_value(const platform::json::Value& value);

// The plain JSON form of a value that may be written in typed DynamoDB JSON.
[[nodiscard]] platform::json::Value plain_value(const platform::json::Value& value);

// The text as a JSON number when it is one, else as a JSON string.
[[nodiscard]] platform::json::Value plain_number(std::string_view text);

// {letter: text}
[[nodiscard]] platform::json::Value dynamodb_json_wrapper(std::string_view letter, std::string_view text);

// The preview of one item: its key attributes, then up to 6 others by name.
[[nodiscard]] ImportPreviewItem build_preview_item(const platform::json::Object& item,
                                                   const ImportSourcePosition& position,
                                                   const DestinationKeySchema& schema);

}  // namespace corvabel::import
