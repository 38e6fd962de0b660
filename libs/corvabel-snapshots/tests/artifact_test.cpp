#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <platform/base/byte_reader.hpp>
#include <platform/base/hash.hpp>
#include <platform/duckdb/prepared_statement.hpp>
#include <platform/json/parser.hpp>

#include "corvabel/snapshots/artifact.hpp"
#include "corvabel/snapshots/column_types.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvabel::snapshots;

constexpr std::string_view kArn = "arn:aws:dynamodb:eu-west-1:123456789012:table/Orders";

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvabel-snapshots-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

std::string hex12(std::string_view arn) { return platform::base::sha1_hex(arn).substr(0, 12); }

TEST(TableKey, SanitisesPerCharacterAndHashesTheArn) {
  struct Case {
    std::string name;
    std::string prefix;
  };
  const Case cases[] = {
      {"Orders.v2", "Orders_v2"},
      {"T\xC3\xA9st", "T_st"},                  // é: one character of two bytes
      {"a\xF0\x9F\x98\x80-b_c d", "a_-b_c_d"},  // an emoji of four bytes, "_" and a blank
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_table_key(c.name, kArn), c.prefix + "-" + hex12(kArn)) << c.name;
  }
  EXPECT_EQ(hex12(kArn).size(), 12U);
  const std::string other = "arn:aws:dynamodb:us-east-1:123456789012:table/Orders";
  EXPECT_NE(build_table_key("Orders", kArn), build_table_key("Orders", other));
  EXPECT_NE(snapshot_table_dir("/d", "Orders", kArn), snapshot_table_dir("/d", "Orders", other));
  EXPECT_EQ(snapshot_partition_dir("/d", "Orders", kArn, "2024-05-01_13-45-10"),
            fs::path("/d/sql-snapshots/v1/Orders-" + hex12(kArn) + "/snapshot_id=2024-05-01_13-45-10"));
}

TEST(SqlStringLiteral, DoublesQuotesAndNothingElse) {
  EXPECT_EQ(sql_string_literal("/home/o'brien/x.jsonl.gz"), "'/home/o''brien/x.jsonl.gz'");
  EXPECT_EQ(sql_string_literal("a\\b\"c;--"), "'a\\b\"c;--'");
  EXPECT_EQ(sql_string_literal(""), "''");
}

TEST(SnapshotId, OnlyPlainNamesAreTaken) {
  for (std::string_view ok : {"2024-05-01_13-45-10", "2024-05-01_13-45-10-v2", "a.b", "..."}) {
    EXPECT_TRUE(is_valid_snapshot_id(ok)) << ok;
  }
  for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "..", "../x", "a/b", "/abs", "a b",
                                                                      std::string_view("a\0b", 3), "caf\xC3\xA9"}) {
    EXPECT_FALSE(is_valid_snapshot_id(bad)) << bad;
  }
}

TEST_F(ScratchDir, SizeCountsALinkByItsOwnLength) {
  const fs::path snap = dir_ / "snap";
  fs::create_directories(snap / "inner");
  { std::ofstream(snap / "a") << std::string(10, 'x'); }
  { std::ofstream(snap / "inner" / "b") << std::string(5, 'y'); }
  { std::ofstream(dir_ / "large") << std::string(1 << 20, 'z'); }
  const std::string target = (dir_ / "large").string();
  fs::create_symlink(target, snap / "link");
  auto size = directory_size_bytes(snap);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, 15U + target.size());
  EXPECT_FALSE(directory_size_bytes(dir_ / "missing"));
}

TEST(SchemaJson, RoundTripsAndNeedsBothKeys) {
  const std::vector<SnapshotColumn> columns = {
      {"pk", "VARCHAR", std::nullopt}, {"info", "STRUCT(x BIGINT)", std::nullopt}, {"Name_1", "VARCHAR", "Name"}};
  auto text = serialize_schema_json(columns);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"x([{"name":"pk","dataType":"VARCHAR"},{"name":"info","dataType":"STRUCT(x BIGINT)"},)x"
                   R"x({"name":"Name_1","dataType":"VARCHAR","attribute":"Name"}])x");
  auto back = parse_schema_json(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, columns);
  auto extra = parse_schema_json(R"([{"name":"a","dataType":"INTEGER","nullable":true}])");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->at(0).data_type, "INTEGER");
  auto missing = parse_schema_json(R"([{"name":"a"}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `dataType`");
  EXPECT_FALSE(parse_schema_json(R"({"name":"a","dataType":"x"})"));
  EXPECT_FALSE(parse_schema_json(R"([{"name":"a","dataType":1}])"));
  EXPECT_EQ(serialize_schema_json({}).value(), "[]");
}

// The names earlier snapshots of a table gave hold: a kept name is never
// given to another attribute, even one that differs from it only in case,
// and an earlier name that clashes with one kept before it does not count.
TEST(SqlNames, EarlierSnapshotsNamesAreKept) {
  struct Case {
    const char* what;
    std::vector<NamedAttribute> earlier;
    std::vector<std::string> attributes;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"none earlier: the first in byte order keeps the name", {}, {"name", "NAME"}, {"name_1", "NAME"}},
      {"a new case variant takes a suffix", {{"name", "name"}}, {"name", "NAME"}, {"name", "NAME_1"}},
      {"a kept name is held while its attribute is missing", {{"name", "name"}}, {"NAME"}, {"NAME_1"}},
      {"a suffixed name stays", {{"pk", "pk"}, {"NAME", "NAME"}, {"name", "name_1"}}, {"name"}, {"name_1"}},
      {"the oldest name of a clash wins", {{"name", "name"}, {"NAME", "NAME"}, {"name", "name_1"}},
       {"NAME", "name"}, {"NAME_1", "name"}},
      {"a suffix skips a kept name", {{"x", "a_1"}}, {"a_1", "x", "a", "A"}, {"a_1_1", "a_1", "a_2", "A"}},
      {"the partition column is never kept", {{"snapshot_id", "snapshot_id"}}, {"snapshot_id"}, {"snapshot_id_1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(snapshot_column_names(c.attributes, c.earlier), c.names) << c.what;
}

// Attribute names no SQL text may hold whole (a NUL ends DuckDB's reading
// of it) get a SQL name like any other, after the names that are their own.
TEST(SqlNames, NamesANulCannotCut) {
  const std::string nul("a\0b", 3);
  EXPECT_EQ(snapshot_column_names({nul}), (std::vector<std::string>{"a_b"}));
  EXPECT_EQ(snapshot_column_names({nul, "a_b"}), (std::vector<std::string>{"a_b_1", "a_b"}));
  EXPECT_EQ(snapshot_column_names({std::string("\0", 1), nul, "A_B"}),
            (std::vector<std::string>{"_", "a_b_1", "A_B"}));
  // One named so by an earlier snapshot keeps that name.
  EXPECT_EQ(snapshot_column_names({nul, "a_b"}, {{nul, "a_b"}}), (std::vector<std::string>{"a_b", "a_b_1"}));
}

// The text of the one row `select` gives (its columns joined by "|"), read
// by DuckDB from `dir`.
std::string one_row(const fs::path& dir, const std::string& select) {
  auto db = platform::duckdb::Database::open_in_memory({{dir}, {}, {}});
  if (!db) return db.error().message;
  auto con = db->connect();
  auto statement = con->prepare(select);
  if (!statement) return statement.error().message;
  auto reader = statement->stream();
  if (!reader) return reader.error().message;
  auto chunk = reader->next();
  if (!chunk || !*chunk || (*chunk)->size() != 1) return "not one row";
  std::string out;
  for (std::size_t c = 0; c < (*chunk)->column_count(); ++c) {
    out += (c > 0 ? "|" : "") + std::string((*chunk)->bytes_at(c, 0));
  }
  return out;
}

// An attribute whose name holds a NUL builds from either export, in a
// column with a SQL name of its own; the schema names the attribute.
TEST_F(ScratchDir, AnAttributeNamedWithANulBuildsAndReadsBack) {
  const std::string nul("a\0b", 3);
  const std::string json_item = R"({"pk":"k1","a\u0000b":"held","a_b":"other"})";
  for (const bool csv : {false, true}) {
    const fs::path exports = dir_ / "exports";
    fs::create_directories(exports);
    const fs::path file = exports / (csv ? "T.csv" : "T.jsonl.gz");
    if (csv) {
      std::ofstream(file) << "pk," << nul << ",a_b\nk1,held,other\n";
    } else {
      ASSERT_TRUE(snapshot_test::write_gzip(file, json_item + "\n"));
    }
    ExportKinds kinds;
    kinds.note_item(platform::json::parse(json_item)->as_object());
    const std::string id = csv ? "csv" : "json";
    auto built = csv ? build_snapshot_artifact_from_csv_export(file, kinds, id, "T", kArn, dir_)
                     : build_snapshot_artifact_from_export(file, false, id, "T", kArn, dir_);
    ASSERT_TRUE(built) << csv << ": " << built.error();
    auto columns = parse_schema_json(built->schema_json.value_or("[]"));
    ASSERT_TRUE(columns);
    ASSERT_EQ(columns->size(), 4U) << *built->schema_json;
    EXPECT_EQ(columns->at(1), (SnapshotColumn{"a_b_1", "VARCHAR", nul})) << csv;
    EXPECT_EQ(columns->at(2), (SnapshotColumn{"a_b", "VARCHAR", "a_b"})) << csv;
    const std::string part = sql_string_literal((built->path / "part-0.parquet").string());
    EXPECT_EQ(one_row(built->path, "SELECT pk, a_b_1, a_b FROM read_parquet(" + part + ")"), "k1|held|other") << csv;
    fs::remove_all(exports);
  }
}

// The key-value metadata of a file's footer, read without DuckDB: what
// DuckDB wrote under each key, nothing for a key it did not write, and a
// reason for a file cut short.
TEST_F(ScratchDir, ReadsAParquetFootersKeyValueMetadata) {
  const fs::path file = dir_ / "kv.parquet";
  {
    auto db = platform::duckdb::Database::open_in_memory({{dir_}, {}, {}});
    ASSERT_TRUE(db);
    auto con = db->connect();
    // Many row groups and nested columns come before the metadata in the footer.
    auto copied = con->execute(
        "COPY (SELECT range AS n, {'x': range, 'y': [range, 1.5]} AS s, range % 2 = 0 AS b, "
        "[{'k': 'v'}] AS l FROM range(5000)) TO " +
        sql_string_literal(file.string()) +
        " (FORMAT PARQUET, ROW_GROUP_SIZE 100, KV_METADATA {first: 'one', snapshot_columns: "
        "'[{\"name\":\"n\",\"dataType\":\"BIGINT\",\"attribute\":\"n\"}]', empty: ''})");
    ASSERT_TRUE(copied) << copied.error().message;
  }
  platform::base::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const auto size = static_cast<off_t>(fs::file_size(file));
  EXPECT_EQ(parquet_metadata_value(fd.get(), size, "first").value(), "one");
  EXPECT_EQ(parquet_metadata_value(fd.get(), size, "empty").value(), "");
  EXPECT_EQ(parquet_metadata_value(fd.get(), size, "absent").value(), std::nullopt);
  EXPECT_EQ(file_snapshot_columns(fd.get(), size).value(),
            (std::vector<SnapshotColumn>{{"n", "BIGINT", std::string("n")}}));
  // The length at the end no longer fits what is left of the file.
  auto cut = parquet_metadata_value(fd.get(), 40, "first");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Parquet footer does not read: ")) << cut.error();
}

// The type the history gives a column its snapshots typed differently.
TEST(ColumnTypes, OneThatHoldsEveryValue) {
  struct Case {
    std::vector<std::string> types;
    std::string common;
  };
  const Case cases[] = {
      {{"DECIMAL(18,2)"}, "DECIMAL(18,2)"},
      {{"BIGINT", "BIGINT"}, "BIGINT"},
      {{"INTEGER", "BIGINT", "SMALLINT"}, "BIGINT"},
      {{"DECIMAL(18,2)", "DECIMAL(18,4)"}, "DECIMAL(38,4)"},
      {{"DECIMAL(18,12)", "DECIMAL(18,2)"}, "DECIMAL(38,12)"},
      {{"DECIMAL(9,2)", "DECIMAL(18,4)"}, "DECIMAL(18,4)"},
      {{"DECIMAL(18,2)", "BIGINT"}, "DECIMAL(38,2)"},
      {{"UBIGINT", "BIGINT"}, "DECIMAL(38,0)"},
      {{"DECIMAL(18,2)", "DECIMAL(38,0)"}, "VARCHAR"},
      {{"DECIMAL(18,2)", "DECIMAL(38,30)"}, "VARCHAR"},
      {{"HUGEINT", "DECIMAL(18,1)"}, "VARCHAR"},
      {{"BOOLEAN", "BIGINT"}, "VARCHAR"},
      {{"DECIMAL(18,1)", "BOOLEAN"}, "VARCHAR"},
      {{"FLOAT", "DOUBLE"}, "DOUBLE"},
      {{"DOUBLE", "BIGINT"}, "VARCHAR"},
      {{"VARCHAR", "JSON"}, "VARCHAR"},
      {{"decimal(18, 2)", "DECIMAL(18,2)"}, "decimal(18, 2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(common_column_type(c.types), c.common) << fmt::format("{}", c.types[0]);
}

mode_t mode_of(const fs::path& p) {
  struct stat info {};
  ::stat(p.c_str(), &info);
  return info.st_mode & 07777;
}

TEST_F(ScratchDir, BuildReplacesAnEarlierBuildAndKeepsItsFilesPrivate) {
  const fs::path exports = dir_ / "exports";
  fs::create_directories(exports);
  ASSERT_TRUE(snapshot_test::write_gzip(exports / "Orders.jsonl.gz", snapshot_test::jsonl_items(20)));
  const fs::path dir = snapshot_partition_dir(dir_, "Orders", kArn, "s1");
  ASSERT_TRUE(build_snapshot_artifact_from_export(exports / "Orders.jsonl.gz", false, "s1", "Orders", kArn, dir_));
  { std::ofstream(dir / "part-1.parquet") << "left over"; }

  auto built = build_snapshot_artifact_from_export(exports / "Orders.jsonl.gz", false, "s1", "Orders", kArn, dir_);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->path, dir);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"part-0.parquet"});
  EXPECT_EQ(built->size, fs::file_size(dir / "part-0.parquet"));
  EXPECT_EQ(mode_of(dir / "part-0.parquet"), 0600U);
  EXPECT_EQ(mode_of(dir_ / "sql-snapshots"), 0700U);
  EXPECT_EQ(mode_of(dir), 0700U);
  ASSERT_TRUE(built->schema_json);
  auto columns = parse_schema_json(*built->schema_json);
  ASSERT_TRUE(columns);
  auto described = describe_parquet_schema(dir);
  ASSERT_TRUE(described) << described.error();
  // DuckDB's own description names the same columns and types; the schema
  // adds the attribute each column holds.
  ASSERT_EQ(described->size(), columns->size());
  for (std::size_t i = 0; i < columns->size(); ++i) {
    EXPECT_EQ(described->at(i), (SnapshotColumn{columns->at(i).name, columns->at(i).data_type, std::nullopt}));
  }
  // DuckDB reads the "snapshot_id=" folder name as a Hive partition column.
  ASSERT_EQ(columns->size(), 6U) << *built->schema_json;
  EXPECT_EQ(columns->at(0), (SnapshotColumn{"pk", "VARCHAR", "pk"}));
  EXPECT_EQ(columns->at(1), (SnapshotColumn{"n", "BIGINT", "n"}));
  // Nested values keep their exact text (DuckDB reads nested numbers through doubles).
  EXPECT_EQ(columns->at(4), (SnapshotColumn{"info", "JSON", "info"}));
  EXPECT_EQ(columns->at(5), (SnapshotColumn{"snapshot_id", "VARCHAR", std::nullopt}));
}

TEST_F(ScratchDir, RefusedBuildsMakeNothing) {
  const fs::path exports = dir_ / "exports";
  fs::create_directories(exports);
  ASSERT_TRUE(snapshot_test::write_gzip(exports / "T.jsonl.gz", snapshot_test::jsonl_items(3)));
  auto missing = build_snapshot_artifact_from_export(exports / "gone.jsonl.gz", false, "s1", "T", kArn, dir_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Export file is missing from disk");
  for (std::string_view id : {"../x", "..", "a/b", ""}) {
    auto refused = build_snapshot_artifact_from_export(exports / "T.jsonl.gz", false, id, "T", kArn, dir_);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), "Invalid snapshot id");
  }
  EXPECT_FALSE(fs::exists(dir_ / "sql-snapshots"));
  // A file that is not what it claims fails under the build's message, and
  // the folder the build made goes with it.
  { std::ofstream(exports / "bad.jsonl.gz") << "not gzip"; }
  auto bad = build_snapshot_artifact_from_export(exports / "bad.jsonl.gz", false, "s2", "T", kArn, dir_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to build snapshot artifact: ")) << bad.error();
  EXPECT_FALSE(fs::exists(snapshot_partition_dir(dir_, "T", kArn, "s2")));
}

}  // namespace
