/*
 * Tests the CSV and JSON export of stored results, from the helpers that format single values up
 * to whole files. A fixture writes a small sample through a real store in a temporary directory,
 * exports it and compares the file byte for byte. Further tests cover row selections, empty
 * results, paths that already exist and a damaged result file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "corvabel/sql_results/export/export.hpp"
#include "corvabel/sql_results/store/result_store.hpp"
#include "platform/arrow/array_builder.hpp"
#include "platform/json/parser.hpp"
#include "test_support.hpp"

namespace corvabel::sql_results::export_ {
namespace {

namespace pa = platform::arrow;
namespace fs = std::filesystem;
using store::ResultStore;
using testing::TempDir;

// Reads in binary mode so that line ends are compared as written. A file that cannot be opened
// reads as empty.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ExportValues, ColumnKeysFloatsBytesAndNumbers) {
  // The second "a" becomes a_2, so the real "a_2" has to move on to a_2_2. The blank name takes
  // its zero-based position, 3.
  EXPECT_EQ(dedupe_column_keys(std::vector<std::string>{"a", "a", "a_2", " "}),
            (std::vector<std::string>{"a", "a_2", "a_2_2", "col_3"}));
  EXPECT_EQ(dedupe_column_keys(std::vector<std::string>{"id", "id", ""}),
            (std::vector<std::string>{"id", "id_2", "col_2"}));

  const double inf = std::numeric_limits<double>::infinity();
  // Each entry holds a value, its width in bytes and the expected text, written without an
  // exponent. The width decides the digits: 0.1F is "0.1" at 4 bytes but "0.10000000149011612" at
  // 8. The literal 9007199254740993.0 lies above 2^53 and is already rounded to an even neighbour
  // by the compiler.
  const std::vector<std::tuple<double, int, std::string>> floats = {
      {1.0, 8, "1"},
      {1e21, 8, "1000000000000000000000"},
      {1e23, 8, "100000000000000000000000"},  // not its binary value 99999999999999991611392
      {9007199254740993.0, 8, "9007199254740992"},
      {static_cast<double>(1e20F), 4, "100000000000000000000"},
      {1.5e-7, 8, "0.00000015"},
      {-0.0, 8, "-0"},
      {0.1, 8, "0.1"},
      {static_cast<double>(0.1F), 4, "0.1"},
      {static_cast<double>(0.1F), 8, "0.10000000149011612"},
      {-2.5, 4, "-2.5"},
      {std::nan(""), 8, "NaN"},
      {inf, 8, "Infinity"},
      {-inf, 4, "-Infinity"},
  };
  for (const auto& [value, width, text] : floats) EXPECT_EQ(float_text(value, width), text) << text;

  EXPECT_EQ(bytea_hex(""), "\\x");
  // The length is passed because the text contains a zero byte, which would otherwise end it.
  EXPECT_EQ(bytea_hex(std::string("\x01\xab\x00", 3)), "\\x01ab00");

  // These follow the JSON grammar, which allows no plus sign, leading zero or bare point. Numeric
  // text that passes can stand unquoted in the JSON export.
  for (const auto* yes : {"0", "-0", "12.50", "1e5", "-1.5E-3", "1E+2"}) EXPECT_TRUE(is_json_number(yes)) << yes;
  for (const auto* no : {"", "+1", "01", ".5", "5.", " 1", "1 ", "NaN", "Infinity", "1e", "-"}) {
    EXPECT_FALSE(is_json_number(no)) << no;
  }

  EXPECT_EQ(export_format_from_json(*platform::json::parse(R"("csv")")), ExportFormat::Csv);
  // A format may also come as an object with the variant as its key and null as its value.
  EXPECT_EQ(export_format_from_json(*platform::json::parse(R"({"json":null})")), ExportFormat::Json);
  EXPECT_EQ(export_format_from_json(*platform::json::parse(R"("xml")")).error(),
            "unknown variant `xml`, expected `csv` or `json`");
}

class ExportTest : public ::testing::Test {
 protected:
  // The row bound of 2 splits the four sample rows into two batches; the byte bound of 1 MiB is
  // far above their size.
  ExportTest() : store_(ResultStore::with_writer_options(dir_.path() / "store", 2, 1 << 20)) {}

  // Columns id, id, "" (Int64, numeric text, jsonb text), then plain text,
  // Float64, Boolean and Binary: four rows over two stored batches.
  std::string store_sample() {
    // Two columns named id and one without a name make the export derive its keys. The dsql.type
    // entry marks text that holds numeric or jsonb values.
    auto schema = std::make_shared<pa::Schema>(pa::Schema{{{"id", pa::TypeId::Int64, true, {}},
                                                           {"id", pa::TypeId::Utf8, true, {{"dsql.type", "numeric"}}},
                                                           {"", pa::TypeId::Utf8, true, {{"dsql.type", "jsonb"}}},
                                                           {"t", pa::TypeId::Utf8, true, {}},
                                                           {"f", pa::TypeId::Float64, true, {}},
                                                           {"b", pa::TypeId::Boolean, true, {}},
                                                           {"bin", pa::TypeId::Binary, true, {}}},
                                                          {}});
    pa::ArrayBuilder id(pa::TypeId::Int64), n(pa::TypeId::Utf8), j(pa::TypeId::Utf8), t(pa::TypeId::Utf8),
        f(pa::TypeId::Float64), b(pa::TypeId::Boolean), bin(pa::TypeId::Binary);
    // Row 0 has ordinary values. The outer spaces and the 2.50 in the jsonb text show whether it
    // is passed through unchanged.
    id.append_int(-7);
    n.append_bytes("12.50");
    j.append_bytes(R"( {"a": [1, 2.50]} )");
    t.append_bytes("plain");
    f.append_float(1.5);
    b.append_bool(true);
    bin.append_bytes("\x01\xab");

    // Row 1 has an integer beyond 32 bits, a numeric and a jsonb text that cannot stand as bare
    // JSON, and text with characters that CSV or JSON must quote or escape.
    id.append_int(9'000'000'000);
    n.append_bytes("NaN");
    j.append_bytes("{not json");
    t.append_bytes("a,b \"q\"\nline\t\x01/é");
    f.append_float(std::nan(""));
    b.append_bool(false);
    bin.append_bytes("");

    id.append_null();
    n.append_null();
    j.append_null();
    t.append_null();
    f.append_null();
    b.append_null();
    bin.append_null();

    // Row 3 has negative zero, a text that looks like a formula, and well-formed JSON nested 200
    // levels deep, which the JSON export writes as a string.
    id.append_int(0);
    n.append_bytes("-Infinity");
    j.append_bytes(std::string(200, '[') + std::string(200, ']'));
    t.append_bytes("=SUM(A1)");
    f.append_float(-0.0);
    b.append_bool(true);
    bin.append_bytes(std::string("\0", 1));

    auto batch = pa::RecordBatch::make(
        schema, {id.finish(), n.finish(), j.finish(), t.finish(), f.finish(), b.finish(), bin.finish()}, 4);
    // EXPECT rather than ASSERT, because fatal assertions cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(batch);
    auto w = store_.create_writer("dsql", schema);
    EXPECT_TRUE(w->append(*batch));
    auto meta = std::move(*w).finish();
    EXPECT_TRUE(meta);
    EXPECT_EQ(meta->batches.size(), 2u);
    return meta->id;
  }

  std::string export_text(const std::string& id, ExportFormat format, ExportOptions options,
                          std::uint64_t expected_rows) {
    // Each call takes a new name, since an export to an existing file fails.
    const auto path = dir_.path() / ("out" + std::to_string(counter_++));
    auto n = store_.export_to_path(id, format, options, path);
    EXPECT_TRUE(n) << n.error().message();
    if (n) {
      EXPECT_EQ(*n, expected_rows);
    }
    return read_file(path);
  }

  // Declared before store_, whose initializer already uses its path.
  TempDir dir_;
  ResultStore store_;
  int counter_ = 0;
};

// The same text as the jsonb value of row 3.
const std::string kDeep = std::string(200, '[') + std::string(200, ']');

TEST_F(ExportTest, WritesTheCsvAndJsonLayouts) {
  const auto id = store_sample();
  // In CSV a null is an empty field, whereas an empty binary value is still \x. Fields with
  // commas, quotes or line breaks are quoted, with inner quotes doubled.
  EXPECT_EQ(export_text(id, ExportFormat::Csv, {}, 4),
            "id,id_2,col_2,t,f,b,bin\n"
            "-7,12.50,\" {\"\"a\"\": [1, 2.50]} \",plain,1.5,true,\\x01ab\n"
            "9000000000,NaN,{not json,\"a,b \"\"q\"\"\nline\t\x01/é\",NaN,false,\\x\n"
            ",,,,,,\n"
            "0,-Infinity," +
                kDeep + ",=SUM(A1),-0,true,\\x00\n");
  // The numeric text keeps its trailing zero and the jsonb text its outer spaces, as both are
  // copied into the JSON unquoted.
  const std::string row0 =
      R"({"id":-7,"id_2":12.50,"col_2": {"a": [1, 2.50]} ,"t":"plain","f":1.5,"b":true,"bin":"\\x01ab"})";
  // In a raw string \n and \t are two characters each, so these are the escapes expected in the
  // file. The slash and the accented letter stay unescaped.
  const std::string row1 =
      R"({"id":9000000000,"id_2":"NaN","col_2":"{not json","t":"a,b \"q\"\nline\t\u0001/é","f":"NaN","b":false,"bin":"\\x"})";
  const std::string row2 = R"({"id":null,"id_2":null,"col_2":null,"t":null,"f":null,"b":null,"bin":null})";
  // The second literal needs the delimiter x, because =SUM(A1) followed by a quote would end a
  // plain raw string.
  const std::string row3 =
      R"({"id":0,"id_2":"-Infinity","col_2":")" + kDeep + R"x(","t":"=SUM(A1)","f":-0,"b":true,"bin":"\\x00"})x";
  const auto compact = export_text(id, ExportFormat::Json, {}, 4);
  EXPECT_EQ(compact, "[" + row0 + "," + row1 + "," + row2 + "," + row3 + "]");
  EXPECT_TRUE(platform::json::parse(compact)) << "the export is JSON";

  // The selection names row 2 before row 0, yet the rows come out in result order.
  const auto pretty = export_text(id, ExportFormat::Json, {std::vector<std::uint64_t>{2, 0}, true}, 2);
  EXPECT_EQ(
      pretty,
      "[\n  {\n    \"id\": -7,\n    \"id_2\": 12.50,\n    \"col_2\":  {\"a\": [1, 2.50]} ,\n    \"t\": \"plain\",\n"
      "    \"f\": 1.5,\n    \"b\": true,\n    \"bin\": \"\\\\x01ab\"\n  },\n  {\n    \"id\": null,\n"
      "    \"id_2\": null,\n    \"col_2\": null,\n    \"t\": null,\n    \"f\": null,\n    \"b\": null,\n"
      "    \"bin\": null\n  }\n]");
}

TEST_F(ExportTest, SelectionsPickRowsOnceInResultOrder) {
  const auto id = store_sample();
  // The repeated 3 and 0 count once and 99 lies past the last row, which leaves rows 0 and 3.
  const auto csv = export_text(id, ExportFormat::Csv, {std::vector<std::uint64_t>{3, 0, 3, 99, 0}, false}, 2);
  // Cuts after the second line end, which keeps the header and row 0.
  EXPECT_EQ(csv.substr(0, csv.find('\n', csv.find('\n') + 1) + 1),
            "id,id_2,col_2,t,f,b,bin\n-7,12.50,\" {\"\"a\"\": [1, 2.50]} \",plain,1.5,true,\\x01ab\n");
  // One line end each for the header, row 0 and row 3; neither row has one inside a field.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3);
  // A selection with only indexes past the end succeeds with no rows, unlike the empty selection
  // below, which is an error.
  EXPECT_EQ(export_text(id, ExportFormat::Csv, {std::vector<std::uint64_t>{4, 1000}, false}, 0),
            "id,id_2,col_2,t,f,b,bin\n");
  EXPECT_EQ(export_text(id, ExportFormat::Json, {std::vector<std::uint64_t>{4}, true}, 0), "[]");

  const auto path = dir_.path() / "none.csv";
  auto r = store_.export_to_path(id, ExportFormat::Csv, {std::vector<std::uint64_t>{}, false}, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid export: No rows selected for export");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ExportTest, EmptyResultsAndSingleNullColumns) {
  auto schema = std::make_shared<pa::Schema>(pa::Schema{{{"v", pa::TypeId::Utf8, true, {}}}, {}});
  auto empty = store_.create_writer("dsql", schema);
  // Finishing without an append gives a valid result with no rows.
  const auto empty_id = std::move(*empty).finish()->id;
  EXPECT_EQ(export_text(empty_id, ExportFormat::Csv, {}, 0), "v\n");
  EXPECT_EQ(export_text(empty_id, ExportFormat::Json, {}, 0), "[]");
  EXPECT_EQ(export_text(empty_id, ExportFormat::Json, {std::nullopt, true}, 0), "[]");

  pa::ArrayBuilder v(pa::TypeId::Utf8);
  v.append_null();
  v.append_bytes("");
  v.append_bytes("x");
  auto w = store_.create_writer("dsql", schema);
  ASSERT_TRUE(w->append(*pa::RecordBatch::make(schema, {v.finish()}, 3)));
  const auto id = std::move(*w).finish()->id;
  // With a single column an empty field would leave a blank line, so both the null and the empty
  // text are written as a pair of quotes.
  EXPECT_EQ(export_text(id, ExportFormat::Csv, {}, 3), "v\n\"\"\n\"\"\nx\n");
}

TEST_F(ExportTest, NeverTouchesAnExistingFileOrALink) {
  const auto id = store_sample();
  const auto existing = dir_.path() / "existing.csv";
  { std::ofstream(existing) << "keep me"; }
  auto r = store_.export_to_path(id, ExportFormat::Csv, {}, existing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SqlResultError::Kind::Io);
  EXPECT_TRUE(r.error().message().starts_with("I/O error: ")) << r.error().message();
  EXPECT_EQ(read_file(existing), "keep me");

  const auto link = dir_.path() / "link.json";
  const auto target = dir_.path() / "target.json";
  // The target does not exist, so an export that followed the link would create it, which the next
  // checks rule out.
  fs::create_symlink(target, link);
  EXPECT_FALSE(store_.export_to_path(id, ExportFormat::Json, {}, link));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(link));

  EXPECT_EQ(
      store_.export_to_path("00000000-0000-0000-0000-000000000000", ExportFormat::Csv, {}, dir_.path() / "missing.csv")
          .error()
          .kind,
      SqlResultError::Kind::NotFound);
}

TEST_F(ExportTest, ADamagedResultFailsAndLeavesNoFile) {
  const auto id = store_sample();
  // Cut the file after its first stored batch: the footer is gone.
  const auto file = dir_.path() / "store" / "dsql" / id / "result.arrow";
  // Halving the length also removes the end of the file, where an Arrow IPC file keeps its footer.
  fs::resize_file(file, fs::file_size(file) / 2);
  const auto path = dir_.path() / "damaged.csv";
  auto r = store_.export_to_path(id, ExportFormat::Csv, {}, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SqlResultError::Kind::Arrow) << r.error().message();
  // A failed export must not leave a partial file at the requested path.
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace corvabel::sql_results::export_
