/*
 * Builds and inspects Value, which pairs a kind with a payload held in a variant. Several kinds
 * share a payload type, so the kind, not the variant alone, decides what a value is. The factories
 * set both together, and the accessors return a pointer into the value, or null when the kind does
 * not match. Equality compares both parts, and as_i64 uses the accessors to extract an integer
 * where that loses nothing.
 */
#include "corvabel/core/wexl/value/value.hpp"

#include <array>
#include <cmath>

#include "corvabel/core/wexl/value/decimal.hpp"

namespace corvabel::core::wexl::value {

namespace {

// Indexed by the numeric value of Kind, so the order must follow the enum; a misplaced entry would
// make kind_name return another kind's name.
constexpr std::array<std::string_view, 13> kind_names = {
    "integer", "float", "decimal",   "string",    "bool",      "null",      "binary",
    "list",    "map",   "nativeMap", "stringSet", "numberSet", "binarySet",
};

}  // namespace

// The index is not range-checked, so the argument must be one of the declared kinds.
std::string_view kind_name(Kind kind) noexcept { return kind_names[static_cast<std::size_t>(kind)]; }

Value Value::integer(std::int64_t number) { return make<std::int64_t>(Kind::integer, number); }
Value Value::floating(double number) { return make<double>(Kind::floating, number); }
// The text is stored without validation; as_i64 is where this file first interprets it.
Value Value::decimal(std::string text) { return make<std::string>(Kind::decimal, std::move(text)); }
Value Value::string(std::string text) { return make<std::string>(Kind::string, std::move(text)); }
Value Value::boolean(bool flag) { return make<bool>(Kind::boolean, flag); }
// A default-constructed Value is the null value, so no payload needs to be supplied.
Value Value::null() { return Value(); }
Value Value::binary(Bytes bytes) { return make<Bytes>(Kind::binary, std::move(bytes)); }
Value Value::list(List elements) { return make<List>(Kind::list, std::move(elements)); }
Value Value::map(Map entries) { return make<Map>(Kind::map, std::move(entries)); }
Value Value::native_map(Map entries) { return make<Map>(Kind::native_map, std::move(entries)); }
Value Value::string_set(std::vector<std::string> members) {
  return make<std::vector<std::string>>(Kind::string_set, std::move(members));
}
Value Value::number_set(std::vector<std::string> members) {
  return make<std::vector<std::string>>(Kind::number_set, std::move(members));
}
Value Value::binary_set(std::vector<Bytes> members) {
  return make<std::vector<Bytes>>(Kind::binary_set, std::move(members));
}

// Only the integer kind stores this payload type, so the variant's own check is enough. The same
// holds for the other accessors that do not look at the kind.
const std::int64_t* Value::if_integer() const noexcept { return std::get_if<std::int64_t>(&data_); }
const double* Value::if_float() const noexcept { return std::get_if<double>(&data_); }
// Decimals and strings both store std::string, so without the kind test a string would pass as a
// decimal. Maps and native maps, and string sets and number sets, need the test for the same
// reason.
const std::string* Value::if_decimal() const noexcept {
  return kind_ == Kind::decimal ? std::get_if<std::string>(&data_) : nullptr;
}
const std::string* Value::if_string() const noexcept {
  return kind_ == Kind::string ? std::get_if<std::string>(&data_) : nullptr;
}
const bool* Value::if_bool() const noexcept { return std::get_if<bool>(&data_); }
const Bytes* Value::if_binary() const noexcept { return std::get_if<Bytes>(&data_); }
const List* Value::if_list() const noexcept { return std::get_if<List>(&data_); }
// The mutable overload lets a caller edit the elements in place; the kind stays as it was.
List* Value::if_list() noexcept { return std::get_if<List>(&data_); }
const Map* Value::if_map() const noexcept { return kind_ == Kind::map ? std::get_if<Map>(&data_) : nullptr; }
Map* Value::if_map() noexcept { return kind_ == Kind::map ? std::get_if<Map>(&data_) : nullptr; }
const Map* Value::if_native_map() const noexcept {
  return kind_ == Kind::native_map ? std::get_if<Map>(&data_) : nullptr;
}
Map* Value::if_native_map() noexcept { return kind_ == Kind::native_map ? std::get_if<Map>(&data_) : nullptr; }
const std::vector<std::string>* Value::if_string_set() const noexcept {
  return kind_ == Kind::string_set ? std::get_if<std::vector<std::string>>(&data_) : nullptr;
}
const std::vector<std::string>* Value::if_number_set() const noexcept {
  return kind_ == Kind::number_set ? std::get_if<std::vector<std::string>>(&data_) : nullptr;
}
const std::vector<Bytes>* Value::if_binary_set() const noexcept { return std::get_if<std::vector<Bytes>>(&data_); }

// The kind comes first, so the decimal "1" and the string "1" differ. Decimals compare as text,
// which makes "1.0" and "1" unequal, and a NaN float is unequal even to itself.
bool operator==(const Value& a, const Value& b) noexcept { return a.kind_ == b.kind_ && a.data_ == b.data_; }

// Converts only when the number is whole and in range: the float 3.0 gives 3, while 2.5 gives
// nothing.
std::optional<std::int64_t> as_i64(const Value& value) {
  switch (value.kind()) {
    case Kind::integer:
      return *value.if_integer();
    case Kind::floating: {
      const double number = *value.if_float();
      // 2^63 is exact as a double; the range is [-2^63, 2^63).
      constexpr double limit = 9223372036854775808.0;
      // Everything unfit must be turned away before the cast, which is undefined for values out of
      // range. The lower bound itself is allowed, but the upper is not, since the largest 64-bit
      // integer is one less than the limit.
      if (!std::isfinite(number) || std::trunc(number) != number || number < -limit || number >= limit) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(number);
    }
    case Kind::decimal:
      return decimal_to_integer(*value.if_decimal());
    // Text is not parsed, so the string "7" gives nothing, as do null, booleans and containers.
    default:
      return std::nullopt;
  }
}

}  // namespace corvabel::core::wexl::value
