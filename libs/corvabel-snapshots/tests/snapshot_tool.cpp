// snapshot-tool: builds and describes snapshots from the command line, for
// tests that check the files with DuckDB itself.
//
//   snapshot-tool build --base DIR --table NAME --arn ARN --id ID [--csv [--items ITEMS]] EXPORT_FILE
//       {"path","size","schemaJson"} or {"error"}; ITEMS is a JSON Lines file
//       of the CSV export's items, whose kinds the columns take
//   snapshot-tool describe DIR
//       [{"name","dataType"}, ...] or {"error"}
//   snapshot-tool count PARQUET_FILE
//       {"rows"} or {"error"}
//   snapshot-tool values PARQUET_FILE COLUMN
//       {"values"}: the column's distinct values as DuckDB's text, in order,
//       null for a missing one; or {"error"}
//
// Exits with 1 after printing an error, 2 on a usage mistake.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <platform/duckdb/prepared_statement.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/snapshots/artifact.hpp"

namespace {

namespace snapshots = corvabel::snapshots;

int usage() {
  std::fputs(
      "usage: snapshot-tool build --base DIR --table NAME --arn ARN --id ID [--csv [--items ITEMS]] EXPORT_FILE\n"
      "       snapshot-tool describe DIR\n"
      "       snapshot-tool count PARQUET_FILE\n"
      "       snapshot-tool values PARQUET_FILE COLUMN\n",
      stderr);
  return 2;
}

void print(const std::string& line) { std::printf("%s\n", line.c_str()); }

int print_error(const std::string& message) {
  std::string out;
  platform::json::Writer(out).begin_object().member("error", message).end_object();
  print(out);
  return 1;
}

int build(int argc, char** argv) {
  std::optional<std::string> base, table, arn, id, file, items;
  bool csv = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::optional<std::string>& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--base") {
      if (!value(base)) return usage();
    } else if (arg == "--table") {
      if (!value(table)) return usage();
    } else if (arg == "--arn") {
      if (!value(arn)) return usage();
    } else if (arg == "--id") {
      if (!value(id)) return usage();
    } else if (arg == "--items") {
      if (!value(items)) return usage();
    } else if (arg == "--csv") {
      csv = true;
    } else if (!file && !arg.starts_with("--")) {
      file = std::string(arg);
    } else {
      return usage();
    }
  }
  if (!base || !table || !arn || !id || !file || (items && !csv)) return usage();
  std::expected<snapshots::SnapshotArtifact, std::string> built;
  if (items) {
    // The kinds as the export notes them: every item of the file, in turn.
    snapshots::ExportKinds kinds;
    std::ifstream in(*items);
    for (std::string line; std::getline(in, line);) {
      auto item = platform::json::parse(line);
      if (!item || !item->is_object()) return print_error("items line is not a JSON object: " + line);
      kinds.note_item(item->as_object());
    }
    built = snapshots::build_snapshot_artifact_from_csv_export(*file, kinds, *id, *table, *arn, *base);
  } else {
    built = snapshots::build_snapshot_artifact_from_export(*file, csv, *id, *table, *arn, *base);
  }
  if (!built) return print_error(built.error());
  std::string out;
  platform::json::Writer(out)
      .begin_object()
      .member("path", built->path.string())
      .member("size", static_cast<unsigned long long>(built->size))
      .member("schemaJson", built->schema_json)
      .end_object();
  print(out);
  return 0;
}

int describe(const char* dir) {
  auto columns = snapshots::describe_parquet_schema(dir);
  if (!columns) return print_error(columns.error());
  auto text = snapshots::serialize_schema_json(*columns);
  if (!text) return print_error(text.error());
  print(*text);
  return 0;
}

// Runs "SELECT {columns} FROM read_parquet(file) {rest}" in a database that
// may read that file alone and hands `take` every chunk of the answer; 1
// after printing an error.
int read_parquet_chunks(const char* file, const std::string& columns, const std::string& rest,
                        const std::function<void(const platform::duckdb::DataChunk&)>& take) {
  namespace duck = platform::duckdb;
  const std::filesystem::path path = std::filesystem::absolute(file);
  auto db = duck::Database::open_in_memory(duck::AccessPolicy{{}, {path}, {}});
  if (!db) return print_error(db.error().message);
  auto connection = db->connect();
  if (!connection) return print_error(connection.error().message);
  auto statement = connection->prepare("SELECT " + columns + " FROM read_parquet(" +
                                       duck::string_literal(path.string()) + ") " + rest);
  if (!statement) return print_error(statement.error().message);
  auto reader = statement->stream();
  if (!reader) return print_error(reader.error().message);
  for (;;) {
    auto chunk = reader->next();
    if (!chunk) return print_error(chunk.error().message);
    if (!*chunk) return 0;
    take(**chunk);
  }
}

int count(const char* file) {
  std::optional<long long> rows;
  const auto take = [&rows](const platform::duckdb::DataChunk& chunk) {
    if (!rows && chunk.size() > 0) rows = static_cast<long long>(chunk.int_at(0, 0, 8));
  };
  if (const int failed = read_parquet_chunks(file, "count(*)", "", take); failed != 0) return failed;
  if (!rows) return print_error("no rows");
  std::string out;
  platform::json::Writer(out).begin_object().member("rows", *rows).end_object();
  print(out);
  return 0;
}

int values(const char* file, const char* column) {
  std::string out;
  platform::json::Writer w(out);
  w.begin_object().key("values").begin_array();
  const auto take = [&w](const platform::duckdb::DataChunk& chunk) {
    for (std::size_t r = 0; r < chunk.size(); ++r) {
      if (chunk.is_valid(0, r)) {
        w.string(chunk.bytes_at(0, r));
      } else {
        w.null();
      }
    }
  };
  const std::string cast = "DISTINCT CAST(" + platform::duckdb::quoted_identifier(column) + " AS VARCHAR) AS v";
  if (const int failed = read_parquet_chunks(file, cast, "ORDER BY v NULLS LAST", take); failed != 0) return failed;
  w.end_array().end_object();
  print(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "build") return build(argc, argv);
  if (command == "describe" && argc == 3) return describe(argv[2]);
  if (command == "count" && argc == 3) return count(argv[2]);
  if (command == "values" && argc == 4) return values(argv[2], argv[3]);
  return usage();
}
