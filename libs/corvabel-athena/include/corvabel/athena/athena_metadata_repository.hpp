#pragma once

// The Athena metadata kept in the local store: discovery writes one scope at a
// time (catalogues of a region, databases of a catalogue, tables of a
// database; workgroups apart), rows are never deleted but marked stale when a
// later discovery of their scope no longer sees them, and the active reads
// hand out only rows that are not stale and whose parents are not stale.
//
// A writer never overwrites a row that a discovery with a later time stored
// (times are RFC 3339 UTC texts compared as text); workgroups have no such
// guard. Each write is one transaction: all of it or nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <platform/sqlite/connection.hpp>

#include "corvabel/athena/athena_metadata_records.hpp"

namespace corvabel::athena {

// The catalogues (and workgroups) of one profile, account and region.
struct AthenaCatalogScope {
  std::string profile;
  std::string account_id;
  std::string region;
};

// The databases of one catalogue.
struct AthenaDatabaseScope {
  std::string profile;
  std::string account_id;
  std::string region;
  std::string catalog_name;
};

// The tables of one database.
struct AthenaTableScope {
  std::string profile;
  std::string account_id;
  std::string region;
  std::string catalog_name;
  std::string database_name;
};

// The store's Athena tables over its one connection. Holds nothing but the
// borrow: build it inside the caller's hold on the shared store lock, make the
// calls, drop it before the lock goes. Statements are kept prepared on the
// connection and reused across repository objects.
// What load_active_tables answers for these rows; the first row that does
// not convert fails it.
std::expected<StringMap<AthenaTable>, AthenaMetadataError> active_tables_from_rows(std::vector<AthenaTableRow> rows);

class AthenaMetadataRepository {
 public:
  explicit AthenaMetadataRepository(platform::sqlite::Connection& connection) noexcept : db_(&connection) {}

  // Writes the catalogues of the scope (update by natural key guarded by
  // discovered_at <= the record's, else insert-or-ignore), then marks stale
  // the scope's catalogues this discovery did not write and every database and
  // table of the region discovered at or before `discovered_at`.
  std::expected<void, AthenaMetadataError> upsert_catalog_scope_at(const AthenaCatalogScope& scope,
                                                                   std::span<const AthenaCatalog> catalogs,
                                                                   std::string_view discovery_id,
                                                                   std::string_view discovered_at);
  // The same for one catalogue's databases; marks its tables stale. Every
  // record's JSON is written before the transaction begins.
  std::expected<void, AthenaMetadataError> upsert_database_scope_at(const AthenaDatabaseScope& scope,
                                                                    std::span<const AthenaDatabase> databases,
                                                                    std::string_view discovery_id,
                                                                    std::string_view discovered_at);
  // The same for one database's tables.
  std::expected<void, AthenaMetadataError> upsert_table_scope_at(const AthenaTableScope& scope,
                                                                 std::span<const AthenaTable> tables,
                                                                 std::string_view discovery_id,
                                                                 std::string_view discovered_at);
  // Inserts or rewrites each workgroup by natural key, whatever its time;
  // marks nothing stale (a partial listing must hide nothing).
  std::expected<void, AthenaMetadataError> upsert_workgroups(std::span<const AthenaWorkgroup> workgroups,
                                                             std::string_view discovery_id);
  // As upsert_workgroups, then marks stale every workgroup of the scope that
  // another discovery id wrote.
  std::expected<void, AthenaMetadataError> upsert_workgroup_scope(const AthenaCatalogScope& scope,
                                                                  std::span<const AthenaWorkgroup> workgroups,
                                                                  std::string_view discovery_id);

  std::expected<StringMap<AthenaCatalog>, AthenaMetadataError> load_active_catalogs();
  std::expected<StringMap<AthenaDatabase>, AthenaMetadataError> load_active_databases();
  std::expected<StringMap<AthenaTable>, AthenaMetadataError> load_active_tables();
  // The rows load_active_tables converts, in the same order, their JSON
  // columns still text: a caller holding the store lock converts them (with
  // active_tables_from_rows) after letting it go.
  std::expected<std::vector<AthenaTableRow>, AthenaMetadataError> load_active_table_rows();
  std::expected<StringMap<AthenaWorkgroup>, AthenaMetadataError> load_active_workgroups();
  // A number that changes whenever a row of the Athena metadata is written or
  // deleted on this connection, whoever writes it: a reader that kept what it
  // loaded at one revision need not read again while the revision stays.
  // Numbers of different connections of the process never coincide.
  std::expected<std::uint64_t, AthenaMetadataError> revision();

  // The active table with exactly this id; none when no active table has it.
  std::expected<std::optional<AthenaTable>, AthenaMetadataError> get_active_table_by_id(std::string_view id);

 private:
  platform::sqlite::Connection* db_;
};

}  // namespace corvabel::athena
