/*
 * Fills the Athena metadata of an open store with one catalogue, one database and the given
 * tables, so a test needs no discovery run. All records are built in memory first, with ids
 * derived from the scope's names, and each points to its parent by id. They are then written
 * through the repository from the outermost scope to the innermost. The caller must hold the
 * connection for the whole call.
 */
#pragma once

// Stores Athena tables the way discovery does (catalogue, database, then
// table scope), so the Athena commands find them.
//
//   auto ids = corvabel_test::seed_athena_tables(connection, {"dev", "111122223333", "us-east-1", "cat", "db"},
//                                                {{"orders", {{"id", "bigint", std::nullopt}}, {}}});

#include <string>
#include <vector>

#include <corvabel/athena/athena_metadata_repository.hpp>

namespace corvabel_test {

// One table to store, without its scope; the seeding function adds that, so all tables of one call
// share a database.
struct SeededAthenaTable {
  std::string name;
  std::vector<corvabel::athena::AthenaColumn> columns;
  std::vector<corvabel::athena::AthenaColumn> partition_keys;
};

// The ids of the stored tables, in the given order. Writing the catalogue
// scope marks the scope's other catalogues stale, as a discovery would.
inline std::vector<std::string> seed_athena_tables(platform::sqlite::Connection& connection,
                                                   const corvabel::athena::AthenaTableScope& scope,
                                                   const std::vector<SeededAthenaTable>& tables,
                                                   const std::string& at = "2026-03-01T10:00:00+00:00") {
  namespace athena = corvabel::athena;
  athena::AthenaMetadataRepository repository(connection);
  athena::AthenaCatalog catalog;
  catalog.id = athena::athena_catalog_id(scope.profile, scope.account_id, scope.region, scope.catalog_name);
  catalog.profile = scope.profile;
  catalog.account_id = scope.account_id;
  catalog.region = scope.region;
  catalog.name = scope.catalog_name;
  catalog.discovered_at = at;
  athena::AthenaDatabase database;
  database.id = athena::athena_database_id(scope.profile, scope.account_id, scope.region, scope.catalog_name,
                                           scope.database_name);
  // This must be the id computed above, as it is what ties the database to its catalogue; tables
  // are tied to the database in the same way.
  database.catalog_id = catalog.id;
  database.profile = scope.profile;
  database.account_id = scope.account_id;
  database.region = scope.region;
  database.catalog_name = scope.catalog_name;
  database.name = scope.database_name;
  database.discovered_at = at;
  std::vector<athena::AthenaTable> records;
  std::vector<std::string> ids;
  for (const auto& seeded : tables) {
    athena::AthenaTable table;
    table.id = athena::athena_table_id(scope.profile, scope.account_id, scope.region, scope.catalog_name,
                                       scope.database_name, seeded.name);
    table.database_id = database.id;
    table.profile = scope.profile;
    table.account_id = scope.account_id;
    table.region = scope.region;
    table.catalog_name = scope.catalog_name;
    table.database_name = scope.database_name;
    table.name = seeded.name;
    table.columns = seeded.columns;
    table.partition_keys = seeded.partition_keys;
    table.discovered_at = at;
    // The id is copied out before the record is moved away on the next line, which keeps ids in
    // step with the given tables.
    ids.push_back(table.id);
    records.push_back(std::move(table));
  }
  const athena::AthenaCatalogScope catalog_scope{scope.profile, scope.account_id, scope.region};
  const athena::AthenaDatabaseScope database_scope{scope.profile, scope.account_id, scope.region, scope.catalog_name};
  // The writes run from left to right and stop at the first that fails, so tables are not written
  // unless their catalogue and database were.
  if (!repository.upsert_catalog_scope_at(catalog_scope, std::vector{catalog}, "seed", at) ||
      !repository.upsert_database_scope_at(database_scope, std::vector{database}, "seed", at) ||
      !repository.upsert_table_scope_at(scope, records, "seed", at)) {
    // An empty list stands for a failed write, so a caller that passed at least one table can tell
    // failure from success by it.
    return {};
  }
  return ids;
}

}  // namespace corvabel_test
