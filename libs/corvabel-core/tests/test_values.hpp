/*
 * Gives one- to three-letter builders that wrap the Value factories, so that a nested expected
 * value fits on a line of a test table. They check nothing themselves.
 */
#pragma once

// Short builders for the tables of cases.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl::value::test {

inline Value I(std::int64_t n) { return Value::integer(n); }
inline Value F(double d) { return Value::floating(d); }
// The text is passed on as it is; the reader tests even use "abc".
inline Value D(std::string text) { return Value::decimal(std::move(text)); }
inline Value S(std::string text) { return Value::string(std::move(text)); }
inline Value B(bool flag) { return Value::boolean(flag); }
inline Value N() { return Value::null(); }
inline Value Bin(std::vector<std::uint8_t> bytes) { return Value::binary(std::move(bytes)); }
// Elements of an initializer list are const, so they are copied into the List, not moved.
inline Value L(std::initializer_list<Value> elements) { return Value::list(List(elements)); }
inline Value M(std::initializer_list<std::pair<const std::string, Value>> entries) { return Value::map(Map(entries)); }
inline Value NM(std::initializer_list<std::pair<const std::string, Value>> entries) {
  return Value::native_map(Map(entries));
}
// Repeated members are handed over unchanged, as the reader tests expect.
inline Value SS(std::vector<std::string> members) { return Value::string_set(std::move(members)); }
inline Value NS(std::vector<std::string> members) { return Value::number_set(std::move(members)); }
inline Value BS(std::vector<Bytes> members) { return Value::binary_set(std::move(members)); }

}  // namespace corvabel::core::wexl::value::test
