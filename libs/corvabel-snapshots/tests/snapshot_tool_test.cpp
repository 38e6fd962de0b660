// snapshot-tool run as a caller would, its Parquet files then read back with
// DuckDB's own C API (no access policy, default settings).

#include <duckdb.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <platform/base/hash.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

// Runs the snapshot tool as a child process on exports written to a temporary folder and checks
// its reply and Parquet files. The fixture lays out the folders and builds the arguments, run_tool
// returns what the tool printed, and the tests parse that as JSON. They then query the files
// through duckdb_rows and compare types, values and the schema with expected texts or a Python
// sum. The folder name contains an apostrophe, so a path must be escaped by quoted for the shell
// and by literal for SQL. This ARN goes into the --arn argument and into the hash of the expected
// folder.
constexpr std::string_view kArn = "arn:aws:dynamodb:eu-west-1:123456789012:table/Orders.v2";

// Quotes one argument for the shell. Nothing is special inside single quotes except the quote
// itself, so each one closes the string, adds an escaped quote and opens it again: o'brien becomes
// 'o'\''brien'.
std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Joins the quoted program path and arguments into one shell command and collects its standard
// output. The exit status is not looked at, so tests tell success from failure by the JSON alone.
// Trailing newlines are cut, which lets a reply be compared with an exact text. If the pipe can't
// be opened the answer is empty.
std::string run_tool(const std::vector<std::string>& args) {
  std::string command = quoted(SNAPSHOT_TOOL_PATH);
  for (const auto& arg : args) command += " " + quoted(arg);
  std::string out;
  // Standard error is dropped, so a usage mistake, which the tool reports there, shows up as an
  // empty reply that doesn't parse as JSON.
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs `sql` on a plain in-memory DuckDB and answers every cell as text, row by row.
std::vector<std::vector<std::string>> duckdb_rows(const std::string& sql) {
  // Stays empty when DuckDB can't be opened or the query fails. Callers that use at(0) then throw
  // instead of reading past the end.
  std::vector<std::vector<std::string>> rows;
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;
  if (duckdb_open(nullptr, &db) == DuckDBError || duckdb_connect(db, &con) == DuckDBError) return rows;
  duckdb_result result;
  if (duckdb_query(con, sql.c_str(), &result) == DuckDBSuccess) {
    for (idx_t r = 0; r < duckdb_row_count(&result); ++r) {
      std::vector<std::string> row;
      for (idx_t c = 0; c < duckdb_column_count(&result); ++c) {
        // DuckDB allocates this text, so it has to be given back with duckdb_free. The pointer is
        // null for a NULL cell, which becomes an empty string here. Queries that must tell NULL
        // from an empty text therefore ask for IS NULL or use coalesce.
        char* cell = duckdb_value_varchar(&result, c, r);
        row.emplace_back(cell ? cell : "");
        duckdb_free(cell);
      }
      rows.push_back(std::move(row));
    }
  } else {
    // Must run before the result is destroyed, because the message belongs to it. The failure is
    // not fatal: the function goes on to clean up and returns no rows.
    ADD_FAILURE() << duckdb_result_error(&result);
  }
  // A failed query also leaves a result to destroy. The connection goes before the database it
  // belongs to.
  duckdb_destroy_result(&result);
  duckdb_disconnect(&con);
  duckdb_close(&db);
  return rows;
}

// Writes a path as an SQL string, where a quote is escaped by doubling it: o'brien becomes
// 'o''brien'. The shell's form from quoted would not work here.
std::string literal(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// DuckDB's DESCRIBE of the snapshot folder as schema JSON.
std::string described_schema(const fs::path& dir) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  // DESCRIBE answers one row per column with the name first and the type second. As the folder is
  // called snapshot_id=..., DuckDB also finds a partition column snapshot_id in the path, so it is
  // part of the list though the file doesn't hold it.
  for (const auto& row : duckdb_rows("DESCRIBE SELECT * FROM read_parquet(" + literal(dir / "*.parquet") + ")")) {
    w.begin_object().member("name", row.at(0)).member("dataType", row.at(1)).end_object();
  }
  w.end_array();
  return out;
}

// A schema JSON with only the names and types DuckDB's DESCRIBE gives.
std::string names_and_types(const std::string& schema_json) {
  // Writes the members in the same order as described_schema, so the two results can be compared
  // as plain strings. Other members, such as "attribute", are left out.
  auto schema = json::parse(schema_json);
  // This text can't equal a JSON array, so a bad schema fails the comparison and shows its content
  // in the message.
  if (!schema || !schema->is_array()) return "not a schema: " + schema_json;
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& column : schema->as_array()) {
    w.begin_object().member("name", column["name"].as_string()).member("dataType", column["dataType"].as_string());
    w.end_object();
  }
  w.end_array();
  return out;
}

// The attribute each column of a schema JSON holds, by column name.
std::map<std::string, std::string> attributes_of(const std::string& schema_json) {
  std::map<std::string, std::string> out;
  auto schema = json::parse(schema_json);
  if (!schema || !schema->is_array()) return out;
  for (const auto& column : schema->as_array()) {
    // A column without an attribute text gets "-". The partition column snapshot_id is such a
    // case, as its value comes from the folder and not from an item.
    out[column["name"].as_string()] = column["attribute"].is_string() ? column["attribute"].as_string() : "-";
  }
  return out;
}

// Gives each test its own temporary tree with an empty export folder, and removes it afterwards.
// It also holds the two helpers that must agree with the tool: the folder a snapshot should land
// in and the arguments that build it.
class SnapshotToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the string must be writable, and root_
    // can be set only after the call.
    std::string pattern = (fs::temp_directory_path() / "corvabel-snapshot-tool-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The apostrophe makes each command and query of these tests depend on correct escaping.
    base_ = root_ / "o'brien" / "data";
    exports_ = base_ / "exports" / "Orders_v2" / "2024-05-01_13-45-10";
    fs::create_directories(exports_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Works out the snapshot folder without asking the tool: the table name with its dot turned into
  // an underscore, a dash, the first 12 hex digits of the ARN's SHA-1, then a folder for the id. A
  // change to the tool's layout has to be made here as well.
  fs::path expected_dir(const std::string& id) const {
    return base_ / "sql-snapshots" / "v1" / ("Orders_v2-" + platform::base::sha1_hex(kArn).substr(0, 12)) /
           ("snapshot_id=" + id);
  }
  // Keeps the export file as the last argument. Tests that add --items rely on this and insert the
  // option just before the end.
  std::vector<std::string> build_args(const std::string& id, const fs::path& file, bool csv) const {
    std::vector<std::string> args = {"build", "--base",          base_.string(), "--table", "Orders.v2",
                                     "--arn", std::string(kArn), "--id",         id};
    if (csv) args.emplace_back("--csv");
    args.push_back(file.string());
    return args;
  }

  // root_ is what TearDown deletes, base_ is passed as --base, and exports_ is where tests write
  // their input.
  fs::path root_, base_, exports_;
};

TEST_F(SnapshotToolTest, BuildsParquetThatDuckDbReadsBack) {
  ASSERT_TRUE(snapshot_test::write_gzip(exports_ / "Orders.v2.jsonl.gz", snapshot_test::jsonl_items(1000)));
  { std::ofstream(exports_ / "Orders.v2.csv") << snapshot_test::csv_items(1000); }
  struct Case {
    std::string id;
    std::string file;
    bool csv;
  };
  // The two ids give two sibling folders, so the second build doesn't replace the first, and the
  // query after the loop can read the CSV snapshot by its id.
  for (const Case& c : {Case{"2024-05-01_13-45-10", "Orders.v2.jsonl.gz", false},
                        Case{"2024-05-01_13-45-10-v2", "Orders.v2.csv", true}}) {
    const std::string out = run_tool(build_args(c.id, exports_ / c.file, c.csv));
    auto reply = json::parse(out);
    ASSERT_TRUE(reply) << out;
    const fs::path dir = expected_dir(c.id);
    ASSERT_NE(reply->find("path"), nullptr) << out;
    EXPECT_EQ(reply->find("path")->as_string(), dir.string());
    const fs::path part = dir / "part-0.parquet";
    ASSERT_TRUE(fs::is_regular_file(part)) << out;
    EXPECT_EQ(duckdb_rows("SELECT count(*) FROM read_parquet(" + literal(part) + ")").at(0).at(0), "1000");
    // Compares the number's text from the JSON with the size on disk, so the reply must give the
    // exact byte count as a plain integer.
    EXPECT_EQ(reply->find("size")->number_text(), std::to_string(fs::file_size(part)));
    EXPECT_EQ(names_and_types(reply->find("schemaJson")->as_string()), described_schema(dir));
    EXPECT_NE(described_schema(dir).find(R"({"name":"pk","dataType":"VARCHAR"})"), std::string::npos);
    // The describe command's output is compared byte for byte, so member order and spacing count
    // as well as names and types.
    EXPECT_EQ(run_tool({"describe", dir.string()}), described_schema(dir));
  }
  // The CSV's quoted field came through whole.
  EXPECT_EQ(duckdb_rows("SELECT name FROM read_parquet(" +
                        literal(expected_dir("2024-05-01_13-45-10-v2") / "*.parquet") + ") WHERE pk = 'item#7'")
                .at(0)
                .at(0),
            "O'Brien, 7");
}

// The rows of a bigger export go to DuckDB in several files: the snapshot
// keeps the export's order across them, and none of them stays behind.
TEST_F(SnapshotToolTest, ABigExportKeepsItsOrderAcrossTheBuildsRowFiles) {
  constexpr int kItems = 65'000;  // more rows than one file of them holds
  ASSERT_TRUE(snapshot_test::write_gzip(exports_ / "Orders.v2.jsonl.gz", snapshot_test::jsonl_items(kItems)));
  const std::string out = run_tool(build_args("big", exports_ / "Orders.v2.jsonl.gz", false));
  ASSERT_NE(json::parse(out)->find("path"), nullptr) << out;
  const fs::path dir = expected_dir("big");
  std::vector<std::string> files;
  // Lists whatever is in the folder, so a row file left behind by the build would appear next to
  // part-0.parquet and fail the comparison.
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"part-0.parquet"});
  // file_row_number counts rows from 0, and jsonl_items gives item i the key item#i and n = 3 * i.
  // Row 7 must therefore hold item#7 and 21. The second count is the number of rows out of place,
  // expected to be 0.
  const auto rows = duckdb_rows(
      "SELECT count(*), count(*) FILTER (WHERE pk <> 'item#' || file_row_number OR n <> 3 * file_row_number) FROM "
      "read_parquet(" +
      literal(dir / "part-0.parquet") + ", file_row_number = true)");
  EXPECT_EQ(rows.at(0), (std::vector<std::string>{std::to_string(kItems), "0"}));
}

// Python's Decimal as the reference for exact sums.
std::string python_decimal_sum(const std::vector<std::string>& numbers) {
  // Each number is passed as a quoted text, since a bare 0.30000000000000000004 would become a
  // Python float and lose digits. Python accepts the comma after the last one.
  std::string list;
  for (const auto& n : numbers) list += "'" + n + "',";
  // Decimal rounds sums to 28 digits by default. The 38-digit sum in these tests needs more, so
  // the precision is raised to 80.
  const std::string command =
      "python3 -c \"from decimal import Decimal, getcontext; getcontext().prec = 80; "
      "print(sum(Decimal(x) for x in [" +
      list + "]))\"";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Builds one export of 40,000 items whose columns each stress one typing rule, then checks types,
// exact texts, renamed columns and sums. 9007199254740993 is 2^53 + 1, which a double can't hold,
// so a detour through floating point would show in the digits.
TEST_F(SnapshotToolTest, NumbersKeepEveryDigitAndColumnsComeFromEveryItem) {
  // Item 1 and the last of 40,000 differ: an attribute only the last has,
  // one that turns from a number into a text, a name clashing with the
  // partition column and two names that differ only in case.
  std::string text =
      R"({"pk":"a","all4":9007199254740993,"big":9007199254740993,"huge":12345678901234567890123456789012345678,)"
      R"("dec":0.30000000000000000004,"turns":1,"snapshot_id":"mine","Case":"upper","case":"lower",)"
      R"("info":{"x":0.30000000000000000004,"l":[12345678901234567890123456789012345678]},"flag":true})"
      "\n"
      R"({"pk":"b","all4":12345678901234567890123456789012345678,"big":-9007199254740993,"huge":1,"dec":1.5,"turns":2})"
      "\n"
      R"({"pk":"c","all4":0.30000000000000000004,"big":1,"dec":-2.25,"turns":3,"price":19.99})"
      "\n"
      R"({"pk":"d","all4":1,"big":2,"dec":0.1,"turns":4,"price":-0.015})"
      "\n";
  // Items 4 to 39,998 make 39,995 lines. With the four before and the one after, that gives the
  // 40,000 rows counted below.
  for (int i = 4; i < 39'999; ++i) text += R"({"pk":"f)" + std::to_string(i) + R"(","turns":)" + std::to_string(i) + "}\n";
  // One text in "turns" is enough to make the whole column VARCHAR, and "late" appears in no
  // earlier item. A build that looked only at the first items would get both wrong.
  text += R"({"pk":"last","turns":"a text","late":"only here","empty":""})"
          "\n";
  ASSERT_TRUE(snapshot_test::write_gzip(exports_ / "Orders.v2.jsonl.gz", text));
  const std::string out = run_tool(build_args("exact", exports_ / "Orders.v2.jsonl.gz", false));
  auto reply = json::parse(out);
  ASSERT_TRUE(reply && reply->find("schemaJson")) << out;
  const fs::path dir = expected_dir("exact");
  EXPECT_EQ(names_and_types(reply->find("schemaJson")->as_string()), described_schema(dir));
  const std::string from = " FROM read_parquet(" + literal(dir / "*.parquet") + ")";

  struct Expected {
    std::string column, type;
  };
  // A column's type must fit its values together. all4 needs 38 digits before the point and 20
  // after it, 58 in all, more than a DECIMAL's 38, so it stays text. dec needs 1 + 20 digits,
  // which is over 18 and so takes width 38. price needs 2 + 3 and fits DECIMAL(18,3).
  for (const auto& [column, type] : {Expected{"all4", "VARCHAR"}, Expected{"big", "BIGINT"},
                                     Expected{"huge", "DECIMAL(38,0)"}, Expected{"dec", "DECIMAL(38,20)"},
                                     Expected{"price", "DECIMAL(18,3)"},
                                     Expected{"turns", "VARCHAR"}, Expected{"snapshot_id_1", "VARCHAR"},
                                     Expected{"Case", "VARCHAR"}, Expected{"case_1", "VARCHAR"},
                                     Expected{"info", "JSON"}, Expected{"flag", "BOOLEAN"},
                                     Expected{"late", "VARCHAR"}, Expected{"empty", "VARCHAR"}}) {
    EXPECT_EQ(duckdb_rows("SELECT typeof(\"" + column + "\")" + from + " LIMIT 1").at(0).at(0), type) << column;
  }
  // Returns the first cell of each row, enough for the one-column queries below.
  const auto cells = [&](const std::string& sql) {
    std::vector<std::string> out;
    for (auto& row : duckdb_rows(sql)) out.push_back(row.at(0));
    return out;
  };
  EXPECT_EQ(cells("SELECT CAST(all4 AS VARCHAR)" + from + " WHERE pk IN ('a','b','c','d') ORDER BY pk"),
            (std::vector<std::string>{"9007199254740993", "12345678901234567890123456789012345678",
                                      "0.30000000000000000004", "1"}));
  EXPECT_EQ(cells("SELECT CAST(big AS VARCHAR)" + from + " WHERE big IS NOT NULL ORDER BY pk"),
            (std::vector<std::string>{"9007199254740993", "-9007199254740993", "1", "2"}));
  EXPECT_EQ(cells("SELECT CAST(huge AS VARCHAR)" + from + " WHERE pk = 'a'").at(0),
            "12345678901234567890123456789012345678");
  EXPECT_EQ(cells("SELECT CAST(info AS VARCHAR)" + from + " WHERE pk = 'a'").at(0),
            R"({"x":0.30000000000000000004,"l":[12345678901234567890123456789012345678]})");
  // Shows that the renamed columns hold the right values: snapshot_id gives way to the partition
  // column, and "case" to "Case", which DuckDB treats as the same name.
  EXPECT_EQ(cells("SELECT snapshot_id_1 || '/' || \"Case\" || '/' || case_1" + from + " WHERE pk = 'a'").at(0),
            "mine/upper/lower");
  // In SQL, joining with a NULL gives NULL, so this text appears only if all three parts have a
  // value. It also proves that "empty" was stored as an empty text.
  EXPECT_EQ(cells("SELECT turns || '|' || late || '|' || (empty = '')" + from + " WHERE pk = 'last'").at(0),
            "a text|only here|true");
  EXPECT_EQ(cells("SELECT count(*)" + from).at(0), "40000");
  // Sums, and a group-by over ids beyond 2^53, as exact as Python's Decimal.
  EXPECT_EQ(cells("SELECT CAST(sum(dec) AS VARCHAR)" + from).at(0),
            python_decimal_sum({"0.30000000000000000004", "1.5", "-2.25", "0.1"}));
  EXPECT_EQ(cells("SELECT CAST(sum(big) AS VARCHAR)" + from).at(0),
            python_decimal_sum({"9007199254740993", "-9007199254740993", "1", "2"}));
  // The result, 12345678901234567890123456789012345679, still has 38 digits and differs from the
  // larger number only in the last one.
  EXPECT_EQ(cells("SELECT CAST(sum(huge) AS VARCHAR)" + from).at(0),
            python_decimal_sum({"12345678901234567890123456789012345678", "1"}));
  EXPECT_EQ(cells("SELECT CAST(sum(price) AS VARCHAR)" + from).at(0), python_decimal_sum({"19.99", "-0.015"}));
  EXPECT_EQ(cells("SELECT count(DISTINCT big)" + from).at(0), "4");
}

// DuckDB matches names without regard to case: attributes equal but for case
// get SQL names that follow from the names alone, whichever item (or
// segment) an export met first, and the schema says which column holds which.
TEST_F(SnapshotToolTest, SqlNamesComeFromTheNamesAloneAndTheSchemaNamesEachAttribute) {
  // NAME keeps its name. Name would become Name_1, but an attribute really has that name, so it
  // gets Name_2. For name, the suffixes 1 and 2 are then taken, ignoring case, which leaves
  // name_3.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"NAME", "upper"}, {"Name", "caps"}, {"name", "lower"}, {"Name_1", "real"}};
  // Indexes into values. The orders begin with NAME, name and Name_1 in turn, so a scheme that
  // favoured the first name met would give different columns.
  const std::vector<std::vector<int>> orders = {{0, 1, 2, 3}, {2, 1, 0, 3}, {3, 1, 2, 0}};
  for (std::size_t o = 0; o < orders.size(); ++o) {
    // One item per attribute, in this order, as segments may hand them over.
    std::string text;
    for (const int i : orders[o]) {
      text += R"({"pk":")" + values[i].second + R"(",")" + values[i].first + R"(":")" + values[i].second + "\"}\n";
    }
    // The export file is overwritten in each round, while a separate id keeps the snapshots apart.
    const std::string id = "order" + std::to_string(o);
    ASSERT_TRUE(snapshot_test::write_gzip(exports_ / "Orders.v2.jsonl.gz", text));
    const std::string out = run_tool(build_args(id, exports_ / "Orders.v2.jsonl.gz", false));
    auto reply = json::parse(out);
    ASSERT_TRUE(reply && reply->find("schemaJson")) << out;
    EXPECT_EQ(attributes_of(reply->find("schemaJson")->as_string()),
              (std::map<std::string, std::string>{{"pk", "pk"},
                                                  {"NAME", "NAME"},
                                                  {"Name_2", "Name"},
                                                  {"name_3", "name"},
                                                  {"Name_1", "Name_1"},
                                                  {"snapshot_id", "-"}}))
        << id;
    // Each column holds its own attribute's value, in the one item that has it.
    for (const auto& [attribute, column] : std::map<std::string, std::string>{
             {"NAME", "NAME"}, {"Name", "Name_2"}, {"name", "name_3"}, {"Name_1", "Name_1"}}) {
      // The pk of each item equals its attribute's value, so a single row with the value twice
      // shows that the column is filled in the right item and empty in the other three.
      const auto rows = duckdb_rows("SELECT pk, \"" + column + "\" FROM read_parquet(" +
                                    literal(expected_dir(id) / "*.parquet") + ") WHERE \"" + column + "\" IS NOT NULL");
      const std::string value =
          std::ranges::find(values, attribute, &std::pair<std::string, std::string>::first)->second;
      EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{value, value}})) << id << " " << attribute;
    }
  }
}

// Without the kinds its export noted, a CSV tells no text from a number:
// every field stays the text it is, an empty one an empty text.
TEST_F(SnapshotToolTest, CsvSnapshotsWithoutKindsKeepEveryFieldAsText) {
  {
    // Covers a number too long for a double, a quoted and an unquoted empty field, a comma inside
    // quotes and a line break inside quotes. The temporary stream closes at the end of the
    // statement, so the file is complete before the tool runs.
    std::ofstream(exports_ / "Orders.v2.csv") << "amount,name,note\n"
                                                 "12345678901234567890.5,\"\",x\n"
                                                 ",\"a, b\",\n"
                                                 "1e5,c,\"line\nbreak\"\n";
  }
  const std::string out = run_tool(build_args("csv", exports_ / "Orders.v2.csv", true));
  auto reply = json::parse(out);
  ASSERT_TRUE(reply && reply->find("schemaJson")) << out;
  const fs::path dir = expected_dir("csv");
  EXPECT_EQ(names_and_types(reply->find("schemaJson")->as_string()), described_schema(dir));
  // The IS NULL columns are needed because duckdb_rows shows NULL and an empty text alike. Sorting
  // by name gives "", "a, b", "c", which is also the order of the file.
  const auto rows =
      duckdb_rows("SELECT typeof(amount), amount, name IS NULL, name, note IS NULL, note FROM read_parquet(" +
                  literal(dir / "*.parquet") + ") ORDER BY name");
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"VARCHAR", "12345678901234567890.5", "false", "", "false", "x"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"VARCHAR", "", "false", "a, b", "false", ""}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"VARCHAR", "1e5", "false", "c", "false", "line\nbreak"}));
}

// A CSV export's columns take the kinds of the items it wrote: a text that
// looks like a number stays that text, numbers, booleans and nested values
// get the types a JSON export's get, and only in a column that held texts is
// an empty field an empty text.
TEST_F(SnapshotToolTest, CsvColumnsTakeTheKindsOfTheExportsItems) {
  {
    // The items tell what the CSV can't: "s" holds only texts, "mixed" a number and a text, "nul"
    // only a null, and "note" is an empty text in the first item and absent from the others.
    std::ofstream(exports_ / "items.jsonl")
        << R"({"pk":"a","s":"1.1","n":1.5,"flag":true,"info":{"x":0.30000000000000000004},)"
           R"("note":"","mixed":1}
{"pk":"b","s":"1e5","n":2,"flag":false,"mixed":"x"}
{"pk":"c","s":"-0","nul":null}
)";
    std::ofstream(exports_ / "Orders.v2.csv") << "flag,info,mixed,n,note,nul,pk,s\n"
                                                 "true,\"{\"\"x\"\":0.30000000000000000004}\",1,1.5,,,a,1.1\n"
                                                 "false,,x,2,,,b,1e5\n"
                                                 ",,,,,,c,-0\n";
  }
  std::vector<std::string> args = build_args("kinds", exports_ / "Orders.v2.csv", true);
  // Puts the option before the export file, which build_args leaves last.
  args.insert(args.end() - 1, {"--items", (exports_ / "items.jsonl").string()});
  const std::string out = run_tool(args);
  auto reply = json::parse(out);
  ASSERT_TRUE(reply && reply->find("schemaJson")) << out;
  const fs::path dir = expected_dir("kinds");
  EXPECT_EQ(names_and_types(reply->find("schemaJson")->as_string()), described_schema(dir));
  const std::string from = " FROM read_parquet(" + literal(dir / "*.parquet") + ") ORDER BY pk";
  const auto cells = [&](const std::string& column) {
    std::vector<std::string> out;
    // A value gets a dot at its end and a missing one becomes NULL, so an empty text reads
    // "VARCHAR ." and can't be taken for "VARCHAR NULL".
    for (auto& row : duckdb_rows("SELECT typeof(" + column + ") || ' ' || coalesce(CAST(" + column +
                                 " AS VARCHAR) || '.', 'NULL')" + from)) {
      out.push_back(row.at(0));
    }
    return out;
  };
  using Cells = std::vector<std::string>;
  EXPECT_EQ(cells("s"), (Cells{"VARCHAR 1.1.", "VARCHAR 1e5.", "VARCHAR -0."}));
  // 1.5 needs one decimal, so the column is DECIMAL(18,1) and 2 reads back as 2.0. The third row's
  // empty field is NULL, as the column held no text.
  EXPECT_EQ(cells("n"), (Cells{"DECIMAL(18,1) 1.5.", "DECIMAL(18,1) 2.0.", "DECIMAL(18,1) NULL"}));
  EXPECT_EQ(cells("flag"), (Cells{"BOOLEAN true.", "BOOLEAN false.", "BOOLEAN NULL"}));
  EXPECT_EQ(cells("info"), (Cells{R"(JSON {"x":0.30000000000000000004}.)", "JSON NULL", "JSON NULL"}));
  EXPECT_EQ(cells("mixed"), (Cells{"VARCHAR 1.", "VARCHAR x.", "VARCHAR ."}));
  // Items b and c have no "note", but the CSV writes the same empty field for absent and empty. In
  // a column that held a text, both become an empty text.
  EXPECT_EQ(cells("note"), (Cells{"VARCHAR .", "VARCHAR .", "VARCHAR ."}));
  // A null notes no text, so the column falls back to VARCHAR and its empty fields stay NULL.
  EXPECT_EQ(cells("nul"), (Cells{"VARCHAR NULL", "VARCHAR NULL", "VARCHAR NULL"}));
}

// Every number text DynamoDB takes (up to 38 digits, exponents from -130 to
// 125) builds, from JSON Lines and from CSV alike, into the type its exact
// value needs: a DECIMAL whenever one holds it, else its exact text.
TEST_F(SnapshotToolTest, NumbersWithExponentsBuildInTheTypeTheirValueNeeds) {
  // One column of the test: its name, the number as written in rows a and b, the type both must
  // share, and the text each must read back as.
  struct Number {
    std::string column, a, b, type, a_text, b_text;
  };
  // The exponent is applied before digits are counted. 123456789012345678E-10 has 8 digits before
  // the point and 10 after, so it just fits DECIMAL(18,10). In "wide", 28 and 10 digits use up all
  // 38. 1E125 and 1E-130 are beyond any DECIMAL and keep their text. -15E2 is a whole number, yet
  // the expected type is DECIMAL(18,0) and not BIGINT.
  const std::vector<Number> numbers = {
      {"e1", "123456789012345678E-10", "1", "DECIMAL(18,10)", "12345678.9012345678", "1.0000000000"},
      {"frac", "1.25e1", "0.5E-1", "DECIMAL(18,2)", "12.50", "0.05"},
      {"huge", "1E125", "2", "VARCHAR", "1E125", "2"},
      {"neg", "-15E2", "7", "DECIMAL(18,0)", "-1500", "7"},
      {"small", "1E-130", "3", "VARCHAR", "1E-130", "3"},
      {"tiny", "1E-38", "-2E-38", "DECIMAL(38,38)", ".00000000000000000000000000000000000001",
       "-.00000000000000000000000000000000000002"},
      {"wide", "12345678901234567890123456789012345678E-10", "-1E+27", "DECIMAL(38,10)",
       "1234567890123456789012345678.9012345678", "-1000000000000000000000000000.0000000000"},
  };
  // The same item lines serve as the JSON export and as the --items file of the CSV build. The
  // header and the two CSV rows grow in one loop, which keeps their fields in step.
  std::string items;
  std::string csv = "pk";
  std::string csv_a = "a";
  std::string csv_b = "b";
  for (const auto& n : numbers) {
    csv += "," + n.column;
    csv_a += "," + n.a;
    csv_b += "," + n.b;
  }
  for (const char* pk : {"a", "b"}) {
    items += R"({"pk":")" + std::string(pk) + "\"";
    for (const auto& n : numbers) items += ",\"" + n.column + "\":" + (pk[0] == 'a' ? n.a : n.b);
    items += "}\n";
  }
  ASSERT_TRUE(snapshot_test::write_gzip(exports_ / "Orders.v2.jsonl.gz", items));
  { std::ofstream(exports_ / "items.jsonl") << items; }
  { std::ofstream(exports_ / "Orders.v2.csv") << csv << "\n" << csv_a << "\n" << csv_b << "\n"; }
  std::vector<std::string> csv_args = build_args("csv", exports_ / "Orders.v2.csv", true);
  csv_args.insert(csv_args.end() - 1, {"--items", (exports_ / "items.jsonl").string()});
  // Both builds are held to the same expected types and texts, so the two formats can't drift
  // apart.
  for (const auto& [id, args] :
       {std::pair{std::string("json"), build_args("json", exports_ / "Orders.v2.jsonl.gz", false)},
        std::pair{std::string("csv"), csv_args}}) {
    const std::string out = run_tool(args);
    auto reply = json::parse(out);
    ASSERT_TRUE(reply && reply->find("schemaJson")) << id << ": " << out;
    const std::string from = " FROM read_parquet(" + literal(expected_dir(id) / "*.parquet") + ") ORDER BY pk";
    for (const auto& n : numbers) {
      const auto rows = duckdb_rows("SELECT typeof(" + n.column + "), CAST(" + n.column + " AS VARCHAR)" + from);
      ASSERT_EQ(rows.size(), 2U) << id << " " << n.column;
      EXPECT_EQ(rows[0], (std::vector<std::string>{n.type, n.a_text})) << id << " " << n.column;
      EXPECT_EQ(rows[1], (std::vector<std::string>{n.type, n.b_text})) << id << " " << n.column;
    }
  }
}

// Makes a build fail late and checks that it cleans up after itself. The reply must carry the
// error, and neither the snapshot folder nor a file anywhere below sql-snapshots may remain.
TEST_F(SnapshotToolTest, AFailedBuildLeavesNoFile) {
  // DuckDB fails on the last row, after it has begun writing.
  std::string text;
  for (int i = 0; i < 40'000; ++i) text += R"({"pk":"p)" + std::to_string(i) + R"(","info":{"a":1}})" "\n";
  // "tru" is not valid JSON. It sits inside the nested value of the last row, after 40,000 good
  // ones.
  text += R"({"pk":"bad","info":{"a":tru}})" "\n";
  ASSERT_TRUE(snapshot_test::write_gzip(exports_ / "Orders.v2.jsonl.gz", text));
  const std::string out = run_tool(build_args("broken", exports_ / "Orders.v2.jsonl.gz", false));
  EXPECT_NE(out.find("Failed to build snapshot artifact: "), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(expected_dir("broken")));
  // Empty folders may stay, but files may not. The iterator throws if sql-snapshots itself doesn't
  // exist, so this check expects the build to have created it and left it there.
  for (const auto& entry : fs::recursive_directory_iterator(base_ / "sql-snapshots")) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

// Checks that a missing export and a bad id are refused before anything is created, which is why
// sql-snapshots must not exist after either.
TEST_F(SnapshotToolTest, MissingExportsAndUnsafeIdsMakeNothing) {
  ASSERT_TRUE(snapshot_test::write_gzip(exports_ / "Orders.v2.jsonl.gz", snapshot_test::jsonl_items(3)));
  EXPECT_EQ(run_tool(build_args("s1", exports_ / "removed.jsonl.gz", false)),
            R"({"error":"Export file is missing from disk"})");
  EXPECT_FALSE(fs::exists(base_ / "sql-snapshots"));
  // The id becomes part of a folder name, so separators and parent steps in it could lead outside
  // the table's folder. The export exists here, so the error can come only from the id.
  for (const std::string id : {"../x", "..", "../../../escaped"}) {
    EXPECT_EQ(run_tool(build_args(id, exports_ / "Orders.v2.jsonl.gz", false)), R"({"error":"Invalid snapshot id"})");
  }
  EXPECT_FALSE(fs::exists(base_ / "sql-snapshots"));
  // Counts the files in the whole temporary tree, not just under the base folder, so a file
  // written to an unexpected place there is noticed too. The one file expected is the export
  // itself.
  std::size_t entries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) entries += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1U);
}

}  // namespace
