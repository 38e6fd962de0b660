/*
 * Stores discovered Athena catalogues, databases, tables and workgroups in SQLite and reads the
 * active ones back. Each upsert writes its rows in one transaction, and the scope upserts then set
 * is_stale on stored rows the discovery did not see. Staleness is pushed down from catalogues to
 * databases and tables, so one discovery has to store catalogues first, then databases, then
 * tables. List reads share one path: a cached SELECT, a decode by column position into row
 * structs, and a conversion into records keyed by id. A trigger-driven counter in the connection's
 * temporary schema tells a caller whether the metadata rows have changed.
 */
#include "corvabel/athena/athena_metadata_repository.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include <platform/sqlite/row_reader.hpp>
#include <platform/sqlite/statement.hpp>
#include <platform/sqlite/transaction.hpp>

namespace corvabel::athena {

namespace sqlite = platform::sqlite;

namespace athena_store_detail {

using Result = std::expected<void, AthenaMetadataError>;

// Binds parameters 1, 2, 3, … in call order. For an insert, skip_absent()
// leaves an absent optional out (its column is not in the insert's list);
// for an update, nullable() binds it as NULL so it clears the stored value.
class Binder {
 public:
  // Numbering starts afresh with each Binder, so one Binder has to bind all the parameters of one
  // execution. It keeps a reference, so the statement must outlive it.
  explicit Binder(sqlite::Statement& statement) : statement_(statement) {}
  Binder& text(std::string_view value) {
    statement_.bind_text(++index_, value);
    return *this;
  }
  // Takes up its parameter number whether or not a value is present, because the UPDATE texts have
  // a fixed list of placeholders.
  Binder& nullable(const std::optional<std::string>& value) {
    statement_.bind_optional_text(++index_, value);
    return *this;
  }
  Binder& skip_absent(const std::optional<std::string>& value) {
    // An absent value must leave index_ alone: the chosen INSERT text has no placeholder for it,
    // so the next value takes that number. With catalog_type absent and connection_type present,
    // connection_type becomes parameter 6, right after the five leading columns.
    if (value) statement_.bind_text(++index_, *value);
    return *this;
  }
  Binder& flag(bool value) {
    statement_.bind_bool(++index_, value);
    return *this;
  }

 private:
  sqlite::Statement& statement_;
  // Number of the last parameter bound. SQLite numbers parameters from 1, so each bind increments
  // first and 0 means nothing is bound yet.
  int index_ = 0;
};

// One entry of a column list given to insert_texts. Its position sets the order of the
// placeholders and, among the optional entries, the mask bit, so moving an entry means changing
// the matching Binder chain and presence_mask call too.
struct InsertColumn {
  std::string_view name;
  bool optional;
};

// One INSERT text per combination of present optional columns: bit i of the
// index says whether the i-th optional column (in table order) is listed.
template <std::size_t N>
std::vector<std::string> insert_texts(std::string_view table, const std::array<InsertColumn, N>& columns,
                                      std::string_view tail) {
  // Only optional columns take a mask bit, so k of them give 2^k texts: 16 for catalogues, 4 for
  // databases, 16 for tables and 64 for workgroups. Each further optional column doubles that
  // number.
  std::size_t optional_count = 0;
  for (const auto& column : columns) optional_count += column.optional ? 1 : 0;
  std::vector<std::string> texts;
  texts.reserve(std::size_t{1} << optional_count);
  for (std::size_t mask = 0; mask < (std::size_t{1} << optional_count); ++mask) {
    std::string names;
    std::string values;
    std::size_t bit = 0;
    for (const auto& column : columns) {
      // The short circuit keeps bit++ from running for a required column, so bit counts optional
      // columns alone. For catalogues, mask 5 (binary 0101) lists catalog_type and status and
      // leaves out connection_type and error.
      if (column.optional && (mask & (std::size_t{1} << bit++)) == 0) continue;
      if (!names.empty()) {
        names += ", ";
        values += ", ";
      }
      names += column.name;
      values += "?";
    }
    // Masks are visited in ascending order, so the text for a mask lands at that index, which is
    // what lets the writers look it up by presence_mask. A placeholder inside tail is numbered
    // after those of the values.
    texts.push_back("INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" + values + ") " +
                    std::string(tail));
  }
  return texts;
}

// Computes the index into the result of insert_texts. The pointers must come in the order of the
// optional columns in the column list, and the same fields must go through skip_absent, or the
// text and the bound values no longer line up. They are dereferenced unchecked, so none may be
// null.
std::size_t presence_mask(std::initializer_list<const std::optional<std::string>*> optionals) {
  std::size_t mask = 0;
  std::size_t bit = 0;
  for (const auto* value : optionals) {
    if (value->has_value()) mask |= std::size_t{1} << bit;
    // Moves on for absent values too, so each optional keeps its own bit: with only the first and
    // third present the mask is 1 + 4 = 5.
    ++bit;
  }
  return mask;
}

// Runs a write statement to its end.
Result run(sqlite::Statement& statement) {
  if (auto done = statement.execute(); !done) return std::unexpected(AthenaMetadataError(std::move(done.error())));
  return {};
}

// Prepares, binds and runs one write. The bind callback has to fill every placeholder of sql in
// order; when preparing fails, the error is returned before bind is called.
template <class Bind>
Result run_cached(sqlite::Connection& db, std::string_view sql, Bind bind) {
  auto statement = db.prepare_cached(sql);
  if (!statement) return std::unexpected(AthenaMetadataError(std::move(statement.error())));
  bind(**statement);
  return run(**statement);
}

// Runs the row update, and the row insert when the update matched no row.
template <class BindUpdate, class BindInsert>
Result update_or_insert(sqlite::Connection& db, std::string_view update_sql, BindUpdate bind_update,
                        std::string_view insert_sql, BindInsert bind_insert) {
  // Both callbacks describe the same row, but the two texts order their parameters differently, so
  // each needs its own chain. A failed update returns here and the insert is not tried.
  if (auto updated = run_cached(db, update_sql, bind_update); !updated) return updated;
  // SQLite counts every row the UPDATE matched, also one left unchanged.
  if (db.changes() > 0) return {};
  // Reached for a new key, but also when the stored row is newer than the one offered, since the
  // UPDATE's discovered_at condition then matches nothing. In that second case ON CONFLICT DO
  // NOTHING turns the insert into a no-op where it meets a uniqueness constraint, so success does
  // not prove that the row was written.
  return run_cached(db, insert_sql, bind_insert);
}

// Every row of a SELECT, decoded, before any is converted.
template <class Decode>
auto read_rows(sqlite::Statement& statement, Decode decode)
    -> std::expected<std::vector<decltype(decode(std::declval<sqlite::RowReader&>()))>, AthenaMetadataError> {
  // Gathers rows until the statement has no more. A failed step or a row that does not fit
  // discards what was read so far, so a caller gets the full result or an error, not a part of it.
  std::vector<decltype(decode(std::declval<sqlite::RowReader&>()))> rows;
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(AthenaMetadataError(std::move(more.error())));
    if (!*more) return rows;
    sqlite::RowReader reader(statement);
    auto row = decode(reader);
    // decode returns a plain row with no error of its own, so finish() has to be asked before the
    // row is kept.
    if (auto fits = reader.finish(); !fits) return std::unexpected(AthenaMetadataError(std::move(fits.error())));
    rows.push_back(std::move(row));
  }
}

// ---- Catalogues ------------------------------------------------------------------

// The id is made from the very columns the WHERE matches, so an update never
// changes it and leaves it out: assigning a parent key, even its own value,
// makes SQLite search the child table for the row's children, a scan of every
// stored database or table for each row a re-discovery rewrites.
constexpr std::string_view kCatalogUpdate =
    "UPDATE athena_catalog SET catalog_type = ?, connection_type = ?, status = ?, error = ?, "
    "discovered_at = ?, last_seen_discovery_id = ?, is_stale = ? "
    "WHERE athena_catalog.profile = ? AND athena_catalog.account_id = ? AND athena_catalog.region = ? "
    "AND athena_catalog.name = ? AND athena_catalog.discovered_at <= ?";

// Built once, on first use, and kept for the life of the process, so the string_view handed to
// run_cached stays valid. The optional columns take bits 0 to 3 in the order catalog_type,
// connection_type, status, error; write_catalog passes its pointers in that order.
const std::vector<std::string>& catalog_insert_texts() {
  static const std::vector<std::string> texts = insert_texts<12>("athena_catalog",
                                                                 {{{"id", false},
                                                                   {"profile", false},
                                                                   {"account_id", false},
                                                                   {"region", false},
                                                                   {"name", false},
                                                                   {"catalog_type", true},
                                                                   {"connection_type", true},
                                                                   {"status", true},
                                                                   {"error", true},
                                                                   {"discovered_at", false},
                                                                   {"last_seen_discovery_id", false},
                                                                   {"is_stale", false}}},
                                                                 "ON CONFLICT DO NOTHING");
  return texts;
}

// Flags the catalogues of one profile, account and region that carry another discovery's id. The
// discovered_at limit spares rows stored by a later discovery, so an older one that finishes late
// cannot hide them. Times are bound as text, so they need a format whose string order is also time
// order.
constexpr std::string_view kCatalogMarkStale =
    "UPDATE athena_catalog SET is_stale = ? WHERE athena_catalog.profile = ? AND athena_catalog.account_id = ? "
    "AND athena_catalog.region = ? AND athena_catalog.last_seen_discovery_id != ? "
    "AND athena_catalog.discovered_at <= ?";
// Has no discovery id condition, unlike the catalogue mark: every database of the region up to the
// given time goes stale, and each becomes active again when write_database updates it.
constexpr std::string_view kRegionDatabasesMarkStale =
    "UPDATE athena_database SET is_stale = ? WHERE athena_database.profile = ? "
    "AND athena_database.account_id = ? AND athena_database.region = ? AND athena_database.discovered_at <= ?";
// The same sweep for the region's tables, which write_table brings back one by one.
constexpr std::string_view kRegionTablesMarkStale =
    "UPDATE athena_table SET is_stale = ? WHERE athena_table.profile = ? AND athena_table.account_id = ? "
    "AND athena_table.region = ? AND athena_table.discovered_at <= ?";

// Stores one catalogue unless the stored row is newer. The condition is discovered_at <= ?, so
// repeating a write with the same time still goes through, while an earlier time changes nothing.
Result write_catalog(sqlite::Connection& db, const AthenaCatalogRow& row) {
  const auto mask = presence_mask({&row.catalog_type, &row.connection_type, &row.status, &row.error});
  return update_or_insert(
      db, kCatalogUpdate,
      [&](sqlite::Statement& s) {
        // Follows the placeholders of kCatalogUpdate: 1 to 7 are the SET values, 8 to 11 the key,
        // and 12 the time limit. That is why discovered_at is bound twice, and the flag(false) at
        // 7 is what revives a row that was marked stale.
        Binder(s)
            .nullable(row.catalog_type)
            .nullable(row.connection_type)
            .nullable(row.status)
            .nullable(row.error)
            .text(row.discovered_at)
            .text(row.last_seen_discovery_id)
            .flag(false)
            .text(row.profile)
            .text(row.account_id)
            .text(row.region)
            .text(row.name)
            .text(row.discovered_at);
      },
      catalog_insert_texts()[mask],
      [&](sqlite::Statement& s) {
        // Follows the column list of catalog_insert_texts, from 8 parameters with no optional
        // present up to 12 with all four. A new row takes is_stale from the row itself, where the
        // update writes false.
        Binder(s)
            .text(row.id)
            .text(row.profile)
            .text(row.account_id)
            .text(row.region)
            .text(row.name)
            .skip_absent(row.catalog_type)
            .skip_absent(row.connection_type)
            .skip_absent(row.status)
            .skip_absent(row.error)
            .text(row.discovered_at)
            .text(row.last_seen_discovery_id)
            .flag(row.is_stale);
      });
}

// ---- Databases -------------------------------------------------------------------

// As for catalogues, the id (the tables' parent key) is never reassigned.
constexpr std::string_view kDatabaseUpdate =
    "UPDATE athena_database SET catalog_id = ?, description = ?, parameters_json = ?, discovered_at = ?, "
    "last_seen_discovery_id = ?, is_stale = ? "
    "WHERE athena_database.profile = ? AND athena_database.account_id = ? AND athena_database.region = ? "
    "AND athena_database.catalog_name = ? AND athena_database.name = ? AND athena_database.discovered_at <= ?";

// Two optional columns give four texts: 0 has neither, 1 has description, 2 has parameters_json
// and 3 has both.
const std::vector<std::string>& database_insert_texts() {
  static const std::vector<std::string> texts = insert_texts<12>("athena_database",
                                                                 {{{"id", false},
                                                                   {"catalog_id", false},
                                                                   {"profile", false},
                                                                   {"account_id", false},
                                                                   {"region", false},
                                                                   {"catalog_name", false},
                                                                   {"name", false},
                                                                   {"description", true},
                                                                   {"parameters_json", true},
                                                                   {"discovered_at", false},
                                                                   {"last_seen_discovery_id", false},
                                                                   {"is_stale", false}}},
                                                                 "ON CONFLICT DO NOTHING");
  return texts;
}

// Limited to one catalogue by its name, so databases that the same discovery stored under other
// catalogues of the region are left alone.
constexpr std::string_view kDatabaseMarkStale =
    "UPDATE athena_database SET is_stale = ? WHERE athena_database.profile = ? "
    "AND athena_database.account_id = ? AND athena_database.region = ? AND athena_database.catalog_name = ? "
    "AND athena_database.last_seen_discovery_id != ? AND athena_database.discovered_at <= ?";
// Carries a database discovery down to the tables: all tables of the catalogue up to the given
// time go stale, with no look at their discovery id, until write_table stores them again.
constexpr std::string_view kCatalogTablesMarkStale =
    "UPDATE athena_table SET is_stale = ? WHERE athena_table.profile = ? AND athena_table.account_id = ? "
    "AND athena_table.region = ? AND athena_table.catalog_name = ? AND athena_table.discovered_at <= ?";

// Stores one database, keyed by profile, account, region, catalogue name and database name.
// catalog_id is not part of that key, so the update can point an existing row at another catalogue
// row.
Result write_database(sqlite::Connection& db, const AthenaDatabaseRow& row) {
  const auto mask = presence_mask({&row.description, &row.parameters_json});
  return update_or_insert(
      db, kDatabaseUpdate,
      [&](sqlite::Statement& s) {
        // Parameters 1 to 6 are the SET values, 7 to 11 the key and 12 the time limit. An absent
        // description or parameters_json is bound as NULL and so erases what was stored.
        Binder(s)
            .text(row.catalog_id)
            .nullable(row.description)
            .nullable(row.parameters_json)
            .text(row.discovered_at)
            .text(row.last_seen_discovery_id)
            .flag(false)
            .text(row.profile)
            .text(row.account_id)
            .text(row.region)
            .text(row.catalog_name)
            .text(row.name)
            .text(row.discovered_at);
      },
      database_insert_texts()[mask],
      [&](sqlite::Statement& s) {
        // The absent optionals drop out in the middle of the list. With neither present,
        // discovered_at is parameter 8; with both it is parameter 10.
        Binder(s)
            .text(row.id)
            .text(row.catalog_id)
            .text(row.profile)
            .text(row.account_id)
            .text(row.region)
            .text(row.catalog_name)
            .text(row.name)
            .skip_absent(row.description)
            .skip_absent(row.parameters_json)
            .text(row.discovered_at)
            .text(row.last_seen_discovery_id)
            .flag(row.is_stale);
      });
}

// ---- Tables ----------------------------------------------------------------------

constexpr std::string_view kTableUpdate =
    "UPDATE athena_table SET id = ?, database_id = ?, table_type = ?, columns_json = ?, partition_keys_json = ?, "
    "parameters_json = ?, created_at = ?, updated_at = ?, discovered_at = ?, last_seen_discovery_id = ?, "
    "is_stale = ? "
    "WHERE athena_table.profile = ? AND athena_table.account_id = ? AND athena_table.region = ? "
    "AND athena_table.catalog_name = ? AND athena_table.database_name = ? AND athena_table.name = ? "
    "AND athena_table.discovered_at <= ?";

// Bits 0 to 3 stand for table_type, parameters_json, created_at and updated_at. The required
// columns_json and partition_keys_json lie between the first two but take no bit, so a row with
// only table_type and updated_at uses text 1 + 8 = 9.
const std::vector<std::string>& table_insert_texts() {
  static const std::vector<std::string> texts = insert_texts<17>("athena_table",
                                                                 {{{"id", false},
                                                                   {"database_id", false},
                                                                   {"profile", false},
                                                                   {"account_id", false},
                                                                   {"region", false},
                                                                   {"catalog_name", false},
                                                                   {"database_name", false},
                                                                   {"name", false},
                                                                   {"table_type", true},
                                                                   {"columns_json", false},
                                                                   {"partition_keys_json", false},
                                                                   {"parameters_json", true},
                                                                   {"created_at", true},
                                                                   {"updated_at", true},
                                                                   {"discovered_at", false},
                                                                   {"last_seen_discovery_id", false},
                                                                   {"is_stale", false}}},
                                                                 "ON CONFLICT DO NOTHING");
  return texts;
}

// The narrowest of the marks: it reaches the tables of one database alone, and there only those
// that this discovery did not see and that are not newer than it.
constexpr std::string_view kTableMarkStale =
    "UPDATE athena_table SET is_stale = ? WHERE athena_table.profile = ? AND athena_table.account_id = ? "
    "AND athena_table.region = ? AND athena_table.catalog_name = ? AND athena_table.database_name = ? "
    "AND athena_table.last_seen_discovery_id != ? AND athena_table.discovered_at <= ?";

// Stores one table under the same update-then-insert rule. Unlike the catalogue and database
// updates, this one assigns id as well, so a row found by its names takes over the id of the
// incoming row.
Result write_table(sqlite::Connection& db, const AthenaTableRow& row) {
  const auto mask = presence_mask({&row.table_type, &row.parameters_json, &row.created_at, &row.updated_at});
  return update_or_insert(
      db, kTableUpdate,
      [&](sqlite::Statement& s) {
        // Parameters 1 to 11 are the SET values, 12 to 17 the key and 18 the time limit. A column
        // added to kTableUpdate needs its bind at the same place here, since nothing but the order
        // ties the two together.
        Binder(s)
            .text(row.id)
            .text(row.database_id)
            .nullable(row.table_type)
            .text(row.columns_json)
            .text(row.partition_keys_json)
            .nullable(row.parameters_json)
            .nullable(row.created_at)
            .nullable(row.updated_at)
            .text(row.discovered_at)
            .text(row.last_seen_discovery_id)
            .flag(false)
            .text(row.profile)
            .text(row.account_id)
            .text(row.region)
            .text(row.catalog_name)
            .text(row.database_name)
            .text(row.name)
            .text(row.discovered_at);
      },
      table_insert_texts()[mask],
      [&](sqlite::Statement& s) {
        // Between 13 and 17 parameters, depending on the four optionals. The order is that of the
        // list in table_insert_texts, which differs from the update's: the key columns come right
        // after the two ids.
        Binder(s)
            .text(row.id)
            .text(row.database_id)
            .text(row.profile)
            .text(row.account_id)
            .text(row.region)
            .text(row.catalog_name)
            .text(row.database_name)
            .text(row.name)
            .skip_absent(row.table_type)
            .text(row.columns_json)
            .text(row.partition_keys_json)
            .skip_absent(row.parameters_json)
            .skip_absent(row.created_at)
            .skip_absent(row.updated_at)
            .text(row.discovered_at)
            .text(row.last_seen_discovery_id)
            .flag(row.is_stale);
      });
}

// ---- Workgroups ------------------------------------------------------------------

const std::vector<std::string>& workgroup_upsert_texts() {
  // A single upsert instead of an update followed by an insert. An optional column left out of the
  // insert reads in excluded as its default, NULL unless the schema sets another, so a conflict
  // replaces the stored value with that. The id is not in the DO UPDATE list, so an existing
  // workgroup keeps the id it has. There is no discovered_at condition either: the last write
  // wins.
  static const std::vector<std::string> texts = insert_texts<19>(
      "athena_workgroup",
      {{{"id", false},
        {"profile", false},
        {"account_id", false},
        {"region", false},
        {"name", false},
        {"state", true},
        {"description", true},
        {"selected_engine_version", true},
        {"effective_engine_version", true},
        {"output_location_redacted", true},
        {"has_output_location", false},
        {"enforce_workgroup_configuration", false},
        {"managed_query_results_enabled", false},
        {"encryption_option", true},
        {"is_spark", false},
        {"is_query_ready", false},
        {"discovered_at", false},
        {"last_seen_discovery_id", false},
        {"is_stale", false}}},
      "ON CONFLICT (profile, account_id, region, name) DO UPDATE SET state = excluded.state, "
      "description = excluded.description, selected_engine_version = excluded.selected_engine_version, "
      "effective_engine_version = excluded.effective_engine_version, "
      "output_location_redacted = excluded.output_location_redacted, "
      "has_output_location = excluded.has_output_location, "
      "enforce_workgroup_configuration = excluded.enforce_workgroup_configuration, "
      "managed_query_results_enabled = excluded.managed_query_results_enabled, "
      "encryption_option = excluded.encryption_option, is_spark = excluded.is_spark, "
      "is_query_ready = excluded.is_query_ready, discovered_at = excluded.discovered_at, "
      "last_seen_discovery_id = excluded.last_seen_discovery_id, is_stale = ?");
  return texts;
}

// Has no time limit, in line with the upsert above: each workgroup of the scope whose
// last_seen_discovery_id differs goes stale.
constexpr std::string_view kWorkgroupMarkStale =
    "UPDATE athena_workgroup SET is_stale = ? WHERE athena_workgroup.profile = ? "
    "AND athena_workgroup.account_id = ? AND athena_workgroup.region = ? "
    "AND athena_workgroup.last_seen_discovery_id != ?";

// The six optionals choose one of 64 texts. Their order here is that of the column list, where
// encryption_option stands apart from the other five, after the three required flags.
Result write_workgroup(sqlite::Connection& db, const AthenaWorkgroupRow& row) {
  const auto mask =
      presence_mask({&row.state, &row.description, &row.selected_engine_version, &row.effective_engine_version,
                     &row.output_location_redacted, &row.encryption_option});
  return run_cached(db, workgroup_upsert_texts()[mask], [&](sqlite::Statement& s) {
    // The closing flag(false) fills the placeholder in the DO UPDATE tail, so it has to come after
    // all the column values. With no optional present there are 13 columns and it is parameter 14;
    // with all six present it is parameter 20.
    Binder(s)
        .text(row.id)
        .text(row.profile)
        .text(row.account_id)
        .text(row.region)
        .text(row.name)
        .skip_absent(row.state)
        .skip_absent(row.description)
        .skip_absent(row.selected_engine_version)
        .skip_absent(row.effective_engine_version)
        .skip_absent(row.output_location_redacted)
        .flag(row.has_output_location)
        .flag(row.enforce_workgroup_configuration)
        .flag(row.managed_query_results_enabled)
        .skip_absent(row.encryption_option)
        .flag(row.is_spark)
        .flag(row.is_query_ready)
        .text(row.discovered_at)
        .text(row.last_seen_discovery_id)
        .flag(row.is_stale)
        .flag(false);  // the conflict's is_stale
  });
}

// Stops at the first failure and returns it. It opens no transaction of its own, so a caller has
// to provide one; both callers do. An empty span succeeds without touching the database.
Result write_workgroups(sqlite::Connection& db, std::span<const AthenaWorkgroup> workgroups,
                        std::string_view discovery_id) {
  for (const auto& workgroup : workgroups) {
    if (auto written = write_workgroup(db, workgroup_row(workgroup, discovery_id)); !written) return written;
  }
  return {};
}

// ---- Reads -----------------------------------------------------------------------

constexpr std::string_view kActiveCatalogs =
    "SELECT athena_catalog.id, athena_catalog.profile, athena_catalog.account_id, athena_catalog.region, "
    "athena_catalog.name, athena_catalog.catalog_type, athena_catalog.connection_type, athena_catalog.status, "
    "athena_catalog.error, athena_catalog.discovered_at, athena_catalog.last_seen_discovery_id, "
    "athena_catalog.is_stale FROM athena_catalog WHERE athena_catalog.is_stale = ? "
    "ORDER BY athena_catalog.profile, athena_catalog.region, athena_catalog.name";

// A database counts as active only while its catalogue is active too. The inner join also drops a
// database whose catalog_id matches no catalogue row.
constexpr std::string_view kActiveDatabases =
    "SELECT athena_database.id, athena_database.catalog_id, athena_database.profile, athena_database.account_id, "
    "athena_database.region, athena_database.catalog_name, athena_database.name, athena_database.description, "
    "athena_database.parameters_json, athena_database.discovered_at, athena_database.last_seen_discovery_id, "
    "athena_database.is_stale FROM athena_database "
    "INNER JOIN athena_catalog ON athena_database.catalog_id = athena_catalog.id "
    "WHERE athena_database.is_stale = ? AND athena_catalog.is_stale = ? "
    "ORDER BY athena_database.profile, athena_database.region, athena_database.catalog_name, "
    "athena_database.name";

// Shared start of the two table reads, a macro so that adjacent string literals join into one
// constant. The column order is the contract with decode_table, and the trailing space separates
// the last ON condition from the WHERE that follows.
#define CORVABEL_ATHENA_TABLE_SELECT                                                                             \
  "SELECT athena_table.id, athena_table.database_id, athena_table.profile, athena_table.account_id, "            \
  "athena_table.region, athena_table.catalog_name, athena_table.database_name, athena_table.name, "              \
  "athena_table.table_type, athena_table.columns_json, athena_table.partition_keys_json, "                       \
  "athena_table.parameters_json, athena_table.created_at, athena_table.updated_at, athena_table.discovered_at, " \
  "athena_table.last_seen_discovery_id, athena_table.is_stale FROM athena_table "                                \
  "INNER JOIN (athena_database INNER JOIN athena_catalog ON athena_database.catalog_id = athena_catalog.id) "    \
  "ON athena_table.database_id = athena_database.id "

// Checks the flag at all three levels, so a table whose own flag is clear still stays out while
// its database or catalogue is stale.
constexpr std::string_view kActiveTables = CORVABEL_ATHENA_TABLE_SELECT
    "WHERE athena_table.is_stale = ? AND athena_database.is_stale = ? AND athena_catalog.is_stale = ? "
    "ORDER BY athena_table.profile, athena_table.region, athena_table.catalog_name, athena_table.database_name, "
    "athena_table.name";

// Its placeholders are of mixed types (an id, three flags and a limit), so it cannot go through
// load_active_rows, which binds false to every parameter.
constexpr std::string_view kActiveTableById = CORVABEL_ATHENA_TABLE_SELECT
    "WHERE athena_table.id = ? AND athena_table.is_stale = ? AND athena_database.is_stale = ? "
    "AND athena_catalog.is_stale = ? LIMIT ?";

#undef CORVABEL_ATHENA_TABLE_SELECT

// Workgroups have no parent among the metadata tables, so their own flag is the whole test. The
// column order must match decode_workgroup.
constexpr std::string_view kActiveWorkgroups =
    "SELECT athena_workgroup.id, athena_workgroup.profile, athena_workgroup.account_id, athena_workgroup.region, "
    "athena_workgroup.name, athena_workgroup.state, athena_workgroup.description, "
    "athena_workgroup.selected_engine_version, athena_workgroup.effective_engine_version, "
    "athena_workgroup.output_location_redacted, athena_workgroup.has_output_location, "
    "athena_workgroup.enforce_workgroup_configuration, athena_workgroup.managed_query_results_enabled, "
    "athena_workgroup.encryption_option, athena_workgroup.is_spark, athena_workgroup.is_query_ready, "
    "athena_workgroup.discovered_at, athena_workgroup.last_seen_discovery_id, athena_workgroup.is_stale "
    "FROM athena_workgroup WHERE athena_workgroup.is_stale = ? "
    "ORDER BY athena_workgroup.profile, athena_workgroup.region, athena_workgroup.name";

// The reader takes no column index: each call reads the next column of the SELECT. The assignments
// therefore have to stay in the order of kActiveCatalogs, and swapping two text fields here would
// mix up values without a type error.
AthenaCatalogRow decode_catalog(sqlite::RowReader& r) {
  AthenaCatalogRow row;
  row.id = r.text();
  row.profile = r.text();
  row.account_id = r.text();
  row.region = r.text();
  row.name = r.text();
  row.catalog_type = r.optional_text();
  row.connection_type = r.optional_text();
  row.status = r.optional_text();
  row.error = r.optional_text();
  row.discovered_at = r.text();
  row.last_seen_discovery_id = r.text();
  row.is_stale = r.boolean();
  return row;
}

// Reads in the order of kActiveDatabases, where catalog_id comes second and catalog_name directly
// before name. The row may be used only after finish() has succeeded, which read_rows checks.
AthenaDatabaseRow decode_database(sqlite::RowReader& r) {
  AthenaDatabaseRow row;
  row.id = r.text();
  row.catalog_id = r.text();
  row.profile = r.text();
  row.account_id = r.text();
  row.region = r.text();
  row.catalog_name = r.text();
  row.name = r.text();
  row.description = r.optional_text();
  row.parameters_json = r.optional_text();
  row.discovered_at = r.text();
  row.last_seen_discovery_id = r.text();
  row.is_stale = r.boolean();
  return row;
}

// Serves both the list read and the read by id, as the two SELECTs share their column list. A
// change to that list has to be made here as well.
AthenaTableRow decode_table(sqlite::RowReader& r) {
  AthenaTableRow row;
  row.id = r.text();
  row.database_id = r.text();
  row.profile = r.text();
  row.account_id = r.text();
  row.region = r.text();
  row.catalog_name = r.text();
  row.database_name = r.text();
  row.name = r.text();
  row.table_type = r.optional_text();
  row.columns_json = r.text();
  row.partition_keys_json = r.text();
  row.parameters_json = r.optional_text();
  row.created_at = r.optional_text();
  row.updated_at = r.optional_text();
  row.discovered_at = r.text();
  row.last_seen_discovery_id = r.text();
  row.is_stale = r.boolean();
  return row;
}

// The only decoder with flags in the middle of the row: three before encryption_option and two
// after it, so the kind of each read matters as much as its place.
AthenaWorkgroupRow decode_workgroup(sqlite::RowReader& r) {
  AthenaWorkgroupRow row;
  row.id = r.text();
  row.profile = r.text();
  row.account_id = r.text();
  row.region = r.text();
  row.name = r.text();
  row.state = r.optional_text();
  row.description = r.optional_text();
  row.selected_engine_version = r.optional_text();
  row.effective_engine_version = r.optional_text();
  row.output_location_redacted = r.optional_text();
  row.has_output_location = r.boolean();
  row.enforce_workgroup_configuration = r.boolean();
  row.managed_query_results_enabled = r.boolean();
  row.encryption_option = r.optional_text();
  row.is_spark = r.boolean();
  row.is_query_ready = r.boolean();
  row.discovered_at = r.text();
  row.last_seen_discovery_id = r.text();
  row.is_stale = r.boolean();
  return row;
}

// Runs one SELECT whose parameters are all the active flag (false) and reads
// every row.
template <class Decode>
auto load_active_rows(sqlite::Connection& db, std::string_view sql, Decode decode)
    -> decltype(read_rows(std::declval<sqlite::Statement&>(), decode)) {
  // Takes the row type from decode, so a single template serves all four metadata tables.
  auto statement = db.prepare_cached(sql);
  if (!statement) return std::unexpected(AthenaMetadataError(std::move(statement.error())));
  // Asks the statement how many placeholders it has, which fits the one flag of the catalogue
  // query, the two of the database query and the three of the table query. A SELECT with any other
  // kind of parameter must not be passed in, as it would be given false too.
  for (int i = 1, n = (*statement)->parameter_count(); i <= n; ++i) (*statement)->bind_bool(i, false);
  return read_rows(**statement, decode);
}

// The rows converted in order into a map by id.
template <class Record, class Row, class Convert>
std::expected<StringMap<Record>, AthenaMetadataError> convert_rows(std::vector<Row> rows, Convert convert) {
  // The first record that fails to convert ends the whole call with its error, so one bad row
  // means no map at all. If two rows share an id, the later one replaces the earlier.
  StringMap<Record> out;
  for (auto& row : rows) {
    std::expected<Record, AthenaMetadataError> record = convert(std::move(row));
    if (!record) return std::unexpected(std::move(record.error()));
    // Copied before the record is moved into the map, because a moved-from record no longer has a
    // dependable id to use as the key.
    std::string id = record->id;
    out.insert_or_assign(std::move(id), std::move(*record));
  }
  return out;
}

// Record has to be named by the caller, since it cannot be deduced from the arguments. The SELECT
// has been read to its end before the first conversion starts, so convert does not run in the
// middle of an open read.
template <class Record, class Decode, class Convert>
std::expected<StringMap<Record>, AthenaMetadataError> load_active(sqlite::Connection& db, std::string_view sql,
                                                                  Decode decode, Convert convert) {
  auto rows = load_active_rows(db, sql, decode);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_rows<Record>(std::move(*rows), convert);
}

// The revision lives in a connection's temporary schema: per-row triggers on
// the four metadata tables count every insert, update and delete, so no
// writer (a discovery, a seed, a migration) can change the rows unnoticed,
// and the file's schema stays as it is. Installed on first use, and again
// should a trigger be gone (dropping a table drops its triggers).
constexpr std::string_view kRevision =
    "SELECT revision, (SELECT count(*) FROM temp.sqlite_master WHERE type = 'trigger' AND name GLOB "
    "'athena_*_revision_*') FROM temp.athena_metadata_revision";
// Must equal the number of triggers that revision_schema creates. If a table or event is added
// there and not here, no count is ever complete and revision() ends in an error.
constexpr std::int64_t kRevisionTriggers = 12;  // four tables, three events

// `again`: the count exists but a trigger is missing.
std::string revision_schema(std::uint64_t start, bool again) {
  // The batch can be run again over a partly installed state: the table and triggers are created
  // only if missing, and start is inserted only while the count table is empty. An existing count
  // therefore keeps its value and start is ignored.
  std::string sql =
      "CREATE TEMP TABLE IF NOT EXISTS athena_metadata_revision (revision INTEGER NOT NULL);"
      "INSERT INTO temp.athena_metadata_revision (revision) SELECT " +
      std::to_string(start) + " WHERE NOT EXISTS (SELECT 1 FROM temp.athena_metadata_revision);";
  // These names and the _revision_ part added below have to keep matching the GLOB pattern in
  // kRevision, which counts the installed triggers by name.
  for (std::string_view table : {"athena_catalog", "athena_database", "athena_table", "athena_workgroup"}) {
    for (std::string_view event : {"INSERT", "UPDATE", "DELETE"}) {
      // ON main. ties the trigger to the stored table even if a temporary one has the same name.
      // The body names the count table without a schema because SQLite does not allow qualified
      // names in a trigger's UPDATE. AFTER UPDATE fires for each matched row, so a discovery that
      // rewrites equal values moves the revision as well.
      sql += "CREATE TEMP TRIGGER IF NOT EXISTS " + std::string(table) + "_revision_" + std::string(event) +
             " AFTER " + std::string(event) + " ON main." + std::string(table) +
             " BEGIN UPDATE athena_metadata_revision SET revision = revision + 1; END;";
    }
  }
  // Rows written while a trigger was missing count as a change.
  if (again) sql += "UPDATE temp.athena_metadata_revision SET revision = revision + 1;";
  return sql;
}

// Each connection starts its count in its own band, 2^32 apart (JSON keeps
// integers exact to 2^53), so a revision kept from one connection never
// matches another's.
std::uint64_t next_revision_start() {
  // Shared by all repositories in the process and atomic, so two connections set up at once on
  // different threads get different bands.
  static std::atomic<std::uint64_t> connections{0};
  // fetch_add returns the old value, so the first start is 1 << 32 = 4294967296 and the second
  // 8589934592; no band starts at 0. Below 2^53 there is room for about two million bands, each
  // wide enough for 2^32 row changes.
  return (connections.fetch_add(1) + 1) << 32;
}

// Tells three states apart: neither flag set means the count has to be installed, counted alone
// means that triggers are missing, and both together mean that the revision can be relied on.
struct StoredRevision {
  bool counted = false;   // the count exists
  bool complete = false;  // and every trigger with it
  // Has a meaning only when counted is set; otherwise it is just the default.
  std::uint64_t revision = 0;
};

// Reads the count and the number of triggers in one query, so both describe the same moment.
std::expected<StoredRevision, AthenaMetadataError> read_revision(sqlite::Connection& db) {
  auto statement = db.prepare_cached(kRevision);
  // Preparing fails as long as the temporary table does not exist, so the failure is taken as a
  // state and not passed on. revision() then runs the install, which reports its own errors.
  if (!statement) return StoredRevision{};  // not installed yet
  auto more = (*statement)->step();
  if (!more) return std::unexpected(AthenaMetadataError(std::move(more.error())));
  // The table exists but holds no count. This is treated like a fresh connection, and the install
  // then inserts a new start.
  if (!*more) return StoredRevision{};
  // Column 0 is the revision and column 1 the trigger count. If one metadata table was dropped,
  // its three triggers went with it: the count is 9, so complete is false while counted stays
  // true.
  return StoredRevision{true, (*statement)->column_int64(1) == kRevisionTriggers,
                        static_cast<std::uint64_t>((*statement)->column_int64(0))};
}

}  // namespace athena_store_detail

namespace detail = athena_store_detail;

// Returns a number that moves with each metadata row written through this connection, so a caller
// can keep it and compare it later to see whether what it loaded is out of date. Normally this is
// one query; the install runs on first use or after a trigger was lost.
std::expected<std::uint64_t, AthenaMetadataError> AthenaMetadataRepository::revision() {
  auto current = detail::read_revision(*db_);
  if (!current) return std::unexpected(std::move(current.error()));
  if (current->complete) return current->revision;
  // A new band is drawn only when there is no count yet. For a repair the 0 is a filler that the
  // batch does not insert, and the second argument adds one to the stored count, so 4294967300
  // becomes 4294967301 and an older kept revision no longer matches.
  const std::string schema = detail::revision_schema(current->counted ? 0 : detail::next_revision_start(),
                                                     current->counted);
  if (auto installed = db_->execute_batch(schema); !installed) {
    return std::unexpected(AthenaMetadataError(std::move(installed.error())));
  }
  // Read back rather than assumed, because after a repair the value depends on what was stored.
  auto installed = detail::read_revision(*db_);
  if (!installed) return std::unexpected(std::move(installed.error()));
  // The batch succeeded, yet the number of triggers is not the expected one. Returning the count
  // here would promise that changes are noticed when some might not be.
  if (!installed->complete) return std::unexpected(AthenaMetadataError(sqlite::Error::not_found()));
  return installed->revision;
}

// Stores the full list of catalogues found in one region. What is absent from the list goes stale,
// so an empty span marks all older catalogues of the scope. It must run before the database and
// table scopes of the same discovery, since its sweep below would put their rows out of sight
// again.
std::expected<void, AthenaMetadataError> AthenaMetadataRepository::upsert_catalog_scope_at(
    const AthenaCatalogScope& scope, std::span<const AthenaCatalog> catalogs, std::string_view discovery_id,
    std::string_view discovered_at) {
  sqlite::Connection& db = *db_;
  return sqlite::with_transaction(db, [&]() -> detail::Result {
    for (const auto& catalog : catalogs) {
      if (auto written = detail::write_catalog(db, catalog_row(catalog, discovery_id)); !written) return written;
    }
    // Rows carrying this discovery's id are passed over by the != condition. The flag is set and
    // nothing is deleted, so a catalogue that turns up again is revived by the update.
    if (auto marked = detail::run_cached(db, detail::kCatalogMarkStale,
                                         [&](sqlite::Statement& s) {
                                           detail::Binder(s)
                                               .flag(true)
                                               .text(scope.profile)
                                               .text(scope.account_id)
                                               .text(scope.region)
                                               .text(discovery_id)
                                               .text(discovered_at);
                                         });
        !marked)
      return marked;
    // Sweeps the level below and the one below that. For a discovery at time T2, a table stored at
    // T1 goes stale here and comes back when the table scope writes it; one stored at a later T3
    // is not touched.
    for (std::string_view sql : {detail::kRegionDatabasesMarkStale, detail::kRegionTablesMarkStale}) {
      if (auto marked = detail::run_cached(db, sql,
                                           [&](sqlite::Statement& s) {
                                             detail::Binder(s)
                                                 .flag(true)
                                                 .text(scope.profile)
                                                 .text(scope.account_id)
                                                 .text(scope.region)
                                                 .text(discovered_at);
                                           });
          !marked)
        return marked;
    }
    return {};
  });
}

// Stores the full list of databases of one catalogue. It runs after the catalogue scope, which
// marks the region's databases stale, and before the table scopes, as it marks the catalogue's
// tables stale in turn.
std::expected<void, AthenaMetadataError> AthenaMetadataRepository::upsert_database_scope_at(
    const AthenaDatabaseScope& scope, std::span<const AthenaDatabase> databases, std::string_view discovery_id,
    std::string_view discovered_at) {
  std::vector<AthenaDatabaseRow> rows;
  rows.reserve(databases.size());
  // All rows are converted before the transaction opens, so a database that cannot be turned into
  // a row ends the call with nothing written.
  for (const auto& database : databases) {
    auto row = database_row(database, discovery_id);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  sqlite::Connection& db = *db_;
  return sqlite::with_transaction(db, [&]() -> detail::Result {
    for (const auto& row : rows) {
      if (auto written = detail::write_database(db, row); !written) return written;
    }
    // Limited to the scope's catalogue, so each catalogue of a region needs its own call, and a
    // call that is left out leaves those databases stale from the earlier sweep.
    if (auto marked = detail::run_cached(db, detail::kDatabaseMarkStale,
                                         [&](sqlite::Statement& s) {
                                           detail::Binder(s)
                                               .flag(true)
                                               .text(scope.profile)
                                               .text(scope.account_id)
                                               .text(scope.region)
                                               .text(scope.catalog_name)
                                               .text(discovery_id)
                                               .text(discovered_at);
                                         });
        !marked)
      return marked;
    // Covers the tables of every database in the catalogue, including databases just written:
    // being seen again does not vouch for their tables.
    return detail::run_cached(db, detail::kCatalogTablesMarkStale, [&](sqlite::Statement& s) {
      detail::Binder(s)
          .flag(true)
          .text(scope.profile)
          .text(scope.account_id)
          .text(scope.region)
          .text(scope.catalog_name)
          .text(discovered_at);
    });
  });
}

// Stores the full list of tables of one database and is the last step of a discovery. Tables have
// no children among the metadata tables, so no further sweep follows.
std::expected<void, AthenaMetadataError> AthenaMetadataRepository::upsert_table_scope_at(
    const AthenaTableScope& scope, std::span<const AthenaTable> tables, std::string_view discovery_id,
    std::string_view discovered_at) {
  // As with databases, the conversion comes first, so its failure cannot interrupt a transaction
  // that has already written rows.
  std::vector<AthenaTableRow> rows;
  rows.reserve(tables.size());
  for (const auto& table : tables) {
    auto row = table_row(table, discovery_id);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  sqlite::Connection& db = *db_;
  return sqlite::with_transaction(db, [&]() -> detail::Result {
    for (const auto& row : rows) {
      if (auto written = detail::write_table(db, row); !written) return written;
    }
    // The result of the mark is the result of the transaction body, so a failure here reaches
    // with_transaction just like a failed row write.
    return detail::run_cached(db, detail::kTableMarkStale, [&](sqlite::Statement& s) {
      detail::Binder(s)
          .flag(true)
          .text(scope.profile)
          .text(scope.account_id)
          .text(scope.region)
          .text(scope.catalog_name)
          .text(scope.database_name)
          .text(discovery_id)
          .text(discovered_at);
    });
  });
}

// Adds or refreshes the given workgroups and marks nothing stale, so it suits a partial list. For
// the complete list of a region use upsert_workgroup_scope.
std::expected<void, AthenaMetadataError> AthenaMetadataRepository::upsert_workgroups(
    std::span<const AthenaWorkgroup> workgroups, std::string_view discovery_id) {
  sqlite::Connection& db = *db_;
  return sqlite::with_transaction(db, [&]() { return detail::write_workgroups(db, workgroups, discovery_id); });
}

// Takes the catalogue scope type because workgroups are bounded by the same profile, account and
// region. The span has to be the full list of that scope, since a workgroup missing from it goes
// stale. The call neither affects nor depends on the catalogue, database and table scopes.
std::expected<void, AthenaMetadataError> AthenaMetadataRepository::upsert_workgroup_scope(
    const AthenaCatalogScope& scope, std::span<const AthenaWorkgroup> workgroups, std::string_view discovery_id) {
  sqlite::Connection& db = *db_;
  return sqlite::with_transaction(db, [&]() -> detail::Result {
    if (auto written = detail::write_workgroups(db, workgroups, discovery_id); !written) return written;
    return detail::run_cached(db, detail::kWorkgroupMarkStale, [&](sqlite::Statement& s) {
      detail::Binder(s).flag(true).text(scope.profile).text(scope.account_id).text(scope.region).text(discovery_id);
    });
  });
}

// Maps each active catalogue by its id. The lambda states the std::expected result type that
// convert_rows tests for every record.
std::expected<StringMap<AthenaCatalog>, AthenaMetadataError> AthenaMetadataRepository::load_active_catalogs() {
  return detail::load_active<AthenaCatalog>(
      *db_, detail::kActiveCatalogs, detail::decode_catalog,
      [](AthenaCatalogRow row) -> std::expected<AthenaCatalog, AthenaMetadataError> {
        return catalog_from_row(std::move(row));
      });
}

// Leaves out the databases of a stale catalogue, so between a catalogue scope and the database
// scopes that follow it the result can be short or empty.
std::expected<StringMap<AthenaDatabase>, AthenaMetadataError> AthenaMetadataRepository::load_active_databases() {
  return detail::load_active<AthenaDatabase>(*db_, detail::kActiveDatabases, detail::decode_database,
                                             database_from_row);
}

std::expected<StringMap<AthenaTable>, AthenaMetadataError> AthenaMetadataRepository::load_active_tables() {
  return detail::load_active<AthenaTable>(*db_, detail::kActiveTables, detail::decode_table, table_from_row);
}

// The first half of load_active_tables: it needs the connection but converts nothing, and it keeps
// the order of the query. Pass the result to active_tables_from_rows for the same map.
std::expected<std::vector<AthenaTableRow>, AthenaMetadataError> AthenaMetadataRepository::load_active_table_rows() {
  return detail::load_active_rows(*db_, detail::kActiveTables, detail::decode_table);
}

// The second half. It uses no connection, so the conversion can be done after the database work is
// over. The rows are consumed, and one that fails to convert fails the call.
std::expected<StringMap<AthenaTable>, AthenaMetadataError> active_tables_from_rows(std::vector<AthenaTableRow> rows) {
  return detail::convert_rows<AthenaTable>(std::move(rows), table_from_row);
}

std::expected<StringMap<AthenaWorkgroup>, AthenaMetadataError> AthenaMetadataRepository::load_active_workgroups() {
  return detail::load_active<AthenaWorkgroup>(
      *db_, detail::kActiveWorkgroups, detail::decode_workgroup,
      [](AthenaWorkgroupRow row) -> std::expected<AthenaWorkgroup, AthenaMetadataError> {
        return workgroup_from_row(std::move(row));
      });
}

// Applies the same three-level activity test as the list read, so an id can be found here exactly
// when its table would be in that list. The parameters are the id at 1, the flags at 2 to 4 and a
// limit of one row at 5.
std::expected<std::optional<AthenaTable>, AthenaMetadataError> AthenaMetadataRepository::get_active_table_by_id(
    std::string_view id) {
  auto statement = db_->prepare_cached(detail::kActiveTableById);
  if (!statement) return std::unexpected(AthenaMetadataError(std::move(statement.error())));
  (*statement)->bind_text(1, id).bind_bool(2, false).bind_bool(3, false).bind_bool(4, false).bind_int64(5, 1);
  auto more = (*statement)->step();
  if (!more) return std::unexpected(AthenaMetadataError(std::move(more.error())));
  // An unknown id, a stale table and a stale parent all end here as an empty optional, which is a
  // success and not an error; the caller cannot tell them apart.
  if (!*more) return std::optional<AthenaTable>();
  sqlite::RowReader reader(**statement);
  AthenaTableRow row = detail::decode_table(reader);
  // Has to come before the conversion: decode_table reports nothing itself, and a row that did not
  // fit must not become a table.
  if (auto fits = reader.finish(); !fits) return std::unexpected(AthenaMetadataError(std::move(fits.error())));
  auto table = table_from_row(std::move(row));
  if (!table) return std::unexpected(std::move(table.error()));
  return std::optional<AthenaTable>(std::move(*table));
}

}  // namespace corvabel::athena
