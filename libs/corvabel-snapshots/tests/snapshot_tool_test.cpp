// snapshot-tool run as a caller would, its Parquet files then read back with
// DuckDB's own C API (no access policy, default settings).

#include <duckdb.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <platform/base/hash.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

constexpr std::string_view kArn = "arn:aws:dynamodb:eu-west-1:123456789012:table/Orders.v2";

std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string run_tool(const std::vector<std::string>& args) {
  std::string command = quoted(SNAPSHOT_TOOL_PATH);
  for (const auto& arg : args) command += " " + quoted(arg);
  std::string out;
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
  std::vector<std::vector<std::string>> rows;
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;
  if (duckdb_open(nullptr, &db) == DuckDBError || duckdb_connect(db, &con) == DuckDBError) return rows;
  duckdb_result result;
  if (duckdb_query(con, sql.c_str(), &result) == DuckDBSuccess) {
    for (idx_t r = 0; r < duckdb_row_count(&result); ++r) {
      std::vector<std::string> row;
      for (idx_t c = 0; c < duckdb_column_count(&result); ++c) {
        char* cell = duckdb_value_varchar(&result, c, r);
        row.emplace_back(cell ? cell : "");
        duckdb_free(cell);
      }
      rows.push_back(std::move(row));
    }
  } else {
    ADD_FAILURE() << duckdb_result_error(&result);
  }
  duckdb_destroy_result(&result);
  duckdb_disconnect(&con);
  duckdb_close(&db);
  return rows;
}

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
  for (const auto& row : duckdb_rows("DESCRIBE SELECT * FROM read_parquet(" + literal(dir / "*.parquet") + ")")) {
    w.begin_object().member("name", row.at(0)).member("dataType", row.at(1)).end_object();
  }
  w.end_array();
  return out;
}

class SnapshotToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvabel-snapshot-tool-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    base_ = root_ / "o'brien" / "data";
    exports_ = base_ / "exports" / "Orders_v2" / "2024-05-01_13-45-10";
    fs::create_directories(exports_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path expected_dir(const std::string& id) const {
    return base_ / "sql-snapshots" / "v1" / ("Orders_v2-" + platform::base::sha1_hex(kArn).substr(0, 12)) /
           ("snapshot_id=" + id);
  }
  std::vector<std::string> build_args(const std::string& id, const fs::path& file, bool csv) const {
    std::vector<std::string> args = {"build", "--base",          base_.string(), "--table", "Orders.v2",
                                     "--arn", std::string(kArn), "--id",         id};
    if (csv) args.emplace_back("--csv");
    args.push_back(file.string());
    return args;
  }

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
    EXPECT_EQ(reply->find("size")->number_text(), std::to_string(fs::file_size(part)));
    EXPECT_EQ(reply->find("schemaJson")->as_string(), described_schema(dir));
    EXPECT_NE(described_schema(dir).find(R"({"name":"pk","dataType":"VARCHAR"})"), std::string::npos);
    EXPECT_EQ(run_tool({"describe", dir.string()}), described_schema(dir));
  }
  // The CSV's quoted field came through whole.
  EXPECT_EQ(duckdb_rows("SELECT name FROM read_parquet(" +
                        literal(expected_dir("2024-05-01_13-45-10-v2") / "*.parquet") + ") WHERE pk = 'item#7'")
                .at(0)
                .at(0),
            "O'Brien, 7");
}

TEST_F(SnapshotToolTest, MissingExportsAndUnsafeIdsMakeNothing) {
  ASSERT_TRUE(snapshot_test::write_gzip(exports_ / "Orders.v2.jsonl.gz", snapshot_test::jsonl_items(3)));
  EXPECT_EQ(run_tool(build_args("s1", exports_ / "removed.jsonl.gz", false)),
            R"({"error":"Export file is missing from disk"})");
  EXPECT_FALSE(fs::exists(base_ / "sql-snapshots"));
  for (const std::string id : {"../x", "..", "../../../escaped"}) {
    EXPECT_EQ(run_tool(build_args(id, exports_ / "Orders.v2.jsonl.gz", false)), R"({"error":"Invalid snapshot id"})");
  }
  EXPECT_FALSE(fs::exists(base_ / "sql-snapshots"));
  std::size_t entries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) entries += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1U);
}

}  // namespace
