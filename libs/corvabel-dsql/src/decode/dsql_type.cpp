/*
 * Translates PostgreSQL type oids into decode types and back into names, using two fixed tables,
 * one for scalars and one for arrays. A scalar is fully described by its variant, while array and
 * unknown types share one variant each and so carry their oid to tell them apart. Lookups scan the
 * tables from the start, except for a scalar's name, which is found by index.
 */
#include "corvabel/dsql/decode/dsql_type.hpp"

#include <array>

namespace corvabel::dsql::decode {

namespace {

struct Scalar {
  DsqlType::Variant variant;
  std::uint32_t oid;
  std::string_view name;
};

using V = DsqlType::Variant;

// In variant order, so a variant's index finds its row.
constexpr std::array<Scalar, 24> kScalars{{
    {V::Int2, 21, "int2"},
    {V::Int4, 23, "int4"},
    {V::Int8, 20, "int8"},
    {V::Float4, 700, "float4"},
    {V::Float8, 701, "float8"},
    {V::Numeric, 1700, "numeric"},
    {V::Bpchar, 1042, "bpchar"},
    {V::Varchar, 1043, "varchar"},
    {V::Text, 25, "text"},
    {V::Name, 19, "name"},
    {V::Char, 18, "char"},
    {V::Date, 1082, "date"},
    {V::Time, 1083, "time"},
    {V::Timetz, 1266, "timetz"},
    {V::Timestamp, 1114, "timestamp"},
    {V::Timestamptz, 1184, "timestamptz"},
    {V::Interval, 1186, "interval"},
    {V::Bool, 16, "bool"},
    {V::Bytea, 17, "bytea"},
    {V::Uuid, 2950, "uuid"},
    {V::Json, 114, "json"},
    {V::Jsonb, 3802, "jsonb"},
    {V::Oid, 26, "oid"},
    {V::Inet, 869, "inet"},
}};

// Rows are found by searching on the array oid, so their order does not matter here, unlike in the
// scalar table.
constexpr std::array<ArrayEntry, 24> kArrays{{
    {1000, 16, "bool[]"},        {1001, 17, "bytea[]"},     {1002, 18, "char[]"},     {1003, 19, "name[]"},
    {1005, 21, "int2[]"},        {1007, 23, "int4[]"},      {1009, 25, "text[]"},     {1014, 1042, "bpchar[]"},
    {1015, 1043, "varchar[]"},   {1016, 20, "int8[]"},      {1270, 1266, "timetz[]"}, {199, 114, "json[]"},
    {1021, 700, "float4[]"},     {1022, 701, "float8[]"},   {1028, 26, "oid[]"},      {1041, 869, "inet[]"},
    {1115, 1114, "timestamp[]"}, {1182, 1082, "date[]"},    {1183, 1083, "time[]"},   {1185, 1184, "timestamptz[]"},
    {1187, 1186, "interval[]"},  {1231, 1700, "numeric[]"}, {2951, 2950, "uuid[]"},   {3807, 3802, "jsonb[]"},
}};

const Scalar* scalar_by_oid(std::uint32_t oid) noexcept {
  for (const auto& s : kScalars) {
    if (s.oid == oid) return &s;
  }
  return nullptr;
}

}  // namespace

std::optional<ArrayEntry> array_entry(std::uint32_t array_oid) noexcept {
  for (const auto& a : kArrays) {
    if (a.array_oid == array_oid) return a;
  }
  return std::nullopt;
}

DsqlType DsqlType::from_oid(std::uint32_t oid) noexcept {
  if (const auto* s = scalar_by_oid(oid)) return DsqlType(s->variant);
  // The oid is the array's own, not its element's: 1007 is kept for int4[], and the element's 23
  // is looked up when needed.
  if (array_entry(oid)) return DsqlType(Variant::Array, oid);
  return DsqlType(Variant::Unknown, oid);
}

std::string_view DsqlType::name() const noexcept {
  if (variant_ == Variant::Array) {
    if (auto entry = array_entry(oid_)) return entry->name;
    return "unknown";
  }
  if (variant_ == Variant::Unknown) return "unknown";
  // Depends on the enum listing the scalars in table order from zero. Array and Unknown have no
  // row, which is why they return above; a new scalar needs its row at the matching place.
  return kScalars[static_cast<std::size_t>(variant_)].name;
}

std::optional<std::string_view> DsqlType::element_name() const noexcept {
  if (variant_ != Variant::Array) return std::nullopt;
  auto entry = array_entry(oid_);
  if (!entry) return std::nullopt;
  // Goes from array oid to element oid to scalar name: 1007 leads to 23 and then to "int4".
  if (const auto* s = scalar_by_oid(entry->element_oid)) return s->name;
  return std::nullopt;
}

}  // namespace corvabel::dsql::decode
