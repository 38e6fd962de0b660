#pragma once

// The typed values and operations of a request document as the editor sends
// them to corvabel-ipc.
//
//   op("dynamodb.get", {{"name", S("Read")}, {"keyValues", M({{"pk", S("a")}})}})

#include <cstdint>
#include <string>

#include <platform/json/value.hpp>

namespace corvabel_test {

inline platform::json::Value S(std::string value) {
  return platform::json::Object{{"type", "string"}, {"value", std::move(value)}};
}
inline platform::json::Value I(std::int64_t value) {
  return platform::json::Object{{"type", "integer"}, {"value", std::to_string(value)}};
}
inline platform::json::Value B(bool value) { return platform::json::Object{{"type", "bool"}, {"value", value}}; }
inline platform::json::Value M(platform::json::Object members) {
  return platform::json::Object{{"type", "map"}, {"value", std::move(members)}};
}
inline platform::json::Value op(const std::string& kind, platform::json::Object fields) {
  return platform::json::Object{{"kind", kind}, {"fields", std::move(fields)}};
}

}  // namespace corvabel_test
