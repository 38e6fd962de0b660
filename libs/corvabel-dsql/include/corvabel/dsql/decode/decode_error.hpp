#pragma once

#include <cstddef>
#include <string>

namespace corvabel::dsql::decode {

// The failure to decode one value (or a whole row or batch: then `column` is
// empty and `type_name` is "row" or "batch").
struct DecodeError {
  std::size_t index = 0;
  std::string column;
  std::string type_name;
  std::string message;

  // "column {index} ({column}, {type_name}): {message}"
  [[nodiscard]] std::string to_string() const;
  // The message of the engine's internal error this becomes:
  // "Could not decode a DSQL result value: {to_string()}".
  [[nodiscard]] std::string engine_message() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

}  // namespace corvabel::dsql::decode
