#pragma once

// The application-side owner of the DSQL SQL editor: one engine tab session
// per editor tab, the runs of its scripts, the stored SQL results, one
// metadata connection pool per saved connection and the catalogue caches.
// It forwards every status change of a tab session to the front end, reacts
// when a saved connection or a cluster's network settings change, when a
// connection is deleted and when AWS credentials change, and closes
// everything at exit. What it needs from the desktop (saved connections,
// connectors, events, the store) comes through DsqlEnvironment, so it runs
// as well over fakes, a manual clock and a scratch result store.
//
// Locks. `Inner::state` guards every registry; it is held for map work only,
// never across a wait. Order: `state`, then a tab session's own lock
// (status_of reads the session's status under `state`). A run record's
// status lock is never taken together with `state`. Only `pool` calls the
// environment (connector, never calling back) under `state`; every other
// environment call, emit and close runs with no lock held.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <platform/async/clock.hpp>

#include <corvabel/dsql/api.hpp>
#include <corvabel/dsql/catalog/catalog.hpp>
#include <corvabel/dsql/decode/domain_map.hpp>
#include <corvabel/dsql/notices.hpp>
#include <corvabel/dsql/session/clock.hpp>
#include <corvabel/dsql/session/pool.hpp>
#include <corvabel/dsql/session/run.hpp>
#include <corvabel/dsql/session/tab.hpp>
#include <corvabel/protocol/dsql/catalog.hpp>
#include <corvabel/protocol/dsql/connection.hpp>
#include <corvabel/protocol/dsql/job.hpp>
#include <corvabel/protocol/dsql/result.hpp>
#include <corvabel/protocol/dsql/run.hpp>
#include <corvabel/protocol/dsql/session.hpp>
#include <corvabel/protocol/dsql/table_description.hpp>
#include <corvabel/protocol/dsql/table_edit.hpp>
#include <corvabel/protocol/logs.hpp>
#include <corvabel/sql_results/export/export.hpp>
#include <corvabel/sql_results/sort/sort_key.hpp>
#include <corvabel/sql_results/store/result_store.hpp>
#include <platform/async/join_handle.hpp>
#include <platform/async/task.hpp>
#include <platform/async/watch.hpp>

#include "corvabel_lib/credentials/credentials_change_hub.hpp"
#include "corvabel_lib/service/dsql_session_manager/catalog.hpp"

namespace corvabel_lib::service::dsql_session_manager {

using corvabel::dsql::session::Clock;
using corvabel::dsql::session::MetadataPool;
using corvabel::dsql::session::tab::TabSession;
using corvabel::protocol::dsql::DsqlConnection;
using corvabel::protocol::dsql::DsqlRunRequest;
using corvabel::protocol::dsql::DsqlRunStatus;
using corvabel::protocol::dsql::DsqlSessionStatus;
using TabSessionSettings = corvabel::dsql::session::tab::TabTimings;
using MetadataPoolSettings = corvabel::dsql::session::PoolConfig;

// "The connection was not found. It may have been deleted."
inline constexpr std::string_view kConnectionNotFound = "The connection was not found. It may have been deleted.";
// A load whose connection's settings changed while it ran is never kept.
inline constexpr std::string_view kSettingsChanged =
    "The connection's settings changed while this was loading. Load it again.";
inline constexpr std::string_view kRunInProgress =
    "A run is already in progress in this tab. Cancel it or wait for it to finish.";

// Fixed when the manager is made.
struct SessionManagerSettings {
  std::uint64_t runs_per_tab = 2;  // runs kept per tab, the running one included; 0 counts as 1
  TabSessionSettings tab;          // handed to every new tab session
  MetadataPoolSettings metadata_pool;
  std::chrono::nanoseconds maintenance_interval = std::chrono::seconds(60);
  std::chrono::nanoseconds run_update_interval = std::chrono::milliseconds(250);
  std::chrono::nanoseconds cancel_wait = std::chrono::seconds(5);

  // The values the desktop works with.
  [[nodiscard]] static SessionManagerSettings desktop();
};

namespace logs {
// What an SQL log entry is about.
struct LogTarget {
  std::string connection_id;
  std::string cluster_name;
  std::optional<std::string> schema_name;
  std::optional<std::string> table_name;
  friend bool operator==(const LogTarget&, const LogTarget&) = default;
};
}  // namespace logs
using logs::LogTarget;

namespace observer {
class Pacer;
}

// One script run, shared by the registry, the run task and the commands.
struct RunRecord {
  std::string run_id;
  std::string tab_id;
  std::string connection_id;
  LogTarget log_target;
  std::string role;                          // the connection's database role, for error guidance
  std::vector<std::string> statement_texts;  // as sent
  std::chrono::nanoseconds started{0};       // the clock's monotonic reading
  corvabel::dsql::session::tab::RunControl control;
  // true once the run has finished.
  platform::async::WatchSender<bool> done = platform::async::watch(false).first;
  // The status as the front end sees it; taken alone, never with `state`.
  mutable std::mutex status_mutex;
  DsqlRunStatus status;  // under status_mutex
  // The statements changed since the last paced update, in the order they
  // first changed (under status_mutex).
  std::vector<std::size_t> changed;
  std::vector<bool> marked;  // by statement index
  // By statement index: how many of its notices the window holds, so a
  // paced update carries only the later ones (under status_mutex).
  std::vector<std::size_t> notices_sent;
  // By statement index: the notices of a running statement as they come,
  // bounded as the engine bounds them; copied into `status` when the status
  // is read or sent (under status_mutex).
  std::vector<corvabel::dsql::NoticeList> live_notices;
  std::vector<bool> live_changed;
  // Paces the run's updates; shared with the run's observer and its timer.
  std::shared_ptr<observer::Pacer> pacer;

  [[nodiscard]] DsqlRunStatus status_copy() const;
  // Notes that statement `index` changed; the caller holds status_mutex.
  void mark_changed_locked(std::size_t index);
  // Adds a notice of running statement `index`; the caller holds
  // status_mutex.
  void push_notice_locked(std::size_t index, const corvabel::protocol::dsql::DsqlNotice& notice);
  // Sets statement `index`'s notices to their final list; the caller holds
  // status_mutex. The next update carries them from where they first differ
  // from what the window holds.
  void settle_notices_locked(std::size_t index, std::vector<corvabel::protocol::dsql::DsqlNotice> notices,
                             std::optional<corvabel::protocol::dsql::DsqlOmittedNotices> omitted);
  // The status with only the statements changed since the last call (in
  // script order), clearing the marks: what a paced update carries, so a
  // long script's updates stay small.
  [[nodiscard]] DsqlRunStatus take_changes();
  // The same; the caller holds status_mutex.
  [[nodiscard]] DsqlRunStatus take_changes_locked();
};

// The desktop services the manager uses. Store operations answer their value
// or a message; the others never fail towards the manager.
class DsqlEnvironment {
 public:
  virtual ~DsqlEnvironment() = default;
  // The saved connection; none when there is no such row.
  [[nodiscard]] virtual std::expected<std::optional<DsqlConnection>, std::string> connection(
      std::string_view connection_id) = 0;
  // A connector for the saved connection: a tab session's (with its tab id)
  // or a metadata pool's (none). Must not call back into the manager.
  [[nodiscard]] virtual corvabel::dsql::ConnectorPtr connector(const DsqlConnection& connection,
                                                               std::optional<std::string> tab_id) = 0;
  // Records the connection's last use at `at` (RFC 3339).
  virtual void touch_connection(std::string_view connection_id, std::string_view at) = 0;
  // Drops the stored catalogue of an edited connection.
  virtual void forget_catalog(std::string_view connection_id) = 0;
  virtual void credentials_changed(const credentials::ProfileCredentialsChanged& change) = 0;
  // "dsql_session_updated".
  virtual void emit_session_updated(const DsqlSessionStatus& status) = 0;
  // "dsql_run_updated" with the whole status.
  virtual void emit_run_updated(const DsqlRunStatus& status) = 0;
  // "dsql_run_updated" marked partial: `changes` holds only the statements
  // changed since the run's previous update.
  virtual void emit_run_changes(const DsqlRunStatus& changes) = 0;
  // "backend-log".
  virtual void emit_log(const corvabel::protocol::logs::BackendLogEntry& entry) = 0;

  // The catalogue store. Each is one store statement and never calls back
  // into the manager (publications call store_catalog and
  // store_description under the manager's state lock). Without a store
  // nothing is kept: nothing is found and every write succeeds.
  [[nodiscard]] virtual std::expected<std::optional<corvabel::protocol::dsql::DsqlCatalog>, std::string> cached_catalog(
      std::string_view /*connection_id*/) {
    return std::optional<corvabel::protocol::dsql::DsqlCatalog>();
  }
  [[nodiscard]] virtual std::expected<std::optional<std::vector<corvabel::dsql::decode::DomainInfo>>, std::string>
  cached_domains(std::string_view /*connection_id*/) {
    return std::optional<std::vector<corvabel::dsql::decode::DomainInfo>>();
  }
  [[nodiscard]] virtual std::expected<void, std::string> store_catalog(
      const corvabel::protocol::dsql::DsqlCatalog& /*catalog*/,
      const std::optional<std::vector<corvabel::dsql::decode::DomainInfo>>& /*domains*/) {
    return {};
  }
  [[nodiscard]] virtual std::expected<void, std::string> store_description(
      std::string_view /*connection_id*/, const corvabel::protocol::dsql::DsqlStoredTableDescription& /*stored*/) {
    return {};
  }
  [[nodiscard]] virtual std::expected<std::optional<corvabel::protocol::dsql::DsqlStoredTableDescription>, std::string>
  stored_description(std::string_view /*connection_id*/, std::string_view /*schema*/, std::string_view /*table*/) {
    return std::optional<corvabel::protocol::dsql::DsqlStoredTableDescription>();
  }
};

struct TabEntry {
  DsqlConnection connection;  // a copy of the saved connection the tab is bound to
  // The maintenance task and the status forwarder, in that order.
  std::vector<platform::async::JoinHandle<void>> tasks;
  std::deque<std::string> recent_runs;  // oldest first
  std::optional<std::string> active_run;
  bool touched = false;  // the connection's last use was recorded
  TabSession session;
};

struct PoolEntry {
  std::string profile;
  std::string cluster_arn;
  // Its identity stands for the connection's settings generation.
  std::shared_ptr<MetadataPool> pool;
};

// Every registry, behind Inner::state. Unordered: whoever needs an order sorts.
struct State {
  using DescriptionKey = std::tuple<std::string, std::string, std::string>;  // connection, schema, table
  struct DescriptionKeyHash {
    std::size_t operator()(const DescriptionKey& key) const noexcept;
  };
  std::unordered_map<std::string, TabEntry> tabs;
  std::unordered_map<std::string, std::shared_ptr<RunRecord>> runs;
  std::unordered_map<std::string, PoolEntry> pools;
  std::unordered_map<std::string, corvabel::dsql::decode::DomainMap> domains;
  std::unordered_map<std::string, std::string> result_tabs;  // result id -> owning tab
  std::unordered_map<DescriptionKey, corvabel::dsql::catalog::TableDescription, DescriptionKeyHash> descriptions;
  std::map<std::pair<std::string, std::string>, catalog::JobMemo> job_memos;  // (connection, job id)
};

struct Inner : std::enable_shared_from_this<Inner> {
  Inner(std::shared_ptr<DsqlEnvironment> environment, std::shared_ptr<const Clock> clock,
        corvabel::sql_results::store::ResultStore results, SessionManagerSettings settings);

  std::shared_ptr<DsqlEnvironment> environment;
  std::shared_ptr<const Clock> clock;
  mutable std::mutex state_mutex;
  State state;  // under state_mutex
  // Held from reading a tab's session status to sending it, so the updates
  // leave in the order they were read and the last one is the latest. Taken
  // before state_mutex, never while holding it.
  std::mutex session_emit_mutex;
  corvabel::sql_results::store::ResultStore results;
  const SessionManagerSettings settings;

  // Sends the tab's current status; nothing for an unknown tab.
  void emit_session(std::string_view tab_id);
  // One forwarded status change: the first live connection of the entry
  // records the connection's last use, then the status is emitted.
  void on_session_status(const std::string& tab_id, const corvabel::dsql::session::tab::SessionStatus& status);
  // The clock's current UTC time as RFC 3339 text.
  [[nodiscard]] std::string now() const;
  // Records the end of a run: final status, the tab's run slot cleared, the
  // final events, the SQL log entry, then `done`.
  void finish_run(RunRecord& record, const corvabel::dsql::session::RunReport& report);
};

// The guard of `mutex`. std::mutex is never left poisoned, so this always
// locks; it names the one way the manager takes its locks.
[[nodiscard]] std::unique_lock<std::mutex> lock(std::mutex& mutex);

// The tab's status as the front end sees it.
[[nodiscard]] DsqlSessionStatus status_of(const std::string& tab_id, const TabEntry& entry);
// The cluster id of the ARN, or the whole text when it does not parse.
[[nodiscard]] std::string cluster_name(std::string_view cluster_arn);

// A fresh catalogue load, before publication.
struct FreshCatalog {
  corvabel::protocol::dsql::DsqlCatalog catalog;
  std::optional<std::vector<corvabel::dsql::decode::DomainInfo>> domains;  // none when unreadable
  std::shared_ptr<MetadataPool> pool;                                      // the pool it was read through
};

// A fresh, published table description.
struct FreshDescription {
  corvabel::dsql::catalog::TableDescription table;
  corvabel::protocol::dsql::DsqlTableDescription description;
  DsqlConnection connection;
};

// A cheap handle: copies share one Inner.
class DsqlSessionManager {
 public:
  DsqlSessionManager(std::shared_ptr<DsqlEnvironment> environment, std::shared_ptr<const Clock> clock,
                     corvabel::sql_results::store::ResultStore results, SessionManagerSettings settings);

  // Finds or makes the tab's session on the connection. A tab bound to
  // another connection is closed like close_session once the new connection
  // is found; a lookup failure leaves the tab as it was.
  [[nodiscard]] std::expected<TabSession, std::string> ensure_tab(const std::string& tab_id,
                                                                  const std::string& connection_id) const;
  [[nodiscard]] std::expected<DsqlSessionStatus, std::string> open_session(const std::string& tab_id,
                                                                           const std::string& connection_id) const;
  [[nodiscard]] std::optional<DsqlSessionStatus> session_status(const std::string& tab_id) const;
  [[nodiscard]] std::optional<DsqlSessionStatus> ack_session_notices(const std::string& tab_id) const;
  // Closes the tab's session, stops its tasks, forgets its runs and
  // acknowledges its results. Unknown tab: nothing happens. A run still
  // going on is cancelled: the server is asked to cancel its statement
  // before the connection closes, and the run ends and is logged as usual.
  void close_session(const std::string& tab_id) const;
  // Plans the run, makes sure of the tab's session, registers the run and
  // starts its task; the first status. A refusal starts nothing.
  [[nodiscard]] std::expected<DsqlRunStatus, std::string> run_script(const DsqlRunRequest& request) const;
  // A copy of the run's status; none once the run is no longer kept.
  [[nodiscard]] std::optional<DsqlRunStatus> run_status(const std::string& run_id) const;
  // Cancels the tab's run and waits for its end (at most `cancel_wait`);
  // the tab's status, or none for an unknown tab.
  [[nodiscard]] platform::async::Task<std::optional<DsqlSessionStatus>> cancel_run(std::string tab_id) const;
  // The connection's metadata pool (made on first use) and its saved record.
  [[nodiscard]] std::expected<std::pair<std::shared_ptr<MetadataPool>, DsqlConnection>, std::string> pool(
      const std::string& connection_id) const;

  // Stored results, owned by a tab or not. These block on file work (and a
  // sort on DuckDB): callers on the async runtime use the blocking pool.
  // Every failure is the store's or the file name's message.
  //
  // The rows [offset, offset + limit) readable now, the end saturated; past
  // the end, no rows.
  [[nodiscard]] std::expected<corvabel::protocol::dsql::DsqlResultWindow, std::string> read_result_window(
      const corvabel::protocol::dsql::DsqlResultWindowRequest& request) const;
  // Sorts a finished result into a new one, owned by the source's tab when
  // the source has one; the new result's summary.
  [[nodiscard]] std::expected<corvabel::protocol::dsql::DsqlResultSummary, std::string> sort_result(
      const std::string& result_id, std::span<const corvabel::sql_results::sort::SortKey> keys) const;
  // Writes every row of a finished result into a new file in `folder` named
  // after `filename` (never over an existing file); the file's path.
  [[nodiscard]] std::expected<std::string, std::string> export_result(
      const std::string& result_id, corvabel::sql_results::export_::ExportFormat format, std::string_view filename,
      const std::filesystem::path& folder) const;
  // Forgets the result's tab, then has the store delete it.
  [[nodiscard]] std::expected<void, std::string> ack_result(const std::string& result_id) const;
  // Runs `step` under the state lock only while the connection's pool entry
  // is still `pool` (the pool object's identity is the generation of the
  // connection's settings); otherwise kSettingsChanged and nothing runs.
  [[nodiscard]] std::expected<void, std::string> publish_if_current(const std::string& connection_id,
                                                                    const std::shared_ptr<MetadataPool>& pool,
                                                                    const std::function<void(State&)>& step) const;
  // The stored catalogue unless `refresh` (or nothing is stored), else a
  // fresh load, published; a failed fresh load serves the stored copy
  // marked stale, except when the settings changed meanwhile.
  [[nodiscard]] platform::async::Task<std::expected<corvabel::protocol::dsql::DsqlCatalog, std::string>> load_catalog(
      std::string connection_id, bool refresh) const;
  [[nodiscard]] platform::async::Task<std::expected<FreshCatalog, std::string>> load_catalog_fresh(
      std::string connection_id) const;
  // Six catalogue queries (and the active jobs when asked) on one pooled
  // metadata connection, converted, then published into `descriptions`
  // and the store.
  [[nodiscard]] platform::async::Task<std::expected<FreshDescription, std::string>> describe_fresh(
      std::string connection_id, std::string schema, std::string table, bool include_jobs) const;
  // The kept description unless `fresh` is asked for, else describe_fresh
  // without jobs.
  [[nodiscard]] platform::async::Task<
      std::expected<std::pair<corvabel::dsql::catalog::TableDescription, DsqlConnection>, std::string>>
  description(std::string connection_id, std::string schema, std::string table, bool fresh) const;
  // Fills the connection's domain map from the store when it has none.
  void restore_domains(const std::string& connection_id) const;
  // The SQL log target of table paging and table edits.
  [[nodiscard]] static LogTarget table_log_target(const DsqlConnection& connection, std::string schema,
                                                  std::string table);
  // One page of a table, run on the tab's session and logged.
  [[nodiscard]] platform::async::Task<std::expected<corvabel::protocol::dsql::DsqlTablePage, std::string>>
  fetch_table_page(corvabel::protocol::dsql::DsqlTablePageRequest request) const;
  // The statements a change set would run; nothing is sent.
  [[nodiscard]] platform::async::Task<std::expected<corvabel::protocol::dsql::DsqlChangePreview, std::string>>
  preview_table_changes(corvabel::protocol::dsql::DsqlTableChangeSet changes) const;
  // Runs a change set on the tab's session, in its open transaction or in
  // one of its own; a failure once the run started is part of the result.
  [[nodiscard]] platform::async::Task<std::expected<corvabel::protocol::dsql::DsqlApplyResult, std::string>>
  apply_table_changes(corvabel::protocol::dsql::DsqlTableChangeSet changes) const;
  // Where an asynchronous job stands; its memo updated and published.
  [[nodiscard]] platform::async::Task<std::expected<corvabel::protocol::dsql::DsqlJobStatus, std::string>> job_status(
      std::string connection_id, std::string job_id) const;

  void network_changed(std::string_view cluster_arn) const;
  void connection_changed(const std::string& connection_id) const;
  void connection_deleted(const std::string& connection_id) const;
  void credentials_changed(const credentials::ProfileCredentialsChanged& change) const;
  // At exit: every tab closed (waiting a few seconds for the runs that were
  // going on to end after their cancel), every pool closed, every owned
  // result acknowledged.
  void shutdown() const;

  [[nodiscard]] const std::shared_ptr<Inner>& inner() const noexcept { return inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace corvabel_lib::service::dsql_session_manager
