// Keyset paging against OFFSET on a 1,000,000-row table, measured by
// pgbench in one run (one client, the scripts picked at random, prepared
// statements so parameters travel as the tab session sends them):
//   keyset-page-1, keyset-page-2000   the page queries page_query generates
//   hand-page-1, hand-page-2000       WHERE (k) > ($1) ORDER BY k LIMIT 500
//   offset-page-1, offset-page-2000   ORDER BY k LIMIT 500 OFFSET n
// Expected: the keyset pages are flat and level with the hand-written query,
// while OFFSET grows with the page number.
//
//   dsql_paging_bench [SECONDS]     (default 15)

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "../support/pg_test_server.hpp"
#include "corvabel/dsql/table/paging.hpp"

namespace {

namespace fs = std::filesystem;
namespace table = corvabel::dsql::table;

constexpr std::uint32_t kPageSize = 500;
constexpr std::uint64_t kRows = 1'000'000;

// pgbench binds ":pN" variables as parameters under -M prepared.
std::string pgbench_script(std::string sql, const std::vector<std::optional<std::string>>& params) {
  std::string sets;
  for (std::size_t i = params.size(); i >= 1; --i) {
    const std::string placeholder = fmt::format("${}", i);
    for (auto at = sql.find(placeholder); at != std::string::npos; at = sql.find(placeholder, at))
      sql.replace(at, placeholder.size(), fmt::format(":p{}", i));
    sets = fmt::format("\\set p{} {}\n", i, params[i - 1].value_or("0")) + sets;
  }
  return sets + sql + ";\n";
}

std::string generated(const table::TableShape& shape, table::PageCursor cursor,
                      std::vector<table::SortColumn> sort = {}) {
  table::PageRequest request;
  request.sort = std::move(sort);
  request.cursor = std::move(cursor);
  request.page_size = kPageSize;
  auto page = table::page_query(shape, request);
  if (!page) {
    std::cerr << page.error().display() << "\n";
    std::exit(1);
  }
  return pgbench_script(page->sql, page->params);
}

int run(const std::string& command) {
  std::cout << "$ " << command << "\n" << std::flush;
  return std::system(command.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 15;
  bench::PgTestServer server;
  if (!server.started()) return 1;
  const fs::path dir = server.dir();
  const auto& settings = server.settings();
  // pgbench takes the database name last (its -d is --debug).
  const std::string connect = fmt::format("-h 127.0.0.1 -p {} -U postgres", settings.at("PGPORT"));
  const fs::path bin = "/usr/lib/postgresql/15/bin";

  int status =
      run(fmt::format("PGSSLMODE=disable {}/psql -X -q {} -d postgres -c 'CREATE SCHEMA paging; CREATE TABLE paging.t "
                      "(k bigint PRIMARY KEY, "
                      "v text NOT NULL); INSERT INTO paging.t SELECT g, md5(g::text) FROM generate_series(1, {}) g' "
                      "-c 'VACUUM ANALYZE paging.t'",
                      bin.string(), connect, kRows));

  table::TableShape keyed;
  keyed.table = {"paging", "t"};
  keyed.columns = {{"k", "bigint", std::nullopt, false, false, table::Generation::Plain},
                   {"v", "text", std::nullopt, false, false, table::Generation::Plain}};
  keyed.key = table::RowKey{{"k"}, std::nullopt};
  table::TableShape keyless = keyed;
  keyless.key.reset();
  // The last key of page 1,999 is the cursor of page 2,000 (the last one).
  const std::uint64_t skipped = std::uint64_t{kPageSize} * 1999;
  const std::string last_key = std::to_string(skipped);

  const std::string hand = "SELECT * FROM paging.t WHERE (k) > (:p1) ORDER BY k LIMIT 500;\n";
  const std::vector<std::pair<std::string, std::string>> scripts = {
      {"keyset-page-1", generated(keyed, std::monostate{})},
      {"keyset-page-2000", generated(keyed, table::KeysetCursor{{last_key}})},
      {"hand-page-1", "\\set p1 0\n" + hand},
      {"hand-page-2000", "\\set p1 " + last_key + "\n" + hand},
      // The same table without a key pages by OFFSET; sorted by k, like for like.
      {"offset-page-1", generated(keyless, table::OffsetCursor{0}, {{"k", false, std::nullopt}})},
      {"offset-page-2000", generated(keyless, table::OffsetCursor{skipped}, {{"k", false, std::nullopt}})},
  };
  std::string files;
  for (const auto& [name, text] : scripts) {
    const fs::path file = dir / (name + ".sql");
    std::ofstream(file) << text;
    std::cout << "-- " << name << "\n" << text;
    files += " -f " + file.string();
  }
  if (status == 0)
    status = run(fmt::format("PGSSLMODE=disable {}/pgbench -n -M prepared -c 1 -T {} {} {} postgres", bin.string(),
                             seconds, connect, files));
  const bool stopped = server.stop();
  return status == 0 && stopped ? 0 : 1;
}
