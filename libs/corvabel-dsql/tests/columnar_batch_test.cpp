/*
 * Checks the path from text cells to typed Arrow columns. Single cells are parsed by type OID and
 * compared with a value or an exact error text. Rows are then fed to a ColumnarBatchBuilder, whose
 * push_row hands back a batch when a limit is reached and whose finish_batch hands over what is
 * still pending. The last test resolves column specs against a domain map and compares the Arrow
 * field and metadata built from each. Every test makes its own objects, so none depends on another
 * having run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "corvabel/dsql/decode/arrow/columnar_batch_builder.hpp"

namespace corvabel::dsql::decode::arrow {
namespace {

namespace pa = platform::arrow;
using Row = std::vector<std::optional<std::string_view>>;

DsqlType type(std::uint32_t oid) { return DsqlType::from_oid(oid); }

TEST(ParseCell, ParsesEachTypeOrSaysWhy) {
  // A nullopt text stands for SQL NULL, and want holds either the parsed cell or the full error
  // text.
  struct Case {
    std::uint32_t oid;
    std::optional<std::string_view> text;
    std::expected<Cell, std::string> want;
  };
  // The int2 rows sit one step outside the range -32768 to 32767. An oid is unsigned, so "-1"
  // fails on its sign as an invalid digit, not as too small, and 4294967295 needs a 64-bit cell.
  // Floats out of range are not errors: 1e400 becomes infinity and 1e-400 becomes zero. Numeric
  // and array text stays as sent, so "0.10" keeps its last zero. The bytea value gives its length
  // of 2 because its first byte is NUL. The last row shows that quotes, backslashes and control
  // characters are escaped in messages.
  const std::vector<Case> cases{
      {21, "-32768", Cell{std::int16_t{-32768}}},
      {21, "32768", std::unexpected(R"(invalid int2 text "32768": number too large to fit in target type)")},
      {21, "-32769", std::unexpected(R"(invalid int2 text "-32769": number too small to fit in target type)")},
      {23, "+7", Cell{std::int32_t{7}}},
      {23, "-", std::unexpected(R"(invalid int4 text "-": invalid digit found in string)")},
      {23, "", std::unexpected(R"(invalid int4 text "": cannot parse integer from empty string)")},
      {23, " 1", std::unexpected(R"(invalid int4 text " 1": invalid digit found in string)")},
      {20, "-9223372036854775808", Cell{std::int64_t{INT64_MIN}}},
      {20, "9223372036854775808",
       std::unexpected(R"(invalid int8 text "9223372036854775808": number too large to fit in target type)")},
      {26, "4294967295", Cell{std::int64_t{4294967295}}},
      {26, "-1", std::unexpected(R"(invalid oid text "-1": invalid digit found in string)")},
      {701, "-1.5e3", Cell{-1500.0}},
      {701, "Infinity", Cell{std::numeric_limits<double>::infinity()}},
      {701, "-inf", Cell{-std::numeric_limits<double>::infinity()}},
      {701, "1e400", Cell{std::numeric_limits<double>::infinity()}},
      {701, "1e-400", Cell{0.0}},
      {700, ".5", Cell{0.5f}},
      {701, "1e", std::unexpected(R"(invalid float8 text "1e": invalid float literal)")},
      {701, "0x10", std::unexpected(R"(invalid float8 text "0x10": invalid float literal)")},
      {700, "", std::unexpected(R"(invalid float4 text "": cannot parse float from empty string)")},
      {16, "t", Cell{true}},
      {16, "true", std::unexpected(R"(invalid bool text "true": expected t or f)")},
      {17, "\\x00ff", Cell{std::string("\0\xff", 2)}},
      {17, "\\x0", std::unexpected("invalid bytea hex text: Odd number of digits")},
      {1700, "0.10", Cell{std::string_view("0.10")}},
      {1007, "{1,2}", Cell{std::string_view("{1,2}")}},
      {23, std::nullopt, Cell{}},
      {16, "t\"\\\t\x01", std::unexpected(R"(invalid bool text "t\"\\\t\u{1}": expected t or f)")},
  };
  // Comparing the whole expected object also fails a case that yields a value where an error is
  // wanted, or the reverse.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_cell(type(c.oid), c.text), c.want) << c.oid << " " << c.text.value_or("NULL");
  }
  // NaN never equals itself, so it cannot go through the equality check of the table.
  auto nan = parse_cell(type(701), "NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(std::get<double>(*nan)));
}

TEST(ColumnarBatchBuilder, BuildsTypedColumnsAndKeepsTextExactly) {
  // The third value of a spec is the type modifier, with -1 for none.
  const std::vector<ColumnSpec> specs{{"n", 23, -1}, {"price", 1700, -1}, {"ok", 16, -1}, {"raw", 17, -1}};
  ColumnarBatchBuilder builder(specs, {}, {});
  // Each column is NULL in exactly one row, so values after a gap must still land at their own row
  // index. "\\x" is a bytea of zero bytes, which is not NULL.
  const std::vector<Row> rows{
      {"1", "0.10", "t", "\\x41"}, {std::nullopt, std::nullopt, "f", std::nullopt}, {"+7", "-3", std::nullopt, "\\x"}};
  for (const auto& r : rows) {
    auto pushed = builder.push_row(r);
    ASSERT_TRUE(pushed) << pushed.error().to_string();
    // The outer result tells whether the row was accepted; the inner one stays empty until a row
    // completes a batch.
    EXPECT_FALSE(*pushed);
  }
  auto batch = builder.finish_batch();
  ASSERT_TRUE(batch && *batch);
  const auto& b = **batch;
  ASSERT_EQ(b.num_rows(), 3);
  EXPECT_EQ(b.column(0).type(), pa::DataType(pa::TypeId::Int32));
  EXPECT_EQ(b.column(0).int_value(0), 1);
  EXPECT_TRUE(b.column(0).is_null(1));
  EXPECT_EQ(b.column(0).int_value(2), 7);
  EXPECT_EQ(b.column(1).type(), pa::DataType(pa::TypeId::Utf8));
  EXPECT_EQ(b.column(1).bytes_value(0), "0.10");
  EXPECT_FALSE(b.column(2).bool_value(1));
  EXPECT_EQ(b.column(3).type(), pa::DataType(pa::TypeId::Binary));
  // The hex text \x41 is decoded to the single byte 0x41, which is "A".
  EXPECT_EQ(b.column(3).bytes_value(0), "A");
  EXPECT_EQ(b.column(3).bytes_value(2), "");
  // With no rows pending, finish_batch succeeds but gives no batch, so a caller need not count
  // rows before calling it.
  auto again = builder.finish_batch();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// A row goes in whole or not at all. In the row "5", "32768", "y" the first cell is valid and the
// second is not; had "5" been appended before the failure, column a would be one value longer than
// b and c.
TEST(ColumnarBatchBuilder, FailedRowsAppendNothing) {
  const std::vector<ColumnSpec> specs{{"a", 23, -1}, {"b", 21, -1}, {"c", 25, -1}};
  ColumnarBatchBuilder builder(specs, {}, {});
  ASSERT_TRUE(builder.push_row(Row{"1", "2", "x"}));
  auto short_row = builder.push_row(Row{"1", "2"});
  ASSERT_FALSE(short_row);
  EXPECT_EQ(short_row.error(), (DecodeError{2, "", "row", "the row has 2 values but the result has 3 columns"}));
  auto bad = builder.push_row(Row{"5", "32768", "y"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            R"(column 1 (b, int2): invalid int2 text "32768": number too large to fit in target type)");
  auto batch = builder.finish_batch();
  ASSERT_TRUE(batch && *batch);
  EXPECT_EQ((*batch)->num_rows(), 1);
  // Only the first row may have left a value, in every column alike.
  for (const auto& c : (*batch)->columns()) EXPECT_EQ(c.length(), 1);
}

TEST(ColumnarBatchBuilder, CutsBatchesAtFiveThousandRows) {
  const std::vector<ColumnSpec> specs{{"n", 20, -1}};
  ColumnarBatchBuilder builder(specs, {}, {});
  // The 4999 pushes must return no batch. The 5000th returns one that already contains its own
  // row, so the limit is tested after appending.
  for (int i = 1; i <= 4999; ++i) {
    auto r = builder.push_row(Row{"1"});
    ASSERT_TRUE(r && !*r);
  }
  auto full = builder.push_row(Row{"1"});
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->num_rows(), 5000);
  // The value 2 differs from all earlier rows, which shows that the builder starts again empty
  // after a cut and carries no old row over.
  ASSERT_TRUE(builder.push_row(Row{"2"}));
  auto rest = builder.finish_batch();
  ASSERT_TRUE(rest && *rest);
  EXPECT_EQ((*rest)->num_rows(), 1);
  EXPECT_EQ((*rest)->column(0).int_value(0), 2);
}

TEST(ColumnarBatchBuilder, CutsBatchesAtSixtyFourMebibytesOfText) {
  const std::vector<ColumnSpec> specs{{"t", 25, -1}};
  ColumnarBatchBuilder builder(specs, {}, {});
  // Four cells of 16 MiB make exactly 64 MiB, so the fourth row reaches the limit and is still
  // part of the batch, long before the row limit applies.
  const std::string big(16u * 1024 * 1024, 'x');
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(*builder.push_row(Row{big}));
  auto full = builder.push_row(Row{big});
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->num_rows(), 4);
}

// With no columns there is no array whose length could give the row count, so the builder has to
// keep the count itself.
TEST(ColumnarBatchBuilder, ResultWithoutColumnsCountsRows) {
  ColumnarBatchBuilder builder({}, {}, {});
  ASSERT_TRUE(builder.push_row(Row{}));
  ASSERT_TRUE(builder.push_row(Row{}));
  auto batch = builder.finish_batch();
  ASSERT_TRUE(batch && *batch);
  EXPECT_EQ((*batch)->num_rows(), 2);
  EXPECT_EQ((*batch)->num_columns(), 0u);
}

TEST(ArrowField, CarriesTheColumnsTypeInMetadata) {
  DomainMap domains;
  // Domain 70000 is based on type 25, text.
  domains.insert({"public", "email", 70000, 25, -1});
  const SessionFormat format{"Europe/Paris", "ISO, MDY", "postgres"};
  struct Case {
    ColumnSpec spec;
    pa::DataType arrow;
    pa::Metadata metadata;
  };
  // A numeric modifier is precision * 65536 plus an 11-bit signed scale plus 4: 10 * 65536 + 2 + 4
  // = 655366, and 0x7ff reads as scale -1. A varchar modifier is the length plus 4, so 24 means
  // 20, while time stores its precision directly. For interval, 0xffff in the low 16 bits means no
  // precision, so that key is absent. A domain reports its base type's name but keeps its own OID.
  // An OID that is not known becomes "unknown" and is carried as text.
  const std::vector<Case> cases{
      {{"amount", 1700, 10 * 65536 + 2 + 4},
       pa::TypeId::Utf8,
       {{"dsql.type", "numeric"},
        {"dsql.type_oid", "1700"},
        {"dsql.numeric_precision", "10"},
        {"dsql.numeric_scale", "2"},
        {"dsql.typmod", "655366"}}},
      {{"neg", 1700, 5 * 65536 + 0x7ff + 4},
       pa::TypeId::Utf8,
       {{"dsql.type", "numeric"},
        {"dsql.type_oid", "1700"},
        {"dsql.numeric_precision", "5"},
        {"dsql.numeric_scale", "-1"},
        {"dsql.typmod", "329731"}}},
      {{"name", 1043, 24},
       pa::TypeId::Utf8,
       {{"dsql.type", "varchar"}, {"dsql.type_oid", "1043"}, {"dsql.length", "20"}, {"dsql.typmod", "24"}}},
      {{"at", 1184, -1},
       pa::TypeId::Utf8,
       {{"dsql.type", "timestamptz"},
        {"dsql.type_oid", "1184"},
        {"dsql.timezone", "Europe/Paris"},
        {"dsql.datestyle", "ISO, MDY"},
        {"dsql.intervalstyle", "postgres"}}},
      {{"t3", 1083, 3},
       pa::TypeId::Utf8,
       {{"dsql.type", "time"},
        {"dsql.type_oid", "1083"},
        {"dsql.precision", "3"},
        {"dsql.typmod", "3"},
        {"dsql.timezone", "Europe/Paris"},
        {"dsql.datestyle", "ISO, MDY"},
        {"dsql.intervalstyle", "postgres"}}},
      {{"span", 1186, 0x7fff0000 | 0xffff},
       pa::TypeId::Utf8,
       {{"dsql.type", "interval"},
        {"dsql.type_oid", "1186"},
        {"dsql.typmod", std::to_string(0x7fffffff)},
        {"dsql.timezone", "Europe/Paris"},
        {"dsql.datestyle", "ISO, MDY"},
        {"dsql.intervalstyle", "postgres"}}},
      {{"mail", 70000, -1},
       pa::TypeId::Utf8,
       {{"dsql.type", "text"},
        {"dsql.type_oid", "70000"},
        {"dsql.domain", "public.email"},
        {"dsql.domain_oid", "70000"}}},
      {{"ids", 1007, -1},
       pa::TypeId::Utf8,
       {{"dsql.type", "int4[]"}, {"dsql.type_oid", "1007"}, {"dsql.element_type", "int4"}}},
      {{"o", 26, -1}, pa::TypeId::Int64, {{"dsql.type", "oid"}, {"dsql.type_oid", "26"}}},
      {{"x", 3614, -1}, pa::TypeId::Utf8, {{"dsql.type", "unknown"}, {"dsql.type_oid", "3614"}}},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve_columns(std::span(&c.spec, 1), domains);
    const auto field = arrow_field(resolved[0], format);
    EXPECT_EQ(field.name, c.spec.name);
    EXPECT_TRUE(field.nullable);
    EXPECT_EQ(field.type, c.arrow) << c.spec.name;
    // The whole metadata is compared, so an unexpected extra key fails as well as a lost one.
    EXPECT_EQ(field.metadata, c.metadata) << c.spec.name;
  }
  // Without a known session format, no format keys.
  const ColumnSpec plain{"at", 1184, -1};
  // The two entries left are dsql.type and dsql.type_oid.
  EXPECT_EQ(arrow_field(resolve_columns(std::span(&plain, 1), {})[0], {}).metadata.size(), 2u);
}

}  // namespace
}  // namespace corvabel::dsql::decode::arrow
