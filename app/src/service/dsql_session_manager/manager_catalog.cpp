// The catalogue side of the manager: catalogue loads, table descriptions and
// job checks over a saved connection's metadata pool, and their
// publication. Queries run with no lock held; a publication takes the state
// lock once, checks that the connection's pool is still the one the load
// ran on, and updates the maps and the store while holding it, so a
// settings change is ordered wholly before or after it.

#include <corvabel/dsql/catalog/sql.hpp>
#include <platform/base/log.hpp>
#include <platform/base/utf.hpp>

#include "corvabel_lib/service/dsql_session_manager/catalog.hpp"
#include "corvabel_lib/service/dsql_session_manager/errors.hpp"
#include "corvabel_lib/service/dsql_session_manager/manager.hpp"

namespace corvabel_lib::service::dsql_session_manager {
namespace catalog_side {

namespace engine = corvabel::dsql::catalog;
namespace proto = corvabel::protocol::dsql;
// The log target for this file's warnings about the store. The debug lines about optional
// catalogue reads use the catalogue's own target instead.
constexpr std::string_view kManagerTarget = "corvabel_lib::service::dsql_session_manager";

// The names are the user's own and may be of any length: quoted back cut.
std::string table_not_found(std::string_view schema, std::string_view table) {
  // With schema `public` and table `orders` this reads "The table public.orders was not found."
  // describe_fresh gives it both when the relation query returns no row and when the parser finds
  // no table in the rows.
  return "The table " + platform::base::echo_text(schema) + "." + platform::base::echo_text(table) + " was not found.";
}

// An empty list gives an empty map, which load_catalog still publishes. That differs from an
// absent list, where the map already in memory stays.
corvabel::dsql::decode::DomainMap domain_map_of(const std::vector<corvabel::dsql::decode::DomainInfo>& domains) {
  corvabel::dsql::decode::DomainMap map;
  for (const auto& domain : domains) map.insert(domain);
  return map;
}

// A read that failed after its connection's settings changed answers the
// settings-changed text: its own failure (often the closed pool) says
// nothing about the connection as it is now.
std::string failure_text(Inner& inner, const std::string& connection_id, const std::shared_ptr<MetadataPool>& pool,
                         std::string text) {
  // The pools are compared by identity, so a removed entry and a replaced pool both count as a
  // change. The caller's shared_ptr keeps the old pool alive meanwhile, so a new pool cannot turn
  // up at the same address and compare equal.
  auto guard = lock(inner.state_mutex);
  auto found = inner.state.pools.find(connection_id);
  if (found == inner.state.pools.end() || found->second.pool != pool) return std::string(kSettingsChanged);
  return text;
}

}  // namespace catalog_side

// The check and the step share one hold of the state lock, so no settings change can slip in
// between them. The step therefore has to stay clear of helpers that take the same lock, such as
// restore_domains. When the pool is no longer current the step does not run at all, and the caller
// gets the settings-changed text.
std::expected<void, std::string> DsqlSessionManager::publish_if_current(const std::string& connection_id,
                                                                        const std::shared_ptr<MetadataPool>& pool,
                                                                        const std::function<void(State&)>& step) const {
  auto guard = lock(inner_->state_mutex);
  auto found = inner_->state.pools.find(connection_id);
  if (found == inner_->state.pools.end() || found->second.pool != pool) {
    return std::unexpected(std::string(kSettingsChanged));
  }
  step(inner_->state);
  return {};
}

// Without refresh a stored catalogue answers at once, whatever its age. Otherwise a fresh load is
// run and published, and if either part fails the stored copy is served marked stale, except when
// the settings changed.
platform::async::Task<std::expected<corvabel::protocol::dsql::DsqlCatalog, std::string>>
DsqlSessionManager::load_catalog(std::string connection_id, bool refresh) const {
  // The coroutine frame holds its own copy of the manager, because the object it was called on may
  // be gone when a suspended load resumes. The inner reference is taken through that copy.
  const DsqlSessionManager self = *this;
  Inner& inner = *self.inner_;
  if (!refresh) {
    auto stored = inner.environment->cached_catalog(connection_id);
    // A store that cannot be read ends the call here, before any load is tried. With refresh set
    // the store is read only after a failed load, and its error then gives way to the load's own.
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (*stored) {
      // A catalogue answered from the store runs no domain query, so the stored domains are
      // brought into memory here. Table pages look their domains up in that map.
      self.restore_domains(connection_id);
      co_return std::move(**stored);
    }
  }
  auto loading = self.load_catalog_fresh(connection_id);
  auto fresh = co_await std::move(loading);
  std::string failure;
  if (fresh) {
    auto published = self.publish_if_current(connection_id, fresh->pool, [&](State& state) {
      // Domains that could not be read leave the earlier map in place, while a list that was read
      // replaces it even when empty.
      if (fresh->domains) state.domains.insert_or_assign(connection_id, catalog_side::domain_map_of(*fresh->domains));
      // A failed store write is only logged: the loaded catalogue is still good for the caller,
      // and the domain map is already updated.
      if (auto kept = inner.environment->store_catalog(fresh->catalog, fresh->domains); !kept) {
        platform::base::log::warn(catalog_side::kManagerTarget, "Caching the DSQL catalog failed: {}", kept.error());
      }
    });
    if (published) co_return std::move(fresh->catalog);
    failure = std::move(published.error());
  } else {
    failure = std::move(fresh.error());
  }
  // A load refused for changed settings is answered as it is: the stored
  // copy belongs to the settings before the change.
  if (failure == kSettingsChanged) co_return std::unexpected(std::move(failure));
  auto stored = inner.environment->cached_catalog(connection_id);
  // With nothing stored, or a store that fails too, the caller hears why the load failed and not
  // what went wrong with the fallback.
  if (!stored || !*stored) co_return std::unexpected(std::move(failure));
  platform::base::log::warn(catalog_side::kManagerTarget, "Loading the DSQL catalog failed; serving the cache: {}",
                            failure);
  self.restore_domains(connection_id);
  (*stored)->is_stale = true;
  co_return std::move(**stored);
}

// Reads from the connection's pool and changes neither the maps nor the store. The pool goes back
// with the result so that load_catalog can check it is still the current one before publishing.
platform::async::Task<std::expected<FreshCatalog, std::string>> DsqlSessionManager::load_catalog_fresh(
    std::string connection_id) const {
  const DsqlSessionManager self = *this;
  Inner& inner = *self.inner_;
  auto found = self.pool(connection_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto [pool, connection] = std::move(*found);
  const std::optional<std::string> role = connection.role;
  auto getting = pool->get();
  auto got = co_await std::move(getting);
  if (!got)
    co_return std::unexpected(
        catalog_side::failure_text(inner, connection_id, pool, errors::command_error(got.error(), role)));
  // Held in an optional so the connection can be let go before the function ends. On an early
  // return it goes with the other locals.
  std::optional<corvabel::dsql::session::PooledConnection> lent;
  lent.emplace(std::move(*got));

  auto loading = catalog::load_catalog(**lent);
  auto load = co_await std::move(loading);
  if (!load)
    co_return std::unexpected(
        catalog_side::failure_text(inner, connection_id, pool, errors::command_error(load.error(), role)));

  // Stays empty when the domain query or its parsing fails. Domains are an extra to the catalogue,
  // so neither failure ends the load, and both are logged at debug level only.
  std::optional<std::vector<corvabel::dsql::decode::DomainInfo>> domains;
  auto reading = catalog::query_rows(**lent, catalog_side::engine::sql::domains, {});
  auto domain_rows = co_await std::move(reading);
  if (!domain_rows) {
    platform::base::log::debug(catalog::kCatalogLogTarget, "DSQL domains are unavailable: {}",
                               domain_rows.error().display());
  } else if (auto parsed = catalog_side::engine::parse_domains(*domain_rows); !parsed) {
    platform::base::log::debug(catalog::kCatalogLogTarget, "DSQL domains are unavailable: {}",
                               parsed.error().display());
  } else {
    domains = std::move(*parsed);
  }
  // The rows are all in memory by now, so the connection is not held through the conversion.
  lent.reset();

  FreshCatalog out;
  out.catalog = catalog::to_protocol_catalog(connection_id, load->schemas, load->tables, inner.now());
  out.domains = std::move(domains);
  out.pool = std::move(pool);
  co_return out;
}

// Runs five required queries and one optional one on a single connection, parses the rows
// together, and publishes the result before returning it. Unlike load_catalog it has no fallback:
// a failed read or a refused publication is the answer.
platform::async::Task<std::expected<FreshDescription, std::string>> DsqlSessionManager::describe_fresh(
    std::string connection_id, std::string schema, std::string table, bool include_jobs) const {
  namespace sql = catalog_side::engine::sql;
  const DsqlSessionManager self = *this;
  Inner& inner = *self.inner_;
  auto found = self.pool(connection_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto [pool, connection] = std::move(*found);
  const std::optional<std::string> role = connection.role;
  auto getting = pool->get();
  auto got = co_await std::move(getting);
  if (!got)
    co_return std::unexpected(
        catalog_side::failure_text(inner, connection_id, pool, errors::command_error(got.error(), role)));
  std::optional<corvabel::dsql::session::PooledConnection> lent;
  lent.emplace(std::move(*got));

  // Schema and table travel as given: names are never folded or trimmed.
  catalog_side::engine::DescribeRows rows;
  // The two arrays are paired by position: statement 3, the constraint columns, fills the fourth
  // target. A new query needs an entry at the same place in both, and the relation query has to
  // stay first because the check for a missing table looks at index 0.
  const std::string_view statements[] = {sql::relation, sql::columns, sql::constraints, sql::constraint_columns,
                                         sql::indexes};
  catalog_side::engine::CatalogRows* targets[] = {&rows.relation, &rows.columns, &rows.constraints,
                                                  &rows.constraint_columns, &rows.indexes};
  for (std::size_t i = 0; i < std::size(statements); ++i) {
    auto reading = catalog::query_rows(**lent, statements[i], {schema, table});
    auto read = co_await std::move(reading);
    if (!read)
      co_return std::unexpected(
          catalog_side::failure_text(inner, connection_id, pool, errors::command_error(read.error(), role)));
    // Only the relation query must return a row. No rows from the others is an ordinary answer,
    // such as for a table without indexes. Stopping here also spares a missing table the four
    // queries that follow.
    if (i == 0 && read->empty()) co_return std::unexpected(catalog_side::table_not_found(schema, table));
    *targets[i] = std::move(*read);
  }
  // Identity options are optional: if this query fails, their rows stay empty and the table is
  // described without them.
  auto reading_identity = catalog::query_rows(**lent, sql::identity_sequences, {schema, table});
  auto identity = co_await std::move(reading_identity);
  if (identity) {
    rows.identity_sequences = std::move(*identity);
  } else {
    platform::base::log::debug(catalog::kCatalogLogTarget, "DSQL identity sequence options are unavailable: {}",
                               identity.error().display());
  }
  auto parsed = catalog_side::engine::parse_table_description(rows);
  if (!parsed)
    co_return std::unexpected(
        catalog_side::failure_text(inner, connection_id, pool, errors::command_error(parsed.error(), role)));
  // The parser answers in two layers: the outer one is a failure to read the rows, handled above,
  // and the inner one is empty when the rows describe no table.
  if (!*parsed) co_return std::unexpected(catalog_side::table_not_found(schema, table));

  // Stays empty unless jobs were asked for. The listing yields a plain list, so there is no error
  // to handle here.
  std::vector<catalog_side::engine::JobStatus> jobs;
  if (include_jobs) {
    auto listing = catalog::active_jobs(**lent);
    jobs = co_await std::move(listing);
  }
  lent.reset();

  FreshDescription out{std::move(**parsed), {}, std::move(connection)};
  // Built from out.table, so it has to come after the parsed table has been moved into out.
  out.description = catalog::to_protocol_description(out.table, jobs);
  // Put together before publishing, so the copy and the time stamp are made outside the state
  // lock.
  catalog_side::proto::DsqlStoredTableDescription stored{out.description, inner.now()};
  auto published = self.publish_if_current(connection_id, pool, [&](State& state) {
    // Memory keeps the parsed table, which the table editor works from, while the store gets the
    // protocol form. The key includes the schema, so tables of the same name in two schemas have
    // separate entries.
    state.descriptions.insert_or_assign(State::DescriptionKey{connection_id, schema, table}, out.table);
    if (auto kept = inner.environment->store_description(connection_id, stored); !kept) {
      platform::base::log::warn(catalog_side::kManagerTarget, "Storing the DSQL table description failed: {}",
                                kept.error());
    }
  });
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return out;
}

// Gives the parsed table together with its connection. With fresh unset, a description in memory
// is used however old it is, and only a missing one is queried.
platform::async::Task<std::expected<std::pair<corvabel::dsql::catalog::TableDescription, DsqlConnection>, std::string>>
DsqlSessionManager::description(std::string connection_id, std::string schema, std::string table, bool fresh) const {
  const DsqlSessionManager self = *this;
  Inner& inner = *self.inner_;
  if (!fresh) {
    std::optional<corvabel::dsql::catalog::TableDescription> kept;
    {
      auto guard = lock(inner.state_mutex);
      auto found = inner.state.descriptions.find(State::DescriptionKey{connection_id, schema, table});
      if (found != inner.state.descriptions.end()) kept = found->second;
    }
    if (kept) {
      // The map keeps only the table, so the connection is read from the environment as it is
      // saved now. If it has been deleted since, the kept description is not handed out.
      auto connection = inner.environment->connection(connection_id);
      if (!connection) co_return std::unexpected(std::move(connection.error()));
      if (!*connection) co_return std::unexpected(std::string(kConnectionNotFound));
      co_return std::pair{std::move(*kept), std::move(**connection)};
    }
  }
  // Jobs are left out because only the parsed table and the connection are passed on.
  auto describing = self.describe_fresh(std::move(connection_id), std::move(schema), std::move(table), false);
  auto described = co_await std::move(describing);
  if (!described) co_return std::unexpected(std::move(described.error()));
  co_return std::pair{std::move(described->table), std::move(described->connection)};
}

// Works in three steps: look under the lock, read the store without it, then insert under the lock
// again. Nothing is returned, since a catalogue can be served without its domains.
void DsqlSessionManager::restore_domains(const std::string& connection_id) const {
  Inner& inner = *inner_;
  {
    auto guard = lock(inner.state_mutex);
    if (inner.state.domains.contains(connection_id)) return;
  }
  auto stored = inner.environment->cached_domains(connection_id);
  if (!stored) {
    platform::base::log::warn(catalog_side::kManagerTarget, "Reading the stored DSQL domains failed: {}",
                              stored.error());
    return;
  }
  // With nothing stored no empty map is entered, so a later call looks in the store again.
  if (!*stored) return;
  auto guard = lock(inner.state_mutex);
  // A map published meanwhile is newer than the stored list.
  inner.state.domains.try_emplace(connection_id, catalog_side::domain_map_of(**stored));
}

LogTarget DsqlSessionManager::table_log_target(const DsqlConnection& connection, std::string schema,
                                               std::string table) {
  return LogTarget{connection.id, cluster_name(connection.cluster_arn), std::move(schema), std::move(table)};
}

// Checks one job, starting from the memo kept by the previous check, and keeps the new memo for
// the next one.
platform::async::Task<std::expected<corvabel::protocol::dsql::DsqlJobStatus, std::string>>
DsqlSessionManager::job_status(std::string connection_id, std::string job_id) const {
  const DsqlSessionManager self = *this;
  Inner& inner = *self.inner_;
  auto found = self.pool(connection_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto [pool, connection] = std::move(*found);
  const std::optional<std::string> role = connection.role;
  // On the first check of a job no memo is found and this default one is passed on.
  catalog::JobMemo memo;
  {
    auto guard = lock(inner.state_mutex);
    if (auto kept = inner.state.job_memos.find({connection_id, job_id}); kept != inner.state.job_memos.end()) {
      memo = kept->second;
    }
  }
  auto getting = pool->get();
  auto got = co_await std::move(getting);
  if (!got)
    co_return std::unexpected(
        catalog_side::failure_text(inner, connection_id, pool, errors::command_error(got.error(), role)));
  std::optional<corvabel::dsql::session::PooledConnection> lent;
  lent.emplace(std::move(*got));
  // Taken before the check is sent, so the time shown is never later than the state it goes with.
  const std::string updated_at = inner.now();
  auto checking = catalog::job_status(**lent, job_id, std::move(memo));
  auto check = co_await std::move(checking);
  if (!check)
    co_return std::unexpected(
        catalog_side::failure_text(inner, connection_id, pool, errors::command_error(check.error(), role)));
  lent.reset();

  catalog_side::proto::DsqlJobStatus status{job_id,         check->state,       check->memo.object_name,
                                            check->details, check->index_valid, updated_at};
  // If the settings changed during the check, the memo is not kept and the status is dropped as
  // well, since both came from the earlier pool.
  auto published = self.publish_if_current(connection_id, pool, [&](State& state) {
    state.job_memos.insert_or_assign(std::pair{connection_id, job_id}, check->memo);
  });
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return status;
}

}  // namespace corvabel_lib::service::dsql_session_manager
