/*
 * Checks how result metadata and raw text become typed values: type OIDs are named, domains are
 * followed down to their base types, bytea text is decoded, and errors are worded. Domain tests
 * fill a DomainMap by hand and resolve an OID through it; resolve_columns then applies the same
 * lookup to a list of columns. Expected failures are compared as complete strings, so changing a
 * message in the decoder means changing it here too. No test needs a server or state left by
 * another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvabel/dsql/decode/bytea.hpp"
#include "corvabel/dsql/decode/decode_error.hpp"
#include "corvabel/dsql/decode/domain_map.hpp"
#include "corvabel/dsql/decode/session_format.hpp"

namespace corvabel::dsql::decode {
namespace {

// A type reports its own name and, for arrays, the name of its element; a scalar or an
// unrecognised OID has no element name.
TEST(DsqlType, FromOidNamesScalarsArraysAndUnknowns) {
  struct Case {
    std::uint32_t oid;
    std::string_view name;
    std::optional<std::string_view> element;
  };
  const std::vector<Case> cases{
      {1007, "int4[]", "int4"},  {1043, "varchar", std::nullopt}, {3614, "unknown", std::nullopt},
      {199, "json[]", "json"},   {20, "int8", std::nullopt},      {1266, "timetz", std::nullopt},
      {26, "oid", std::nullopt}, {2951, "uuid[]", "uuid"},
  };
  for (const auto& c : cases) {
    const auto t = DsqlType::from_oid(c.oid);
    EXPECT_EQ(t.name(), c.name) << c.oid;
    EXPECT_EQ(t.element_name(), c.element) << c.oid;
  }
  // An unrecognised OID is not lost: it stays in the Unknown value, so 3614 can still be reported.
  EXPECT_EQ(DsqlType::from_oid(3614), DsqlType(DsqlType::Variant::Unknown, 3614));
  EXPECT_EQ(DsqlType::from_oid(1007), DsqlType(DsqlType::Variant::Array, 1007));
  // The lookup goes from array OID to element OID. 23 is the scalar int4 and finds nothing, while
  // 1231 leads to 1700, numeric.
  EXPECT_FALSE(array_entry(23));
  EXPECT_EQ(array_entry(1231)->element_oid, 1700u);
}

// Resolving 90001 walks 90001, 90002, 1700. The label stays that of the first domain, and the
// modifier is the first one that is not -1: the column and outer_d give none, so inner_d's 655366
// is used.
TEST(DomainMap, ResolvesNestedDomainsToTheOutermostLabelAndFirstModifier) {
  DomainMap map;
  map.insert({"public", "outer_d", 90001, 90002, -1});
  // The modifier packs precision and scale as 10 * 65536 + 2, plus 4, which makes 655366.
  map.insert({"app", "inner_d", 90002, 1700, 655366});  // numeric(10,2)
  map.insert({"public", "loop", 90003, 90003, -1});
  map.insert({"public", "plain", 90004, 23, -1});

  const auto nested = map.resolve(90001, -1);
  EXPECT_EQ(nested.domain, "public.outer_d");
  EXPECT_EQ(nested.domain_oid, 90001u);
  EXPECT_EQ(nested.decode_type.name(), "numeric");
  EXPECT_EQ(nested.base_type_oid, 1700u);
  EXPECT_EQ(nested.type_modifier, 655366);
  EXPECT_EQ(map.resolve(90001, 12).type_modifier, 12);  // the column's own wins

  // A domain based on itself has no base type, so the result is Unknown under the domain's own
  // OID. The label survives, but the column's modifier 7 is dropped for -1, as it has no known
  // type to apply to.
  const auto cycle = map.resolve(90003, 7);
  EXPECT_EQ(cycle.decode_type, DsqlType(DsqlType::Variant::Unknown, 90003));
  EXPECT_EQ(cycle.base_type_oid, 90003u);
  EXPECT_EQ(cycle.type_modifier, -1);
  EXPECT_EQ(cycle.domain, "public.loop");

  // An OID that is not in the map passes straight through, with no label and a domain OID of 0.
  EXPECT_EQ(map.resolve(23, -1), (Resolution{std::nullopt, 0, DsqlType::from_oid(23), 23, -1}));
  map.insert({"public", "plain", 90004, 25, -1});  // replaced
  EXPECT_EQ(map.resolve(90004, -1).decode_type.name(), "text");
}

// Pins the depth limit from both sides: 32 linked domains still reach int4, one more gives
// unknown.
TEST(DomainMap, ChainOfThirtyTwoResolvesAndThirtyThreeDoesNot) {
  auto chain = [](std::uint32_t length) {
    DomainMap map;
    for (std::uint32_t i = 0; i < length; ++i) {
      // Each domain points at the next OID and the last at 23. With length 32 the OIDs run from
      // 100000 to 100031, and 100031 is based on int4.
      map.insert({"s", "d" + std::to_string(i), 100000 + i, i + 1 == length ? 23u : 100001 + i, -1});
    }
    return map.resolve(100000, -1).decode_type.name();
  };
  EXPECT_EQ(chain(32), "int4");
  EXPECT_EQ(chain(33), "unknown");
}

TEST(DomainMap, ResolveColumnsKeepsOrderAndReportedOids) {
  DomainMap map;
  map.insert({"public", "email", 70000, 25, -1});
  const std::vector<ColumnSpec> specs{{"id", 23, -1}, {"mail", 70000, -1}};
  const auto cols = resolve_columns(specs, map);
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].name, "id");
  EXPECT_FALSE(cols[0].domain);
  // The column keeps the domain OID it was reported with, next to the base OID used for decoding.
  EXPECT_EQ(cols[1].type_oid, 70000u);
  EXPECT_EQ(cols[1].base_type_oid, 25u);
  EXPECT_EQ(cols[1].domain, "public.email");
}

TEST(Bytea, DecodesHexAndNamesWhatIsWrong) {
  struct Case {
    std::string_view text;
    std::expected<std::string, std::string> want;
  };
  // The three escaped bytes are the UTF-8 form of an ellipsis.
  const std::string not_hex =
      "bytea value is not in hex format (\\x\xe2\x80\xa6); the legacy escape format is not supported";
  // Positions count from the first character after the \x prefix, so the quote in 00'1 is at 2.
  // The bad-character cases have an even length, which keeps them apart from the odd-digits error.
  // A bare \x is a valid empty value, but an empty text lacks the prefix and is refused.
  const std::vector<Case> cases{
      {"\\x48656c6C6f", "Hello"},
      {"\\x", ""},
      {"\\x4", std::unexpected("invalid bytea hex text: Odd number of digits")},
      {"\\xzz", std::unexpected("invalid bytea hex text: Invalid character 'z' at position 0")},
      {"\\x00'1", std::unexpected("invalid bytea hex text: Invalid character '\\'' at position 2")},
      {"\\x0\n", std::unexpected("invalid bytea hex text: Invalid character '\\n' at position 1")},
      {"Hello", std::unexpected(not_hex)},
      {"", std::unexpected(not_hex)},
      {"\\", std::unexpected(not_hex)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_bytea_hex(c.text), c.want) << c.text;
}

TEST(DecodeError, DisplaysIndexColumnTypeAndMessage) {
  const DecodeError e{1, "total", "numeric", "boom"};
  EXPECT_EQ(e.to_string(), "column 1 (total, numeric): boom");
  EXPECT_EQ(e.engine_message(), "Could not decode a DSQL result value: column 1 (total, numeric): boom");
}

TEST(SessionFormat, AbsentDiffersFromPresent) {
  EXPECT_NE((SessionFormat{"UTC", std::nullopt, "postgres"}), (SessionFormat{"UTC", "ISO, MDY", "postgres"}));
  EXPECT_EQ((SessionFormat{"UTC", "ISO, MDY", std::nullopt}), (SessionFormat{"UTC", "ISO, MDY", std::nullopt}));
}

}  // namespace
}  // namespace corvabel::dsql::decode
