// The export scan cut into pieces read on several threads gives what one
// pass from start to end gives: the same rows in the same order, the same
// columns and the same first error, wherever the cuts fall.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <platform/json/parser.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

#include "../src/export_rows.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace corvabel::snapshots::export_rows;

class ExportScan : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvabel-export-rows-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

struct Outcome {
  std::string error;
  std::vector<std::string> columns;  // "name:TYPE"
  std::vector<std::string> rows;     // members by column name, in the rows' order
  std::uint64_t row_count = 0;
};

// One scan, its rows told by column name (the members' numbers are the
// scan's own business), read from each of its files in turn.
Outcome scan(const fs::path& export_file, const fs::path& rows_file, const ScanOptions& options) {
  Outcome outcome;
  auto scanned = scan_json_export(export_file, rows_file, options);
  if (!scanned) {
    outcome.error = scanned.error();
    return outcome;
  }
  outcome.row_count = scanned->rows;
  for (const auto& column : scanned->columns) outcome.columns.push_back(column.name + ":" + column.duckdb_type());
  EXPECT_FALSE(scanned->row_files.empty());
  EXPECT_EQ(scanned->row_files.front(), rows_file);
  std::string lines;
  for (const auto& file : scanned->row_files) {
    std::ifstream in(file);
    lines += std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    auto row = json::parse(line);
    EXPECT_TRUE(row && row->is_object()) << line;
    if (!row || !row->is_object()) continue;
    std::string text;
    for (const auto& member : row->as_object()) {
      std::string name = "?" + member.key;
      for (const auto& column : scanned->columns) {
        if (member.key == "c" + std::to_string(column.row_key)) name = column.name;
      }
      text += name + "=" + json::write(member.value) + " ";
    }
    outcome.rows.push_back(text);
  }
  return outcome;
}

constexpr ScanOptions kWholeFile{std::numeric_limits<std::size_t>::max(), 1};

TEST_F(ExportScan, PiecesKeepRowOrderColumnsAndTheFirstError) {
  // Columns first met in later pieces, kinds that only all pieces together
  // decide, and rows whose values tell their place.
  std::string jsonl;
  for (int i = 0; i < 60; ++i) {
    jsonl += R"({"pk":"item#)" + std::to_string(i) + "\"";
    if (i >= 17) jsonl += R"(,"late":)" + (i == 50 ? std::string("\"text\"") : std::to_string(i));
    if (i >= 33) jsonl += R"(,"amount":)" + std::to_string(i) + (i == 40 ? ".125" : ".5");
    jsonl += i % 2 == 0 ? "}\n" : "}\r\n";
  }
  std::string bad_then_worse = jsonl;
  bad_then_worse.insert(bad_then_worse.find("{\"pk\":\"item#20\""), "{\"pk\":tru}\n");
  bad_then_worse.insert(bad_then_worse.find("{\"pk\":\"item#45\""), "7\n");
  std::string worse_then_bad = jsonl;
  worse_then_bad.insert(worse_then_bad.find("{\"pk\":\"item#20\""), "\"x\"\n");
  worse_then_bad.insert(worse_then_bad.find("{\"pk\":\"item#45\""), "{\"pk\":\"x\"\n");

  struct Case {
    std::string name;
    std::string text;
    std::string error;
    std::vector<std::string> columns;
    std::uint64_t rows = 0;
  };
  const std::vector<Case> cases = {
      {"json lines", jsonl, "", {"pk:VARCHAR", "late:VARCHAR", "amount:DECIMAL(18,3)"}, 60},
      {"a bad row before a worse one", bad_then_worse, "Export row is not valid JSON", {}, 0},
      {"a row that is no object before a bad one", worse_then_bad, "Export row is not an object", {}, 0},
      // An item over several lines, one of which looks like an item of its
      // own with an attribute no item has.
      {"an item over several lines",
       "{\"pk\":\"a\",\"m\":[\n{\"zz\":2}\n],\"n\":1}\n{\"pk\":\"b\",\"n\":2}\n",
       "",
       {"pk:VARCHAR", "m:JSON", "n:BIGINT"},
       2},
      {"a spread-out array",
       "[\n  {\"pk\": \"a\",\n   \"n\": 1},\n  {\"pk\": \"b\", \"n\": 2.5}\n  ,\n  {}\n]\n",
       "",
       {"pk:VARCHAR", "n:DECIMAL(18,1)"},
       3},
      {"a file that ends inside a row", jsonl + "{\"pk\":\"last\",\n\"n\":", "Export file ends inside a row", {}, 0},
  };
  // A cut after every line, after a few bytes, and none; the rows in one
  // file, or a file after every row or every few.
  const std::vector<ScanOptions> splits = {{1, 4}, {1, 1, 1}, {23, 3, 7}, {200, 4, 1}};
  for (const auto& c : cases) {
    const fs::path file = dir_ / "export.jsonl.gz";
    ASSERT_TRUE(snapshot_test::write_gzip(file, c.text));
    const Outcome whole = scan(file, dir_ / "whole.jsonl", kWholeFile);
    EXPECT_EQ(whole.error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(whole.columns, c.columns) << c.name;
      EXPECT_EQ(whole.row_count, c.rows) << c.name;
      EXPECT_EQ(whole.rows.size(), c.rows) << c.name;
    }
    for (const auto& split : splits) {
      const fs::path rows = dir_ / "rows";
      fs::remove_all(rows);
      fs::create_directory(rows);
      const Outcome pieces = scan(file, rows / "pieces.jsonl", split);
      const std::string where = c.name + ", pieces of " + std::to_string(split.piece_bytes) + " bytes";
      EXPECT_EQ(pieces.error, whole.error) << where;
      EXPECT_EQ(pieces.columns, whole.columns) << where;
      EXPECT_EQ(pieces.rows, whole.rows) << where;
      EXPECT_EQ(pieces.row_count, whole.row_count) << where;
      // A failed scan leaves none of its files.
      if (!c.error.empty()) {
        EXPECT_TRUE(fs::is_empty(rows)) << where;
      }
    }
  }
}

TEST_F(ExportScan, RowsComeOutInFileOrderAcrossManyPieces) {
  std::string jsonl;
  for (int i = 0; i < 5000; ++i)
    jsonl += R"({"pk":)" + std::to_string(i) + R"(,"s":"line )" + std::to_string(i) + "\"}\n";
  const fs::path file = dir_ / "export.jsonl";
  { std::ofstream(file) << jsonl; }
  const Outcome pieces = scan(file, dir_ / "rows.jsonl", ScanOptions{512, 8});
  ASSERT_EQ(pieces.error, "");
  EXPECT_EQ(pieces.columns, (std::vector<std::string>{"pk:BIGINT", "s:VARCHAR"}));
  ASSERT_EQ(pieces.rows.size(), 5000U);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(pieces.rows[i], "pk=\"" + std::to_string(i) + "\" s=\"line " + std::to_string(i) + "\" ") << i;
  }
}

// One JSON array on a single line, longer than the scan ever holds at once:
// it goes in chunks that end inside rows.
TEST_F(ExportScan, ASingleLineArrayGoesInChunksThatEndInsideRows) {
  constexpr int kItems = 40'000;
  const std::string padding(120, 'x');
  std::string array = "[";
  for (int i = 0; i < kItems; ++i) {
    if (i > 0) array += ",";
    array += R"({"pk":"item#)" + std::to_string(i) + padding + R"(","n":)" + std::to_string(i) + "}";
  }
  array += "]";
  ASSERT_GT(array.size(), std::size_t{5} << 20);
  const fs::path file = dir_ / "export.json.gz";
  ASSERT_TRUE(snapshot_test::write_gzip(file, array));
  const Outcome scanned = scan(file, dir_ / "rows.jsonl", ScanOptions{});
  ASSERT_EQ(scanned.error, "");
  EXPECT_EQ(scanned.columns, (std::vector<std::string>{"pk:VARCHAR", "n:BIGINT"}));
  ASSERT_EQ(scanned.rows.size(), std::size_t{kItems});
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(scanned.rows[i], "pk=\"item#" + std::to_string(i) + padding + "\" n=\"" + std::to_string(i) + "\" ") << i;
  }
}

}  // namespace
