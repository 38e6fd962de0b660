#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvabel::dsql::decode {

// The closed set of column types the application understands, by the OID
// the server reports. Arrays are recognised only through the array table;
// every other OID is "unknown" and keeps its OID.
class DsqlType {
 public:
  enum class Variant : std::uint32_t {
    Int2,
    Int4,
    Int8,
    Float4,
    Float8,
    Numeric,
    Bpchar,
    Varchar,
    Text,
    Name,
    Char,
    Date,
    Time,
    Timetz,
    Timestamp,
    Timestamptz,
    Interval,
    Bool,
    Bytea,
    Uuid,
    Json,
    Jsonb,
    Oid,
    Inet,
    Array,
    Unknown,
  };

  constexpr DsqlType() noexcept = default;
  constexpr explicit DsqlType(Variant variant, std::uint32_t oid = 0) noexcept : variant_(variant), oid_(oid) {}

  // Never fails: an OID outside both tables gives "unknown" carrying it.
  [[nodiscard]] static DsqlType from_oid(std::uint32_t oid) noexcept;

  [[nodiscard]] constexpr Variant variant() const noexcept { return variant_; }
  // The OID carried by the array and unknown variants (0 for the others).
  [[nodiscard]] constexpr std::uint32_t carried_oid() const noexcept { return oid_; }
  [[nodiscard]] constexpr bool is_array() const noexcept { return variant_ == Variant::Array; }

  // "int4", "int4[]", "unknown", … (an array whose OID is not in the table is "unknown").
  [[nodiscard]] std::string_view name() const noexcept;
  // For an array, its element type's name ("int4"); nothing otherwise.
  [[nodiscard]] std::optional<std::string_view> element_name() const noexcept;

  friend constexpr bool operator==(DsqlType, DsqlType) noexcept = default;

 private:
  Variant variant_ = Variant::Unknown;
  std::uint32_t oid_ = 0;
};

// One row of the array table.
struct ArrayEntry {
  std::uint32_t array_oid;
  std::uint32_t element_oid;
  std::string_view name;
};

// The array table row of `array_oid`, or nothing.
[[nodiscard]] std::optional<ArrayEntry> array_entry(std::uint32_t array_oid) noexcept;

}  // namespace corvabel::dsql::decode
