#include "corvabel_lib/service/dsql_session_manager/manager.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <corvabel/dsql/auth.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>
#include <platform/async/timeout.hpp>
#include <platform/base/log.hpp>
#include <platform/base/random.hpp>

#include "corvabel_lib/service/dsql_session_manager/errors.hpp"
#include "corvabel_lib/service/dsql_session_manager/logs.hpp"
#include "corvabel_lib/service/dsql_session_manager/observer.hpp"
#include "corvabel_lib/service/dsql_session_manager/run_target.hpp"

namespace corvabel_lib::service::dsql_session_manager {
namespace {

namespace log = platform::base::log;
namespace tab = corvabel::dsql::session::tab;
constexpr std::string_view kTarget = "corvabel_lib::service::dsql_session_manager";

// Forwards each status change of one tab session until the session's
// channel closes or the manager is gone (held weakly, so the task never
// keeps the manager alive).
platform::async::Task<void> forward_status(std::string tab_id,
                                           platform::async::WatchReceiver<tab::SessionStatus> receiver,
                                           std::weak_ptr<Inner> weak_inner) {
  for (;;) {
    auto changed = co_await receiver.changed();
    if (!changed) co_return;
    const tab::SessionStatus status = receiver.borrow_and_update();
    std::chrono::nanoseconds pause{0};
    {
      const std::shared_ptr<Inner> inner = weak_inner.lock();
      if (!inner) co_return;
      inner->on_session_status(tab_id, status);
      // While a run goes on the state turns at every statement: a long
      // script would send two session updates per statement. The window
      // follows it at the pace of the run's own updates; the latest state
      // goes out after the pause, and the run's end sends its own. Not
      // before the first live connection: that one is recorded at once.
      bool running = status.state == corvabel::protocol::dsql::DsqlSessionState::running;
      if (!running && status.connected_at) {
        auto guard = lock(inner->state_mutex);
        auto found = inner->state.tabs.find(tab_id);
        running = found != inner->state.tabs.end() && found->second.active_run.has_value();
      }
      if (running && status.connected_at) pause = inner->settings.run_update_interval;
    }
    if (pause.count() > 0) {
      auto pausing = platform::async::sleep(std::chrono::duration_cast<platform::async::Duration>(pause));
      co_await std::move(pausing);
    }
  }
}

void stop_tasks(TabEntry& entry) {
  for (auto& task : entry.tasks) task.abort();
}

// The steps of a close after the entry left the registry; no lock held.
void close_removed(Inner& inner, TabEntry entry, const std::vector<std::string>& result_ids) {
  entry.session.close();
  stop_tasks(entry);
  for (const std::string& id : result_ids) {
    if (auto acked = inner.results.ack(id); !acked) {
      log::debug(kTarget, "Acknowledging DSQL result {} failed: {}", id, acked.error().message());
    }
  }
}

// Under the state lock: removes the tab with its runs and its result
// ownership; the entry and the result ids, when the tab was known.
std::optional<std::pair<TabEntry, std::vector<std::string>>> remove_tab_locked(State& state,
                                                                               const std::string& tab_id) {
  auto found = state.tabs.find(tab_id);
  if (found == state.tabs.end()) return std::nullopt;
  TabEntry entry = std::move(found->second);
  state.tabs.erase(found);
  for (const std::string& run_id : entry.recent_runs) state.runs.erase(run_id);
  std::vector<std::string> result_ids;
  for (auto it = state.result_tabs.begin(); it != state.result_tabs.end();) {
    if (it->second == tab_id) {
      result_ids.push_back(it->first);
      it = state.result_tabs.erase(it);
    } else {
      ++it;
    }
  }
  std::ranges::sort(result_ids);
  return std::pair{std::move(entry), std::move(result_ids)};
}

// Under the state lock: forgets the catalogue caches of the connection and
// takes its pool entry out.
std::optional<PoolEntry> drop_connection_caches_locked(State& state, const std::string& connection_id) {
  state.domains.erase(connection_id);
  std::erase_if(state.job_memos, [&](const auto& item) { return item.first.first == connection_id; });
  std::erase_if(state.descriptions, [&](const auto& item) { return std::get<0>(item.first) == connection_id; });
  std::optional<PoolEntry> removed;
  if (auto found = state.pools.find(connection_id); found != state.pools.end()) {
    removed = std::move(found->second);
    state.pools.erase(found);
  }
  return removed;
}

std::expected<DsqlConnection, std::string> fetch_connection(DsqlEnvironment& environment,
                                                            const std::string& connection_id) {
  auto fetched = environment.connection(connection_id);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (!*fetched) return std::unexpected(std::string(kConnectionNotFound));
  return std::move(**fetched);
}

// The run task: the statement loop with the run's observer, then the end of
// the run. Holds the manager's state for the run's duration.
platform::async::Task<void> run_task(std::shared_ptr<Inner> inner, std::shared_ptr<RunRecord> record,
                                     TabSession session, std::string script, std::optional<std::string> role,
                                     std::vector<corvabel::dsql::script::Statement> statements,
                                     corvabel::dsql::decode::DomainMap domains) {
  corvabel::dsql::session::RunReport report;
  {
    observer::ConsoleObserver watcher(inner, record, session, std::move(script), std::move(role), std::move(domains));
    auto running = corvabel::dsql::session::run_script(session, std::move(statements), watcher, record->control);
    report = co_await std::move(running);
  }
  inner->finish_run(*record, report);
}

platform::async::Task<void> wait_done(platform::async::WatchReceiver<bool> done) {
  while (!done.borrow_and_update()) {
    auto changed = co_await done.changed();
    if (!changed) co_return;
  }
}

}  // namespace

namespace {

// How many of the first `held` notices of `sent` are where `now` has them.
std::size_t common_start(const std::vector<corvabel::protocol::dsql::DsqlNotice>& sent, std::size_t held,
                         const std::vector<corvabel::protocol::dsql::DsqlNotice>& now) {
  const std::size_t limit = std::min({held, sent.size(), now.size()});
  std::size_t same = 0;
  while (same < limit && sent[same] == now[same]) ++same;
  return same;
}

}  // namespace

DsqlRunStatus RunRecord::status_copy() const {
  auto guard = lock(status_mutex);
  DsqlRunStatus out = status;
  for (std::size_t index = 0; index < live_changed.size() && index < out.statements.size(); ++index) {
    if (!live_changed[index]) continue;
    corvabel::dsql::KeptNotices kept = live_notices[index].copy();
    out.statements[index].notices = std::move(kept.notices);
    out.statements[index].notices_omitted = kept.omitted;
  }
  return out;
}

void RunRecord::mark_changed_locked(std::size_t index) {
  if (index >= status.statements.size()) return;
  if (marked.size() < status.statements.size()) marked.resize(status.statements.size(), false);
  if (marked[index]) return;
  marked[index] = true;
  changed.push_back(index);
}

void RunRecord::push_notice_locked(std::size_t index, const corvabel::protocol::dsql::DsqlNotice& notice) {
  if (index >= status.statements.size()) return;
  if (live_notices.size() <= index) {
    live_notices.resize(index + 1);
    live_changed.resize(index + 1, false);
  }
  live_notices[index].push(notice);
  live_changed[index] = true;
  mark_changed_locked(index);
}

DsqlRunStatus RunRecord::take_changes() {
  auto guard = lock(status_mutex);
  return take_changes_locked();
}

DsqlRunStatus RunRecord::take_changes_locked() {
  DsqlRunStatus out;
  out.run_id = status.run_id;
  out.tab_id = status.tab_id;
  out.state = status.state;
  out.started_at = status.started_at;
  out.finished_at = status.finished_at;
  out.error = status.error;
  out.session_state = status.session_state;
  std::sort(changed.begin(), changed.end());
  out.statements.reserve(changed.size());
  if (notices_sent.size() < status.statements.size()) notices_sent.resize(status.statements.size(), 0);
  for (const std::size_t index : changed) {
    corvabel::protocol::dsql::DsqlStatementResult& source = status.statements[index];
    std::size_t& held = notices_sent[index];
    if (index < live_changed.size() && live_changed[index]) {
      // The running statement's notices as they stand: past the bound the
      // last ones move on, so the window keeps only what still matches.
      corvabel::dsql::KeptNotices kept = live_notices[index].copy();
      held = common_start(source.notices, held, kept.notices);
      source.notices = std::move(kept.notices);
      source.notices_omitted = kept.omitted;
      live_changed[index] = false;
    }
    if (held == 0 || held > source.notices.size()) {
      out.statements.push_back(source);
    } else {
      // Copied without the notices the window holds: a long statement's
      // notices each go out once.
      std::vector<corvabel::protocol::dsql::DsqlNotice> all = std::move(source.notices);
      out.statements.push_back(source);
      source.notices = std::move(all);
      out.statements.back().notices.assign(source.notices.begin() + static_cast<std::ptrdiff_t>(held),
                                           source.notices.end());
      out.statements.back().notices_from = held;
    }
    held = source.notices.size();
    marked[index] = false;
  }
  changed.clear();
  return out;
}

void RunRecord::settle_notices_locked(std::size_t index, std::vector<corvabel::protocol::dsql::DsqlNotice> notices,
                                      std::optional<corvabel::protocol::dsql::DsqlOmittedNotices> omitted) {
  if (index >= status.statements.size()) return;
  if (index < live_notices.size()) {
    live_notices[index] = corvabel::dsql::NoticeList{};
    live_changed[index] = false;
  }
  if (index < notices_sent.size()) {
    std::size_t& held = notices_sent[index];
    held = common_start(status.statements[index].notices, held, notices);
  }
  status.statements[index].notices = std::move(notices);
  status.statements[index].notices_omitted = omitted;
}

SessionManagerSettings SessionManagerSettings::desktop() {
  using std::chrono::seconds;
  SessionManagerSettings settings;
  settings.runs_per_tab = 2;
  settings.tab.standby_after = seconds(2);
  settings.tab.max_age = seconds(3600);
  settings.tab.renew_margin = seconds(300);
  settings.tab.renew_age = seconds(3300);
  settings.tab.renew_jitter = seconds(120);
  settings.tab.sleep_gap = seconds(30);
  settings.tab.idle_ping_after = seconds(900);
  settings.tab.ping_timeout = seconds(10);
  settings.tab.renew_retry_after = seconds(60);
  settings.tab.limit_margin = seconds(60);
  settings.tab.settings_timeout = seconds(30);
  settings.metadata_pool.size = 2;
  settings.metadata_pool.max_age = seconds(3300);
  settings.metadata_pool.sleep_gap = seconds(30);
  settings.metadata_pool.idle_ping_after = seconds(900);
  settings.metadata_pool.ping_timeout = seconds(10);
  settings.maintenance_interval = seconds(60);
  settings.run_update_interval = std::chrono::milliseconds(250);
  settings.cancel_wait = seconds(5);
  return settings;
}

std::size_t State::DescriptionKeyHash::operator()(const DescriptionKey& key) const noexcept {
  const std::hash<std::string> hash;
  std::size_t seed = hash(std::get<0>(key));
  seed ^= hash(std::get<1>(key)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= hash(std::get<2>(key)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

std::unique_lock<std::mutex> lock(std::mutex& mutex) { return std::unique_lock(mutex); }

DsqlSessionStatus status_of(const std::string& tab_id, const TabEntry& entry) {
  return entry.session.status().to_protocol(tab_id, entry.connection.id, entry.active_run);
}

std::string cluster_name(std::string_view cluster_arn) {
  auto identity = corvabel::dsql::ClusterIdentity::parse(cluster_arn);
  return identity ? identity->cluster_id : std::string(cluster_arn);
}

Inner::Inner(std::shared_ptr<DsqlEnvironment> environment_in, std::shared_ptr<const Clock> clock_in,
             corvabel::sql_results::store::ResultStore results_in, SessionManagerSettings settings_in)
    : environment(std::move(environment_in)),
      clock(std::move(clock_in)),
      results(std::move(results_in)),
      settings(settings_in) {}

void Inner::emit_session(std::string_view tab_id) {
  auto emitting = lock(session_emit_mutex);
  std::optional<DsqlSessionStatus> status;
  {
    auto guard = lock(state_mutex);
    if (auto found = state.tabs.find(std::string(tab_id)); found != state.tabs.end()) {
      status = status_of(found->first, found->second);
    }
  }
  if (status) environment->emit_session_updated(*status);
}

void Inner::on_session_status(const std::string& tab_id, const tab::SessionStatus& status) {
  auto emitting = lock(session_emit_mutex);
  std::optional<std::string> touch;
  DsqlSessionStatus converted;
  {
    auto guard = lock(state_mutex);
    auto found = state.tabs.find(tab_id);
    if (found == state.tabs.end()) return;
    TabEntry& entry = found->second;
    // `has_connected`, not `connected_at`: the follower may read only after
    // the first connection was already lost.
    if (!entry.touched && status.has_connected) {
      entry.touched = true;
      touch = entry.connection.id;
    }
    converted = status.to_protocol(tab_id, entry.connection.id, entry.active_run);
  }
  if (touch) environment->touch_connection(*touch, now());
  environment->emit_session_updated(converted);
}

std::string Inner::now() const { return tab::notice_time(clock->now()); }

void Inner::finish_run(RunRecord& record, const corvabel::dsql::session::RunReport& report) {
  namespace proto = corvabel::protocol::dsql;
  // Before the state turns final: a held-back update would carry it with only
  // part of the statements, and a window could take that for the end.
  if (record.pacer) record.pacer->close();
  DsqlRunStatus final_status;
  DsqlRunStatus final_changes;
  {
    auto guard = lock(record.status_mutex);
    record.status.state = report.state;
    record.status.finished_at = now();
    // The run's own error points into no statement.
    record.status.error.reset();
    if (report.error)
      record.status.error =
          errors::statement_error(*report.error, std::nullopt, std::nullopt, std::optional<std::string>(record.role));
    record.status.session_state = report.session_state;
    for (std::size_t index = 0; index < record.status.statements.size(); ++index) {
      auto& statement = record.status.statements[index];
      if (statement.state == proto::DsqlStatementState::pending ||
          statement.state == proto::DsqlStatementState::running) {
        statement.state = proto::DsqlStatementState::not_run;
        record.mark_changed_locked(index);
      }
      // Notices heard from a statement that never reported its end.
      if (index < record.live_changed.size() && record.live_changed[index]) {
        corvabel::dsql::KeptNotices kept = record.live_notices[index].take();
        record.settle_notices_locked(index, std::move(kept.notices), kept.omitted);
        record.mark_changed_locked(index);
      }
    }
    final_status = record.status;
    if (record.pacer) final_changes = record.take_changes_locked();
  }
  {
    auto guard = lock(state_mutex);
    if (auto found = state.tabs.find(record.tab_id);
        found != state.tabs.end() && found->second.active_run == record.run_id) {
      found->second.active_run.reset();
    }
  }
  if (record.pacer)
    record.pacer->emit_final(final_changes);
  else
    environment->emit_run_updated(final_status);
  emit_session(record.tab_id);
  const std::chrono::nanoseconds elapsed = clock->monotonic() - record.started;
  const auto elapsed_ms =
      elapsed.count() < 0
          ? std::uint64_t{0}
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (auto entry = logs::run_log(record.log_target, final_status, record.statement_texts, elapsed_ms))
    environment->emit_log(*entry);
  record.done.send(true);
}

DsqlSessionManager::DsqlSessionManager(std::shared_ptr<DsqlEnvironment> environment, std::shared_ptr<const Clock> clock,
                                       corvabel::sql_results::store::ResultStore results,
                                       SessionManagerSettings settings)
    : inner_(std::make_shared<Inner>(std::move(environment), std::move(clock), std::move(results), settings)) {}

std::expected<TabSession, std::string> DsqlSessionManager::ensure_tab(const std::string& tab_id,
                                                                      const std::string& connection_id) const {
  Inner& inner = *inner_;
  bool bound_elsewhere = false;
  {
    auto guard = lock(inner.state_mutex);
    if (auto found = inner.state.tabs.find(tab_id); found != inner.state.tabs.end()) {
      if (found->second.connection.id == connection_id) return found->second.session;
      bound_elsewhere = true;
    }
  }
  auto connection = fetch_connection(*inner.environment, connection_id);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (bound_elsewhere) close_session(tab_id);

  auto connector = inner.environment->connector(*connection, tab_id);
  TabSession session(std::move(connector), inner.clock, inner.settings.tab);

  TabEntry entry{*connection, {}, {}, std::nullopt, false, session};
  entry.tasks.push_back(session.spawn_maintenance(inner.settings.maintenance_interval));
  entry.tasks.push_back(platform::async::spawn(forward_status(tab_id, session.subscribe(), inner_)));
  auto guard = lock(inner.state_mutex);
  for (;;) {
    auto found = inner.state.tabs.find(tab_id);
    if (found == inner.state.tabs.end()) break;
    if (found->second.connection.id == connection_id) {
      // A concurrent first use with the same connection registered first.
      TabSession existing = found->second.session;
      guard.unlock();
      session.close();
      stop_tasks(entry);
      return existing;
    }
    // A concurrent first use with another connection registered meanwhile:
    // it is closed like close_session, never left running unregistered.
    auto removed = remove_tab_locked(inner.state, tab_id);
    guard.unlock();
    if (removed) close_removed(inner, std::move(removed->first), removed->second);
    guard.lock();
  }
  inner.state.tabs.emplace(tab_id, std::move(entry));
  return session;
}

std::expected<DsqlSessionStatus, std::string> DsqlSessionManager::open_session(const std::string& tab_id,
                                                                               const std::string& connection_id) const {
  auto session = ensure_tab(tab_id, connection_id);
  if (!session) return std::unexpected(std::move(session.error()));
  auto status = session_status(tab_id);
  if (!status) return std::unexpected(std::string(kConnectionNotFound));
  return std::move(*status);
}

std::optional<DsqlSessionStatus> DsqlSessionManager::session_status(const std::string& tab_id) const {
  auto guard = lock(inner_->state_mutex);
  auto found = inner_->state.tabs.find(tab_id);
  if (found == inner_->state.tabs.end()) return std::nullopt;
  return status_of(found->first, found->second);
}

std::optional<DsqlSessionStatus> DsqlSessionManager::ack_session_notices(const std::string& tab_id) const {
  std::optional<TabSession> session;
  {
    auto guard = lock(inner_->state_mutex);
    auto found = inner_->state.tabs.find(tab_id);
    if (found == inner_->state.tabs.end()) return std::nullopt;
    session = found->second.session;
  }
  (void)session->take_notices();
  return session_status(tab_id);
}

void DsqlSessionManager::close_session(const std::string& tab_id) const {
  std::optional<std::pair<TabEntry, std::vector<std::string>>> removed;
  {
    auto guard = lock(inner_->state_mutex);
    removed = remove_tab_locked(inner_->state, tab_id);
  }
  if (removed) close_removed(*inner_, std::move(removed->first), removed->second);
}

std::expected<DsqlRunStatus, std::string> DsqlSessionManager::run_script(const DsqlRunRequest& request) const {
  namespace proto = corvabel::protocol::dsql;
  Inner& inner = *inner_;
  run_target::RunPlan plan = run_target::plan_run(request.target);
  if (auto limited = run_target::apply_row_limit(plan.statements, request.target.row_limit); !limited)
    return std::unexpected(std::move(limited.error()));
  auto session = ensure_tab(request.tab_id, request.connection_id);
  if (!session) return std::unexpected(std::move(session.error()));

  DsqlRunStatus first;
  first.tab_id = request.tab_id;
  first.run_id = platform::base::uuid_v4();
  first.started_at = inner.now();
  first.session_state = session->state();
  for (const auto& span : plan.target.statements) {
    proto::DsqlStatementResult result;
    result.span = span;
    first.statements.push_back(std::move(result));
  }
  const bool empty = plan.statements.empty();
  if (empty) {
    first.state = proto::DsqlRunState::completed;
    first.finished_at = first.started_at;
  }

  auto record = std::make_shared<RunRecord>();
  record->run_id = first.run_id;
  record->tab_id = request.tab_id;
  record->connection_id = request.connection_id;
  record->started = inner.clock->monotonic();
  for (const auto& statement : plan.statements) record->statement_texts.push_back(statement.sql());
  record->status = first;
  if (empty) record->done.send(true);
  record->pacer = std::make_shared<observer::Pacer>(inner, record);

  std::optional<std::string> role;
  std::vector<std::shared_ptr<RunRecord>> dropped;
  {
    auto guard = lock(inner.state_mutex);
    auto found = inner.state.tabs.find(request.tab_id);
    if (found == inner.state.tabs.end()) return std::unexpected(std::string(kConnectionNotFound));
    TabEntry& entry = found->second;
    if (entry.active_run) return std::unexpected(std::string(kRunInProgress));
    record->log_target =
        LogTarget{entry.connection.id, cluster_name(entry.connection.cluster_arn), std::nullopt, std::nullopt};
    record->role = entry.connection.role;
    role = entry.connection.role;
    if (!empty) entry.active_run = first.run_id;
    entry.recent_runs.push_back(first.run_id);
    inner.state.runs.emplace(first.run_id, record);
    const std::uint64_t keep = std::max<std::uint64_t>(inner.settings.runs_per_tab, 1);
    while (entry.recent_runs.size() > keep) {
      if (auto old = inner.state.runs.find(entry.recent_runs.front()); old != inner.state.runs.end()) {
        dropped.push_back(old->second);
        inner.state.runs.erase(old);
      }
      entry.recent_runs.pop_front();
    }
  }
  dropped.clear();  // released with no lock held

  if (empty) {
    inner.environment->emit_run_updated(first);
    return first;
  }
  inner.environment->emit_run_updated(first);
  inner.emit_session(request.tab_id);
  corvabel::dsql::decode::DomainMap domains;
  {
    auto guard = lock(inner.state_mutex);
    if (auto found = inner.state.domains.find(request.connection_id); found != inner.state.domains.end())
      domains = found->second;
  }
  auto task = platform::async::spawn(run_task(inner_, record, *session, request.target.script, std::move(role),
                                              std::move(plan.statements), std::move(domains)));
  task.detach();
  return first;
}

std::optional<DsqlRunStatus> DsqlSessionManager::run_status(const std::string& run_id) const {
  std::shared_ptr<RunRecord> record;
  {
    auto guard = lock(inner_->state_mutex);
    auto found = inner_->state.runs.find(run_id);
    if (found == inner_->state.runs.end()) return std::nullopt;
    record = found->second;
  }
  return record->status_copy();
}

platform::async::Task<std::optional<DsqlSessionStatus>> DsqlSessionManager::cancel_run(std::string tab_id) const {
  std::optional<TabSession> session;
  std::shared_ptr<RunRecord> record;
  {
    auto guard = lock(inner_->state_mutex);
    auto found = inner_->state.tabs.find(tab_id);
    if (found == inner_->state.tabs.end()) co_return std::nullopt;
    session = found->second.session;
    if (found->second.active_run) {
      if (auto run = inner_->state.runs.find(*found->second.active_run); run != inner_->state.runs.end())
        record = run->second;
    }
  }
  if (record) record->control.cancel();
  session->cancel();
  if (record) {
    auto waiting =
        platform::async::timeout(std::chrono::duration_cast<platform::async::Duration>(inner_->settings.cancel_wait),
                                 wait_done(record->done.subscribe()));
    (void)co_await std::move(waiting);
  }
  co_return session_status(tab_id);
}

std::expected<std::pair<std::shared_ptr<MetadataPool>, DsqlConnection>, std::string> DsqlSessionManager::pool(
    const std::string& connection_id) const {
  Inner& inner = *inner_;
  auto connection = fetch_connection(*inner.environment, connection_id);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto guard = lock(inner.state_mutex);
  if (auto found = inner.state.pools.find(connection_id); found != inner.state.pools.end()) {
    return std::pair{found->second.pool, std::move(*connection)};
  }
  // Under the lock: the connector is made without I/O and never calls back.
  auto connector = inner.environment->connector(*connection, std::nullopt);
  auto pool = std::make_shared<MetadataPool>(std::move(connector), inner.clock, inner.settings.metadata_pool);
  inner.state.pools.emplace(connection_id, PoolEntry{connection->profile_name, connection->cluster_arn, pool});
  return std::pair{std::move(pool), std::move(*connection)};
}

void DsqlSessionManager::network_changed(std::string_view cluster_arn) const {
  std::set<std::string> ids;
  {
    auto guard = lock(inner_->state_mutex);
    for (const auto& [tab_id, entry] : inner_->state.tabs) {
      if (entry.connection.cluster_arn == cluster_arn) ids.insert(entry.connection.id);
    }
    for (const auto& [connection_id, entry] : inner_->state.pools) {
      if (entry.cluster_arn == cluster_arn) ids.insert(connection_id);
    }
  }
  for (const std::string& id : ids) connection_changed(id);
}

void DsqlSessionManager::connection_changed(const std::string& connection_id) const {
  Inner& inner = *inner_;
  std::optional<DsqlConnection> record;
  if (auto fetched = inner.environment->connection(connection_id); fetched && *fetched) record = std::move(**fetched);

  struct Noted {
    std::string tab_id;
    TabSession session;
    DsqlConnection connection;
  };
  std::vector<Noted> noted;
  std::optional<PoolEntry> removed_pool;
  {
    auto guard = lock(inner.state_mutex);
    for (auto& [tab_id, entry] : inner.state.tabs) {
      if (entry.connection.id != connection_id) continue;
      if (record) entry.connection = *record;
      noted.push_back({tab_id, entry.session, entry.connection});
    }
    removed_pool = drop_connection_caches_locked(inner.state, connection_id);
  }
  inner.environment->forget_catalog(connection_id);
  std::ranges::sort(noted, {}, &Noted::tab_id);
  for (const Noted& tab : noted) {
    tab.session.connection_changed(inner.environment->connector(tab.connection, tab.tab_id));
  }
  if (removed_pool) removed_pool->pool->close();
}

void DsqlSessionManager::connection_deleted(const std::string& connection_id) const {
  std::vector<TabSession> sessions;
  std::optional<PoolEntry> removed_pool;
  {
    auto guard = lock(inner_->state_mutex);
    for (const auto& [tab_id, entry] : inner_->state.tabs) {
      if (entry.connection.id == connection_id) sessions.push_back(entry.session);
    }
    removed_pool = drop_connection_caches_locked(inner_->state, connection_id);
  }
  for (const TabSession& session : sessions) session.connection_deleted();
  if (removed_pool) removed_pool->pool->close();
}

void DsqlSessionManager::credentials_changed(const credentials::ProfileCredentialsChanged& change) const {
  inner_->environment->credentials_changed(change);
  std::vector<std::shared_ptr<MetadataPool>> pools;
  {
    auto guard = lock(inner_->state_mutex);
    for (const auto& [connection_id, entry] : inner_->state.pools) {
      if (change.all_profiles || entry.profile == change.profile_name) pools.push_back(entry.pool);
    }
  }
  // Invalidation only aborts idle connections; done after the lock is released.
  for (const auto& pool : pools) pool->invalidate();
}

void DsqlSessionManager::shutdown() const {
  std::vector<std::string> tab_ids;
  std::vector<std::shared_ptr<RunRecord>> running;
  {
    auto guard = lock(inner_->state_mutex);
    for (const auto& [tab_id, entry] : inner_->state.tabs) {
      tab_ids.push_back(tab_id);
      if (!entry.active_run) continue;
      if (auto run = inner_->state.runs.find(*entry.active_run); run != inner_->state.runs.end())
        running.push_back(run->second);
    }
  }
  std::ranges::sort(tab_ids);
  // Closing a tab cancels its running statement on the server before its
  // connection closes; the process waits for that (a cancelled statement
  // is given a few seconds) rather than leave the statement to run on, and
  // maybe commit, after the application is gone.
  for (const std::string& tab_id : tab_ids) close_session(tab_id);
  const auto deadline = std::chrono::steady_clock::now() + inner_->settings.cancel_wait;
  for (const auto& record : running) {
    while (!record->done.borrow() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::unordered_map<std::string, PoolEntry> pools;
  std::unordered_map<std::string, std::string> result_tabs;
  {
    auto guard = lock(inner_->state_mutex);
    pools.swap(inner_->state.pools);
    result_tabs.swap(inner_->state.result_tabs);
  }
  for (auto& [connection_id, entry] : pools) entry.pool->close();
  for (const auto& [result_id, tab_id] : result_tabs) (void)inner_->results.ack(result_id);
}

}  // namespace corvabel_lib::service::dsql_session_manager
