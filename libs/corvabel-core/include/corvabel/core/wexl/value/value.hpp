#pragma once

// The one dynamic value of request documents: fields, variables, inputs,
// template results and executor results.
//
//   Value v = Value::map({{"limit", Value::integer(25)}, {"price", Value::decimal("2.50")}});
//   auto text = to_json_text(v);             // {"limit":25,"price":2.50}
//   auto tagged = to_tagged_json_text(v);    // {"type":"map","value":{...}}
//   if (const auto* m = v.if_map()) { ... }  // entries in byte order of their keys
//
// Numbers stay exact: a "decimal" keeps the text it was given and every
// conversion that reads it checks that it is a decimal number.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>
#include <platform/toml/value.hpp>

#include "corvabel/core/wexl/diagnostic.hpp"

namespace corvabel::core::wexl::value {

// The thirteen kinds, in the order of their tagged-JSON names.
enum class Kind : std::uint8_t {
  integer,
  floating,
  decimal,
  string,
  boolean,
  null,
  binary,
  list,
  map,
  native_map,
  string_set,
  number_set,
  binary_set,
};

// "integer", "float", "decimal", "string", "bool", "null", "binary", "list",
// "map", "nativeMap", "stringSet", "numberSet", "binarySet".
[[nodiscard]] std::string_view kind_name(Kind kind) noexcept;

class Value;

using Bytes = std::vector<std::uint8_t>;
using List = std::vector<Value>;
// Keys in ascending order of their UTF-8 bytes, each key once.
using Map = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  // The null value.
  Value() noexcept = default;

  [[nodiscard]] static Value integer(std::int64_t number);
  [[nodiscard]] static Value floating(double number);  // may be non-finite; writers refuse or null it
  [[nodiscard]] static Value decimal(std::string text);
  [[nodiscard]] static Value string(std::string text);
  [[nodiscard]] static Value boolean(bool flag);
  [[nodiscard]] static Value null();
  [[nodiscard]] static Value binary(Bytes bytes);
  [[nodiscard]] static Value list(List elements);
  [[nodiscard]] static Value map(Map entries);
  // A map in DynamoDB attribute form: never read as a typed wrapper.
  [[nodiscard]] static Value native_map(Map entries);
  // Sets keep the order of their members; uniqueness is checked where
  // sets are built from typed wrappers, not here.
  [[nodiscard]] static Value string_set(std::vector<std::string> members);
  [[nodiscard]] static Value number_set(std::vector<std::string> members);
  [[nodiscard]] static Value binary_set(std::vector<Bytes> members);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_null() const noexcept { return kind_ == Kind::null; }

  // Each gives nullptr when the value is of another kind.
  [[nodiscard]] const std::int64_t* if_integer() const noexcept;
  [[nodiscard]] const double* if_float() const noexcept;
  [[nodiscard]] const std::string* if_decimal() const noexcept;
  [[nodiscard]] const std::string* if_string() const noexcept;
  [[nodiscard]] const bool* if_bool() const noexcept;
  [[nodiscard]] const Bytes* if_binary() const noexcept;
  [[nodiscard]] const List* if_list() const noexcept;
  [[nodiscard]] List* if_list() noexcept;
  [[nodiscard]] const Map* if_map() const noexcept;
  [[nodiscard]] Map* if_map() noexcept;
  [[nodiscard]] const Map* if_native_map() const noexcept;
  [[nodiscard]] Map* if_native_map() noexcept;
  [[nodiscard]] const std::vector<std::string>* if_string_set() const noexcept;
  [[nodiscard]] const std::vector<std::string>* if_number_set() const noexcept;
  [[nodiscard]] const std::vector<Bytes>* if_binary_set() const noexcept;

  // Same kind and same content (floats compare as doubles).
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  using Storage = std::variant<std::monostate, std::int64_t, double, bool, std::string, Bytes, List, Map,
                               std::vector<std::string>, std::vector<Bytes>>;

  // Built in place: GCC 12 warns wrongly about moving whole variants here.
  template <class T>
  static Value make(Kind kind, T content) {
    Value value;
    value.kind_ = kind;
    value.data_.template emplace<T>(std::move(content));
    return value;
  }

  Kind kind_ = Kind::null;
  Storage data_;
};

// ---- Tagged JSON: the form values take over IPC and in files --------------
//
// {"type": name, "value": content}, "type" first; null is {"type":"null"}.
// An integer's content is its digits in a JSON string; a float is a JSON
// number (null when not finite); decimals and number-set members are their
// texts in JSON strings; binary is an array of byte numbers.

void write_tagged_json(platform::json::Writer& writer, const Value& value);
[[nodiscard]] std::string to_tagged_json_text(const Value& value);
[[nodiscard]] platform::json::Value to_tagged_json(const Value& value);
// For payload writers: w.member("result", value) writes the tagged form,
// and an absent std::optional<Value> writes null.
void to_json(platform::json::Writer& writer, const Value& value);

// ---- TOML ------------------------------------------------------------------

// TOML to Value: strings, integers, booleans; finite floats (inf and nan
// fail WEXL_TYPE_MISMATCH "Numbers must be finite"); dates and times as
// strings of their text form; arrays as lists; tables as maps (typed
// wrappers are not recognised here). The first failure is returned.
[[nodiscard]] std::expected<Value, Diagnostic> from_toml(const platform::toml::Value& value);
[[nodiscard]] std::expected<Value, Diagnostic> from_toml(const platform::toml::Table& table);

// Value to TOML. Kinds TOML lacks become one-entry inline tables keyed by a
// DynamoDB type ("N", "NULL", "B", "M", "SS", "NS", "BS"); maps become
// inline tables. Non-finite floats fail WEXL_TYPE_MISMATCH, decimals and
// number-set members that are no decimal numbers WEXL_TYPED_VALUE
// "Invalid decimal number".
[[nodiscard]] std::expected<platform::toml::Value, Diagnostic> to_toml(const Value& value);

// ---- Plain JSON (untagged) ---------------------------------------------------

// JSON to Value; never fails. Integers of the signed 64-bit range become
// "integer", larger ones of the unsigned range "decimal" with their digits,
// other numbers "float". A number beyond the range of a double (1e400,
// 1e-400) is kept exactly as a "decimal" of its text. Objects become maps; a
// repeated key keeps its last value.
[[nodiscard]] Value from_json(const platform::json::Value& json);

// Appends plain compact JSON: decimals as JSON numbers (json_decimal), binary
// as standard base64 strings, sets as arrays. Fails on a non-finite float
// (WEXL_TYPE_MISMATCH) or an invalid decimal (WEXL_TYPED_VALUE); `out` may
// then hold a partial text.
[[nodiscard]] std::expected<void, Diagnostic> write_json(const Value& value, std::string& out);
[[nodiscard]] std::expected<std::string, Diagnostic> to_json_text(const Value& value);

// Plain JSON for the schema validator and result views; never fails:
// non-finite floats and invalid decimals become null.
[[nodiscard]] platform::json::Value to_json_lossy(const Value& value);

// ---- Exact integers ----------------------------------------------------------

// The exact signed 64-bit value of an integer, of an integral finite float
// inside the range, or of a decimal (decimal_to_integer); absent otherwise,
// also for a string holding digits.
[[nodiscard]] std::optional<std::int64_t> as_i64(const Value& value);

}  // namespace corvabel::core::wexl::value
