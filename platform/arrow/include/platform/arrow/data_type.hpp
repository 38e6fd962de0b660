#pragma once

#include <cstdint>
#include <string_view>

namespace platform::arrow {

// The flat Arrow types this layer stores. Nested and dictionary types are not
// modelled: a file that holds one is refused on reading.
enum class TypeId : std::uint8_t { Int16, Int32, Int64, Float32, Float64, Boolean, Binary, Utf8 };

class DataType {
 public:
  constexpr DataType(TypeId id) noexcept : id_(id) {}  // NOLINT: a type id is a data type

  [[nodiscard]] constexpr TypeId id() const noexcept { return id_; }
  // Display form, also the stable rendering used in fingerprints: "Int32", "Utf8", "Boolean", …
  [[nodiscard]] std::string_view name() const noexcept;
  // Bytes per value of the values buffer; 0 for Boolean (bits), Binary and Utf8 (variable).
  [[nodiscard]] int fixed_width() const noexcept;
  [[nodiscard]] bool is_variable_width() const noexcept { return id_ == TypeId::Binary || id_ == TypeId::Utf8; }

  friend constexpr bool operator==(DataType a, DataType b) noexcept { return a.id_ == b.id_; }

 private:
  TypeId id_;
};

}  // namespace platform::arrow
