#pragma once

// One operation of a request document: its kind, every key of its table
// as written, and where that table stands in the source text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/core/wexl/operation_kind.hpp"
#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl {

// The byte range [start, end) of an operation's table in the source text
// and the 1-based line and character column of `start`.
struct SourceSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

struct Operation {
  OperationKind kind = OperationKind::dynamodb_get;
  // Every key of the table, "name", "dependsOn" and "enabled" included.
  value::Map fields;
  std::optional<SourceSpan> span;

  // An operation the system builds itself: `fields` holds only "name".
  [[nodiscard]] static Operation named(OperationKind kind, std::string_view name);

  // The "name" field when it is a string, else "".
  [[nodiscard]] std::string_view name() const noexcept;
  // Field `key` when it is a string, else absent.
  [[nodiscard]] std::optional<std::string_view> string(std::string_view key) const noexcept;
  // "enabled" when it is a boolean; true otherwise (a string "false" included).
  [[nodiscard]] bool enabled() const noexcept;
  // The names in "dependsOn": a string gives itself, a list its string
  // members in order; anything else none. Views into this operation.
  [[nodiscard]] std::vector<std::string_view> dependencies() const;

  friend bool operator==(const Operation&, const Operation&) = default;
};

// The name lower-cased by the full Unicode mapping (final sigma, no
// language rules; a character may become several), then every maximal run
// of White_Space characters replaced by one "_". Nothing is trimmed and an
// existing "_" is kept apart from a following run. Names of operations are
// compared, and their results become roots, under this form.
[[nodiscard]] std::string normalize_operation_name(std::string_view name);

// JSON: {"start","end","line","column"}, all four always.
void to_json(platform::json::Writer& writer, const SourceSpan& span);
platform::json::ReadResult from_json(const platform::json::Value& json, SourceSpan& out);

// JSON: "kind", "fields" (tagged values in key order), "span" only when present.
void to_json(platform::json::Writer& writer, const Operation& operation);
// Object {"kind","fields","span"?} (null span = absent) or [kind, fields(, span)].
platform::json::ReadResult from_json(const platform::json::Value& json, Operation& out);

}  // namespace corvabel::core::wexl
