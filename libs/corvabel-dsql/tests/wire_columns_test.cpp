/*
 * Follows column descriptions from the wire through column_specs into resolve_columns, checking
 * that the facts needed for decoding survive.
 */
#include <gtest/gtest.h>

#include "corvabel/dsql/decode/wire_columns.hpp"

namespace corvabel::dsql::decode {
namespace {

TEST(WireColumns, CarryNameOidAndModifier) {
  const std::vector<sqlwire::Column> wire{
      {"price", *sqlwire::Type::from_oid(1700), std::nullopt, std::nullopt, 655366, true},
      {"tags", *sqlwire::Type::from_oid(1009), 16384, 2, -1, true},
  };
  const auto specs = column_specs(wire);
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].name, "price");
  EXPECT_EQ(specs[0].type_oid, 1700u);
  EXPECT_EQ(specs[0].type_modifier, 655366);
  const auto resolved = resolve_columns(specs, {});
  // The array type is recognised from oid 1009 alone, with nothing supplied in the second
  // argument.
  EXPECT_EQ(resolved[1].decode_type.name(), "text[]");
}

}  // namespace
}  // namespace corvabel::dsql::decode
