/*
 * Renders a decode failure as text, either on its own or behind a fixed lead-in for the engine.
 */
#include "corvabel/dsql/decode/decode_error.hpp"

#include <fmt/format.h>

namespace corvabel::dsql::decode {

std::string DecodeError::to_string() const {
  return fmt::format("column {} ({}, {}): {}", index, column, type_name, message);
}

std::string DecodeError::engine_message() const {
  return fmt::format("Could not decode a DSQL result value: {}", to_string());
}

}  // namespace corvabel::dsql::decode
