/*
 * Maps each decode type to an Arrow type and feeds parsed cells into an Arrow array builder of
 * that type. The append call follows from the alternative the cell holds, not from the column
 * type, so parse_cell and arrow_type_of must change together.
 */
#include "corvabel/dsql/decode/arrow/column_builder.hpp"

#include <cassert>

namespace corvabel::dsql::decode::arrow {

namespace pa = platform::arrow;
using V = DsqlType::Variant;

pa::DataType arrow_type_of(DsqlType type) noexcept {
  switch (type.variant()) {
    case V::Int2:
      return pa::TypeId::Int16;
    case V::Int4:
      return pa::TypeId::Int32;
    case V::Int8:
    case V::Oid:
      return pa::TypeId::Int64;
    case V::Float4:
      return pa::TypeId::Float32;
    case V::Float8:
      return pa::TypeId::Float64;
    case V::Bool:
      return pa::TypeId::Boolean;
    case V::Bytea:
      return pa::TypeId::Binary;
    // Numeric, date and time, JSON, array and unknown types travel as their original text, so no
    // digits or formatting are lost.
    default:
      return pa::TypeId::Utf8;
  }
}

ColumnBuilder::ColumnBuilder(DsqlType type) : builder_(arrow_type_of(type), 1024, 1024) {}

void ColumnBuilder::append(const Cell& cell) {
  struct Visitor {
    pa::ArrayBuilder& b;
    // Nulls still take a slot, which keeps the columns of a batch equally long.
    void operator()(std::monostate) const { b.append_null(); }
    void operator()(std::int16_t v) const { b.append_int(v); }
    void operator()(std::int32_t v) const { b.append_int(v); }
    void operator()(std::int64_t v) const { b.append_int(v); }
    void operator()(float v) const { b.append_float(v); }
    void operator()(double v) const { b.append_float(v); }
    void operator()(bool v) const { b.append_bool(v); }
    void operator()(const std::string& v) const { b.append_bytes(v); }
    void operator()(std::string_view v) const { b.append_bytes(v); }
  };
  std::visit(Visitor{builder_}, cell);
}

pa::Array ColumnBuilder::finish() { return builder_.finish(); }

}  // namespace corvabel::dsql::decode::arrow
