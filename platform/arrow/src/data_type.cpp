/*
 * Maps each column type to its display name and to the bytes that one value takes in the values
 * buffer.
 */
#include "platform/arrow/data_type.hpp"

namespace platform::arrow {

std::string_view DataType::name() const noexcept {
  switch (id_) {
    case TypeId::Int16:
      return "Int16";
    case TypeId::Int32:
      return "Int32";
    case TypeId::Int64:
      return "Int64";
    case TypeId::Float32:
      return "Float32";
    case TypeId::Float64:
      return "Float64";
    case TypeId::Boolean:
      return "Boolean";
    case TypeId::Binary:
      return "Binary";
    case TypeId::Utf8:
      return "Utf8";
  }
  return "Unknown";
}

// Zero means there is no whole-byte slot: booleans are packed as bits, and Binary and Utf8 are
// found through offsets. Callers handle those types before multiplying by the width.
int DataType::fixed_width() const noexcept {
  switch (id_) {
    case TypeId::Int16:
      return 2;
    case TypeId::Int32:
    case TypeId::Float32:
      return 4;
    case TypeId::Int64:
    case TypeId::Float64:
      return 8;
    case TypeId::Boolean:
    case TypeId::Binary:
    case TypeId::Utf8:
      return 0;
  }
  return 0;
}

}  // namespace platform::arrow
