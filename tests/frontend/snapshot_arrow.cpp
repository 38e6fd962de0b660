// corvabel_snapshot_arrow <work folder> <script>: the result files of
// snapshot queries as the window gets them, for the front end's tests of
// exact values. The script holds blocks separated by lines reading "--;;":
// the first is a SELECT whose rows become a Parquet snapshot; each further
// one is a query over it (as `snapshot`), run the way the snapshot tab runs
// it. For the n-th query (from 1) the work folder receives:
//   query-<n>.arrow  the result file the back end wrote (DuckDB's Arrow
//                    batches through the snapshot query writer);
//   query-<n>.text   DuckDB's own text of every value of the same query, as
//                    JSON: {"columns": [...], "rows": [[text or null, ...]]};
//   query-<n>.csv and query-<n>.json
//                    the back end's exports of that result file.
// A failing query writes "query-<n>.error" with its message instead.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <platform/duckdb/database.hpp>
#include <platform/duckdb/prepared_statement.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

#include "corvabel_lib/service/snapshot_export.hpp"
#include "corvabel_lib/service/snapshot_files.hpp"
#include "corvabel_lib/service/snapshot_sql.hpp"
#include "script_blocks.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = corvabel_lib::service::snapshot_query_service;
namespace duck = platform::duckdb;
namespace json = platform::json;

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// DuckDB's VARCHAR of every column of the query, on a connection with the
// snapshot's views.
std::expected<std::string, std::string> duckdb_text(const svc::SnapshotSummary& record, const fs::path& data_dir,
                                                    const std::string& sql) {
  auto files = svc::SnapshotFiles::open(record, data_dir);
  if (!files) return std::unexpected(std::move(files.error()));
  // The query's own database reads only the files opened for it.
  auto db = duck::Database::open_in_memory({files->folders(), {}, {}});
  if (!db) return std::unexpected(db.error().message);
  auto con = db->connect();
  if (!con) return std::unexpected(con.error().message);
  if (auto views = svc::prepare_snapshot_views(*con, record, *files); !views) return std::unexpected(views.error());
  auto statement = con->prepare("SELECT CAST(COLUMNS(*) AS VARCHAR) FROM (" + sql + ")");
  if (!statement) return std::unexpected(statement.error().message);
  json::Array columns;
  for (auto& name : statement->column_names()) columns.push_back(json::Value(std::move(name)));
  auto reader = statement->stream();
  if (!reader) return std::unexpected(reader.error().message);
  json::Array rows;
  for (;;) {
    auto chunk = reader->next();
    if (!chunk) return std::unexpected(chunk.error().message);
    if (!chunk->has_value()) break;
    const auto& data = **chunk;
    for (std::size_t row = 0; row < data.size(); ++row) {
      json::Array cells;
      for (std::size_t column = 0; column < data.column_count(); ++column) {
        cells.push_back(data.is_valid(column, row) ? json::Value(std::string(data.bytes_at(column, row)))
                                                   : json::Value());
      }
      rows.push_back(json::Value(std::move(cells)));
    }
  }
  json::Object out;
  out.add("columns", json::Value(std::move(columns)));
  out.add("rows", json::Value(std::move(rows)));
  return json::write(json::Value(std::move(out)));
}

std::expected<void, std::string> run_query(const svc::SnapshotSummary& record, const fs::path& data_dir,
                                           const fs::path& work, const std::string& sql, int n) {
  const std::string stem = "query-" + std::to_string(n);
  auto result = svc::run_snapshot_query(record, sql, 100000, data_dir);
  if (!result) return std::unexpected(result.error());
  if (!result->arrow_ipc_path) return std::unexpected("the query answered rows inline, not a result file");
  fs::copy_file(*result->arrow_ipc_path, work / (stem + ".arrow"), fs::copy_options::overwrite_existing);
  auto text = duckdb_text(record, data_dir, sql);
  if (!text) return std::unexpected(text.error());
  write_file(work / (stem + ".text"), *text);
  const fs::path downloads = work / "downloads";
  fs::create_directories(downloads);
  for (const bool csv : {true, false}) {
    auto written =
        svc::export_snapshot_query_result(data_dir, record.source_type, record.snapshot_id, *result->arrow_ipc_path,
                                          csv, stem, std::nullopt, false, downloads);
    if (!written) return std::unexpected(written.error());
    fs::rename(*written, work / (stem + (csv ? ".csv" : ".json")));
  }
  return svc::ack_snapshot_query_result(data_dir, record.source_type, record.snapshot_id, *result->arrow_ipc_path);
}

// The Parquet file of a snapshot holding the rows of `select`.
std::expected<void, std::string> make_snapshot(const fs::path& folder, const std::string& select) {
  auto db = duck::Database::open_in_memory({{folder}, {}, {}});
  if (!db) return std::unexpected(db.error().message);
  auto con = db->connect();
  if (!con) return std::unexpected(con.error().message);
  const auto copy =
      "COPY (" + select + ") TO " + duck::string_literal((folder / "part-0.parquet").string()) + " (FORMAT parquet)";
  if (auto made = con->execute(copy); !made) return std::unexpected(made.error().message);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: corvabel_snapshot_arrow <work folder> <script>\n";
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]).lexically_normal();
  std::ifstream in(argv[2]);
  if (!in) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 2;
  }
  const auto blocks = script_blocks(in);
  const fs::path data_dir = work / "data";
  const fs::path folder = data_dir / "sql-snapshots" / "orders" / "snapshot_id=s1";
  fs::create_directories(folder);
  if (auto made = make_snapshot(folder, blocks.front()); !made) {
    std::cerr << "the snapshot could not be made: " << made.error() << "\n";
    return 1;
  }
  svc::SnapshotSummary record;
  record.snapshot_id = "s1";
  record.source_type = "dynamo-snapshot";
  record.table_name = "orders";
  record.table_arn = "arn:aws:dynamodb:us-east-1:123456789012:table/orders";
  record.artifact_path = folder.string();
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    const int n = static_cast<int>(i);
    if (auto ran = run_query(record, data_dir, work, blocks[i], n); !ran) {
      write_file(work / ("query-" + std::to_string(n) + ".error"), ran.error());
    }
  }
  return 0;
}
