// corvabel_duckdb_rows <script>: runs SQL in a fresh in-memory DuckDB for
// the front end's tests (the filter builder's WHERE clauses against a real
// engine). The script holds blocks separated by lines reading "--;;": the
// first is run as set-up, each further one is a query whose first column is
// an integer. One output line per query: its first column's values joined
// by ",", or "ERROR <message>".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/duckdb/database.hpp"
#include "platform/duckdb/prepared_statement.hpp"
#include "script_blocks.hpp"

namespace {

// An error on one line: the reader counts lines.
std::string failure(std::string message) {
  for (char& ch : message) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return "ERROR " + message;
}

std::string first_column(platform::duckdb::Connection& con, const std::string& sql) {
  auto statement = con.prepare(sql);
  if (!statement) return failure(statement.error().message);
  auto reader = statement->stream();
  if (!reader) return failure(reader.error().message);
  std::string out;
  for (;;) {
    auto chunk = reader->next();
    if (!chunk) return failure(chunk.error().message);
    if (!chunk->has_value()) break;
    const auto& rows = **chunk;
    for (std::size_t row = 0; row < rows.size(); ++row) {
      if (!out.empty()) out += ',';
      out += rows.is_valid(0, row) ? std::to_string(rows.int_at(0, row, 8)) : "null";
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: corvabel_duckdb_rows <script>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  const auto blocks = script_blocks(in);
  auto db = platform::duckdb::Database::open_in_memory({});
  if (!db) {
    std::cerr << db.error().message << "\n";
    return 1;
  }
  auto con = db->connect();
  if (!con) {
    std::cerr << con.error().message << "\n";
    return 1;
  }
  if (auto setup = con->execute(blocks.front()); !setup) {
    std::cerr << "set-up failed: " << setup.error().message << "\n";
    return 1;
  }
  for (std::size_t i = 1; i < blocks.size(); ++i) std::cout << first_column(*con, blocks[i]) << "\n";
  return 0;
}
