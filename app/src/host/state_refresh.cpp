#include "corvabel_lib/host/state_refresh.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <corvabel/aws_auth/aws_profile_manager.hpp>
#include <corvabel/wexl/collections/environment_secrets.hpp>
#include <corvabel/wexl/legacy/environments.hpp>
#include <corvabel/wexl/legacy/refresh.hpp>
#include <platform/async/run_blocking.hpp>
#include <platform/async/sleep.hpp>
#include <platform/async/timeout.hpp>
#include <platform/base/log.hpp>
#include <platform/base/rfc3339.hpp>
#include <platform/base/utf.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/host/secrets.hpp"
#include "corvabel_lib/service/athena_service.hpp"
#include "corvabel_lib/service/aws_profile_service.hpp"
#include "corvabel_lib/service/dsql_service.hpp"
#include "corvabel_lib/service/dynamo_table_service.hpp"
#include "corvabel_lib/service/full_table_export/persistence.hpp"

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/environment_repository.hpp>
#include <corvabel/local_store/environment_variable_repository.hpp>
#include <corvabel/local_store/tracked_collections.hpp>

namespace corvabel_lib::host {
namespace state_refresh_detail {

namespace log = platform::base::log;
namespace payload = corvabel::protocol::app;
using platform::async::Task;

constexpr std::string_view kTarget = "corvabel_lib::host";

using Failure = std::unexpected<std::string>;

// The current UTC time as the store keeps it: offset "+00:00", fraction only as long as needed.
std::string store_timestamp() {
  return platform::base::format_rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      platform::base::FractionDigits::automatic, platform::base::UtcSuffix::plus_zero);
}

std::expected<std::vector<corvabel::aws_auth::AppAwsProfile>, std::string> read_aws_profiles() {
  auto manager = corvabel::aws_auth::AwsProfileManager::create();
  if (!manager) return Failure(manager.error().text());
  auto profiles = manager->get_profiles();
  if (!profiles) return Failure(profiles.error().text());
  return std::move(*profiles);
}

namespace store = corvabel::local_store;

// Runs `work` on the locked store connection. Locked for the call only.
template <class Work>
auto with_db(const AppHandle& app, Work work) -> decltype(work(std::declval<platform::sqlite::Connection&>())) {
  auto state = app.try_state<store::DbState>();
  if (!state) return Failure(std::string(store::kDatabaseStateMissing));
  auto guard = state->lock();
  if (!guard) return Failure(std::string(store::kDbStateLockFailed));
  return work(guard->connection());
}

// The cached DynamoDB tables, keyed by ARN: a later row with the same ARN
// replaces an earlier one.
std::expected<payload::StringMap<payload::AppDynamoTable>, std::string> load_cached_tables(const AppHandle& app) {
  auto rows = service::dynamo_table_service::load_tables_from_db(app);
  if (!rows) return Failure(std::move(rows.error()));
  payload::StringMap<payload::AppDynamoTable> tables;
  for (auto& row : *rows) {
    std::string key = row.arn;
    tables.insert_or_assign(std::move(key), payload::AppDynamoTable{std::move(row.name), std::move(row.arn),
                                                                    std::move(row.region), std::move(row.profile)});
  }
  return tables;
}

namespace collections = corvabel::wexl::collections;

// The variables the store keeps for environment `id` (none when they
// cannot be read).
std::vector<collections::StoredEnvVar> stored_rows(platform::sqlite::Connection& db, std::int32_t id) {
  std::vector<collections::StoredEnvVar> out;
  auto rows = store::EnvironmentVariableRepository(db).get_all_variables(id);
  if (!rows) return out;
  out.reserve(rows->size());
  for (store::models::EnvironmentVariable& v : *rows) {
    out.push_back({std::move(v.name), std::move(v.value), v.enabled, v.is_secret});
  }
  return out;
}

std::vector<collections::StoredEnvVar> stored_variables(const std::vector<payload::AppEnvVarState>& variables) {
  std::vector<collections::StoredEnvVar> out;
  out.reserve(variables.size());
  for (const payload::AppEnvVarState& v : variables) out.push_back({v.name, v.value, v.enabled, v.is_secret});
  return out;
}

// The secret values of the global environments and the collections'
// environments, from the secret store: one read for the global scope and
// one for each collection. One that cannot be read stays empty and is marked
// with why (saving it keeps the stored value); the state still loads. The
// store may wait on the keyring: run off the runtime's threads. True when a
// value waits for a keyring that did not answer.
bool resolve_secrets(const AppHandle& app, payload::StringMap<payload::AppEnvironment>* globals,
                     std::vector<payload::AppDynamoRequestCollection>* request_collections) {
  namespace older = corvabel::wexl::legacy;
  auto store = secret_store(app);
  const collections::EnvironmentSecrets secrets(*store);
  bool waiting = false;
  if (globals != nullptr) {
    waiting = older::environments::resolve_scope_secrets(secrets, collections::SecretScope::global(), *globals);
  }
  if (request_collections != nullptr) {
    waiting = older::environments::resolve_collection_secrets(*request_collections, secrets) || waiting;
  }
  return waiting;
}

// How long a refresh waits for the keyring before the state goes out
// without the secret values: a keyring that answers gives them within it;
// one that does not costs the state no more than this.
constexpr auto kSecretWait = std::chrono::milliseconds(250);
// Why a secret value is missing while the keyring has not answered yet.
constexpr std::string_view kNotAnsweredYet = "the keyring has not answered yet";

// The environments a refresh reads secret values into, on the blocking pool.
// When the refresh stopped waiting first, the values are put into the state
// once they are read.
struct SecretsRead {
  std::mutex mutex;  // guards done, given_up and waiting
  bool done = false;
  bool given_up = false;
  bool waiting = false;  // a value waits for a keyring that did not answer
  payload::StringMap<payload::AppEnvironment> globals;
  std::optional<std::vector<payload::AppDynamoRequestCollection>> collections;
};

// Every secret variable without a value, marked as waiting for the keyring.
void mark_not_answered(std::vector<payload::AppEnvVarState>& variables) {
  for (payload::AppEnvVarState& variable : variables) {
    if (variable.is_secret && variable.value.empty()) variable.unreadable = std::string(kNotAnsweredYet);
  }
}

// A secret variable of the state whose value is still to come: empty, and
// marked with why it could not be read.
bool waits(const payload::AppEnvVarState& variable) {
  return variable.is_secret && variable.value.empty() && variable.unreadable.has_value();
}

// The read values put into the variables still waiting for them: those of
// the same environment and name, still secret, empty and marked. True when
// one changed.
bool fill_waiting(std::vector<payload::AppEnvVarState>& variables, const std::vector<payload::AppEnvVarState>& read) {
  std::unordered_map<std::string_view, const payload::AppEnvVarState*> by_name;
  for (const payload::AppEnvVarState& found : read) {
    if (found.is_secret) by_name.emplace(found.name, &found);
  }
  bool changed = false;
  for (payload::AppEnvVarState& variable : variables) {
    if (!waits(variable)) continue;
    auto found = by_name.find(variable.name);
    if (found == by_name.end()) continue;
    if (found->second->value != variable.value || found->second->unreadable != variable.unreadable) changed = true;
    variable.value = found->second->value;
    variable.unreadable = found->second->unreadable;
  }
  return changed;
}

// Puts what `read` holds into the state's variables still waiting for it.
bool fill_state(payload::AppStatePayload& state, const payload::StringMap<payload::AppEnvironment>& globals,
                const std::vector<payload::AppDynamoRequestCollection>* collections) {
  bool changed = false;
  for (auto& [name, environment] : state.environments) {
    if (auto found = globals.find(name); found != globals.end())
      changed = fill_waiting(environment.variables, found->second.variables) || changed;
  }
  if (collections == nullptr) return changed;
  for (payload::AppDynamoRequestCollection& collection : state.request_collections) {
    for (const payload::AppDynamoRequestCollection& other : *collections) {
      if (other.folder_path != collection.folder_path) continue;
      for (auto& [name, environment] : collection.collection_environments) {
        if (auto found = other.collection_environments.find(name); found != other.collection_environments.end())
          changed = fill_waiting(environment.variables, found->second.variables) || changed;
      }
    }
  }
  return changed;
}

// Follows a keyring that did not answer: asks it again now and then for the
// values the state still waits for, however long it hangs, and once it
// answers puts them (or why they cannot be read) into the state, which
// emits app_state_updated. One follows at a time; a request made while it
// runs is taken up by it.
struct KeyringFollower {
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> requests{0};
};

// The first ask again comes soon; a keyring that keeps not answering is
// asked less often, a few seconds apart at most.
constexpr auto kFirstAskAgain = std::chrono::milliseconds(500);
constexpr auto kLongestAskAgain = std::chrono::milliseconds(4000);

// One ask again: the environments of the state that wait, read anew; the
// values put into the state. True when a value still waits for a keyring
// that does not answer.
Task<bool> ask_keyring_again(AppHandle app) {
  auto snapshot = app_runtime::current_app_state_payload(app);
  if (!snapshot) co_return false;
  const auto any_waits = [](const payload::AppEnvironment& environment) {
    return std::ranges::any_of(environment.variables, waits);
  };
  auto read = std::make_shared<SecretsRead>();
  for (auto& [name, environment] : snapshot->environments) {
    if (any_waits(environment)) read->globals.insert_or_assign(name, std::move(environment));
  }
  std::vector<payload::AppDynamoRequestCollection> collections;
  for (payload::AppDynamoRequestCollection& collection : snapshot->request_collections) {
    if (std::ranges::any_of(collection.collection_environments,
                            [&](const auto& entry) { return any_waits(entry.second); })) {
      collections.push_back(std::move(collection));
    }
  }
  if (read->globals.empty() && collections.empty()) co_return false;
  read->collections = std::move(collections);
  auto resolve =
      platform::async::run_blocking([app, read] { return resolve_secrets(app, &read->globals, &*read->collections); });
  const bool waiting = co_await std::move(resolve);
  auto begin = app_runtime::begin_app_state_edit(app);
  auto edit = co_await std::move(begin);
  if (!edit) co_return waiting;
  if (fill_state(edit->payload(), read->globals, &*read->collections)) {
    if (auto committed = std::move(*edit).commit(); !committed)
      log::error(kTarget, "Failed to put the secret values into the state: {}", committed.error());
  }
  co_return waiting;
}

bool store_closed(const AppHandle& app) {
  auto state = app.try_state<SecretStoreState>();
  return state && state->closed();
}

Task<void> follow_keyring(AppHandle app, std::shared_ptr<KeyringFollower> follower) {
  auto wait = kFirstAskAgain;
  for (;;) {
    const std::uint64_t seen = follower->requests.load();
    auto pause = platform::async::sleep(wait);
    co_await std::move(pause);
    wait = std::min(wait * 2, kLongestAskAgain);
    bool waiting = false;
    if (!store_closed(app)) {
      auto ask = ask_keyring_again(app);
      waiting = co_await std::move(ask);
    }
    if (waiting && !store_closed(app)) continue;
    follower->running.store(false);
    // A request that came while this one asked may hold values this one
    // did not see: taken up unless another follower runs by now.
    if (follower->requests.load() == seen || store_closed(app) || follower->running.exchange(true)) co_return;
  }
}

// Asks for the values a keyring that did not answer holds back, until it
// answers.
void follow_keyring_until_it_answers(const AppHandle& app) {
  auto follower = app.try_state<KeyringFollower>();
  if (!follower) {
    app.manage(std::make_shared<KeyringFollower>());
    follower = app.try_state<KeyringFollower>();
  }
  if (!follower) return;
  follower->requests.fetch_add(1);
  if (follower->running.exchange(true)) return;
  app.runtime().spawn(follow_keyring(app, follower)).detach();
}

Task<void> apply_late_secrets(AppHandle app, std::shared_ptr<SecretsRead> read) {
  auto begin = app_runtime::begin_app_state_edit(app);
  auto edit = co_await std::move(begin);
  if (!edit) co_return;
  (void)fill_state(edit->payload(), read->globals, read->collections ? &*read->collections : nullptr);
  if (auto committed = std::move(*edit).commit(); !committed)
    log::error(kTarget, "Failed to put the secret values into the state: {}", committed.error());
  if (read->waiting) follow_keyring_until_it_answers(app);
}

}  // namespace state_refresh_detail

namespace detail = state_refresh_detail;
namespace payload = corvabel::protocol::app;
namespace older = corvabel::wexl::legacy;
using platform::async::Task;

Task<std::expected<void, std::string>> refresh_app_state(AppHandle app) {
  namespace log = detail::log;
  // Held from the first read to the store: a refresh or edit that overlaps
  // waits, so an older read never ends up as the final state.
  // The state is replaced whole: of the current one only the Athena metadata
  // and the request collections are read.
  auto begin = app_runtime::begin_app_state_replacement(app);
  auto edit = co_await std::move(begin);
  if (!edit) co_return detail::Failure(std::move(edit.error()));

  log::info(detail::kTarget, "==== Beginning refresh_app_state ====");
  log::info(detail::kTarget, "Loading AWS profiles …");
  auto profiles = detail::read_aws_profiles();
  if (!profiles) co_return detail::Failure(std::move(profiles.error()));
  log::info(detail::kTarget, "Loaded {} AWS profile(s)", profiles->size());

  log::info(detail::kTarget, "Initializing AWS profiles …");
  auto mirrored = detail::read_aws_profiles();
  if (!mirrored) co_return detail::Failure("Failed to get AWS profiles: " + mirrored.error());
  std::vector<service::aws_profile_service::ProfileEntry> entries;
  entries.reserve(mirrored->size());
  for (const auto& profile : *mirrored) entries.push_back({profile.name, profile.endpoint_url});
  if (auto added = service::aws_profile_service::add_profiles_to_db(app, entries); !added) {
    co_return detail::Failure("Failed to add profiles to database: " + added.error());
  }
  // Clients were built from the profiles as they were; the next call builds
  // them again from what was just read.
  if (auto cache = app.try_state<service::dynamo_table_service::DynamoClientCache>()) cache->clear_all();

  log::info(detail::kTarget, "Loading DynamoDB tables from DB …");
  auto tables = detail::load_cached_tables(app);
  if (!tables) co_return detail::Failure(std::move(tables.error()));

  // Unchanged metadata (the same store revision) is kept as it is: neither
  // read again nor copied.
  payload::SharedAthenaMetadata athena = edit->payload().athena;
  auto changed = service::athena_service::AthenaService::load_metadata_changed_since(app, athena->revision);
  if (!changed) co_return detail::Failure(std::move(changed.error()));
  if (*changed) {
    log::info(detail::kTarget, "Loaded Athena metadata from DB at revision {}", (*changed)->revision);
    athena = payload::SharedAthenaMetadata(std::move(**changed));
  } else {
    log::info(detail::kTarget, "Athena metadata unchanged at revision {}", athena->revision);
  }

  log::info(detail::kTarget, "Loading Aurora DSQL clusters and connections from DB …");
  auto dsql = service::dsql_service::load_app_state_from_db(app);
  if (!dsql) {
    log::error(detail::kTarget, "Failed to load Aurora DSQL clusters and connections: {}", dsql.error());
    dsql = service::dsql_service::DsqlAppState{};
  }

  auto tracked = tracked_collection_paths(app);
  if (!tracked) co_return detail::Failure(std::move(tracked.error()));
  log::info(detail::kTarget, "Loading request collections from {} tracked root(s) …", tracked->size());
  log::info(detail::kTarget, "Loading environments from DB …");
  auto environments = load_environments_from_db(app);
  if (!environments) co_return detail::Failure(std::move(environments.error()));

  log::info(detail::kTarget, "Loading export job history from DB …");
  // A failure here leaves the list empty; the refresh goes on.
  std::vector<payload::ExportJobSummary> export_jobs;
  if (auto loaded = service::full_table_export::persistence::load_persisted_export_jobs(app); loaded) {
    export_jobs.reserve(loaded->size());
    for (const auto& summary : *loaded) {
      auto value = platform::json::read_text<platform::json::Value>(platform::json::to_json_text(summary));
      if (value) export_jobs.push_back(std::move(*value));
    }
  } else {
    log::error(detail::kTarget, "Failed to load export jobs: {}", loaded.error());
  }

  older::refresh::RefreshInput input;
  input.profiles.reserve(profiles->size());
  for (auto& profile : *profiles) {
    input.profiles.push_back(
        {std::move(profile.name), std::move(profile.endpoint_url), std::move(profile.profile_type)});
  }
  input.databases = std::move(*tables);
  input.athena = std::move(athena);
  input.dsql_clusters = std::move(dsql->clusters);
  input.dsql_connections = std::move(dsql->connections);
  input.environments = std::move(*environments);
  input.table_exports = std::move(export_jobs);

  // One unreadable collection must not stop profiles, tables and clusters
  // from refreshing (at start-up least of all): the collections are loaded
  // on their own, the rest built without them, and on a failure the
  // collections stay as they were.
  auto collections = older::refresh::load_collections(*tracked);
  // The secret values are read on the pool, into copies: a keyring that does
  // not answer holds the state back for kSecretWait at most, and the values
  // follow once it answers.
  auto read = std::make_shared<detail::SecretsRead>();
  read->globals = input.environments;
  if (collections) read->collections = *collections;
  auto resolve = platform::async::run_blocking([app, read] {
    const bool waiting =
        detail::resolve_secrets(app, &read->globals, read->collections ? &*read->collections : nullptr);
    std::lock_guard lock(read->mutex);
    read->done = true;
    read->waiting = waiting;
    if (read->given_up) app.runtime().spawn(detail::apply_late_secrets(app, read)).detach();
  });
  auto limited = platform::async::timeout(detail::kSecretWait, std::move(resolve));
  (void)co_await std::move(limited);
  bool follow = false;
  {
    std::lock_guard lock(read->mutex);
    if (read->done) {
      input.environments = std::move(read->globals);
      if (collections && read->collections) *collections = std::move(*read->collections);
      follow = read->waiting;
    } else {
      read->given_up = true;
      for (auto& [name, environment] : input.environments) detail::mark_not_answered(environment.variables);
      if (collections) {
        for (auto& collection : *collections) {
          for (auto& [name, environment] : collection.collection_environments)
            detail::mark_not_answered(environment.variables);
        }
      }
    }
  }
  auto built = older::refresh::build_refreshed_app_state(std::move(input));
  payload::AppStatePayload next;
  if (built) next = std::move(*built);
  if (collections) {
    next.request_collections = std::move(*collections);
  } else {
    log::error(detail::kTarget, "Failed to load request collections; keeping the previous ones: {}",
               collections.error().display());
    next.request_collections = edit->payload().request_collections;
  }
  edit->payload() = std::move(next);
  if (auto stored = std::move(*edit).commit(); !stored) co_return stored;
  // Values a keyring that did not answer holds back come by an event once it answers.
  if (follow) detail::follow_keyring_until_it_answers(app);
  log::info(detail::kTarget, "==== refresh_app_state complete ====");
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> reload_collections(AppHandle app) {
  auto tracked = tracked_collection_paths(app);
  if (!tracked) co_return detail::Failure(std::move(tracked.error()));
  auto begin = app_runtime::begin_app_state_edit(app);
  auto edit = co_await std::move(begin);
  if (!edit) co_return detail::Failure(std::move(edit.error()));
  auto reloaded = older::refresh::reload_request_collections(std::move(edit->payload()), *tracked);
  if (!reloaded) co_return detail::Failure(reloaded.error().display());
  auto resolve = platform::async::run_blocking(
      [&] { return detail::resolve_secrets(app, nullptr, &reloaded->request_collections); });
  const bool waiting = co_await std::move(resolve);
  edit->payload() = std::move(*reloaded);
  auto committed = std::move(*edit).commit();
  if (committed && waiting) detail::follow_keyring_until_it_answers(app);
  co_return committed;
}

std::expected<payload::StringMap<payload::AppEnvironment>, std::string> load_environments_from_db(
    const AppHandle& app) {
  namespace store = detail::store;
  auto loaded = detail::with_db(
      app,
      [](platform::sqlite::Connection& db) -> std::expected<payload::StringMap<payload::AppEnvironment>, std::string> {
        auto environments = store::EnvironmentRepository(db).get_all();
        if (!environments) return detail::Failure(environments.error().message());
        store::EnvironmentVariableRepository variables_store(db);
        payload::StringMap<payload::AppEnvironment> out;
        for (store::models::Environment& environment : *environments) {
          auto variables = variables_store.get_all_variables(environment.id);
          if (!variables) return detail::Failure(variables.error().message());
          payload::AppEnvironment entry{environment.name, {}};
          entry.variables.reserve(variables->size());
          for (store::models::EnvironmentVariable& v : *variables) {
            entry.variables.push_back({std::move(v.name), std::move(v.value), v.enabled, v.is_secret});
          }
          out.insert_or_assign(std::move(environment.name), std::move(entry));
        }
        return out;
      });
  return loaded;
}

Task<std::expected<void, std::string>> add_global_environment(AppHandle app, payload::AppEnvironment environment) {
  namespace store = detail::store;
  namespace collections = detail::collections;
  // A taken name is refused before any value is kept under it.
  auto taken = detail::with_db(app, [&](platform::sqlite::Connection& db) -> std::expected<void, std::string> {
    auto existing = store::EnvironmentRepository(db).get_by_name(environment.name);
    if (existing) return detail::Failure(store::EnvironmentError::already_exists(environment.name).message());
    return {};
  });
  if (!taken) co_return taken;
  // Secret values go to the secret store (it may block: off the runtime's
  // threads); the rows keep those variables with an empty value.
  // The state then shows the values as the store gives them back.
  auto secret_store_of_app = secret_store(app);
  auto keep = platform::async::run_blocking([&] {
    const collections::EnvironmentSecrets secrets(*secret_store_of_app);
    auto kept = secrets.keep(collections::SecretScope::global(), environment.name,
                             detail::stored_variables(environment.variables),
                             corvabel::wexl::legacy::environments::left_unread(environment.variables));
    if (kept) {
      corvabel::wexl::legacy::environments::resolve_environment_secrets(secrets, collections::SecretScope::global(),
                                                                        environment.name, environment.variables);
    }
    return kept;
  });
  auto to_store = co_await std::move(keep);
  if (!to_store) co_return detail::Failure(std::move(to_store.error()));
  // The variables are stored with the environment, so they survive a restart.
  auto stored = detail::with_db(app, [&](platform::sqlite::Connection& db) -> std::expected<void, std::string> {
    const std::string now = detail::store_timestamp();
    std::vector<store::EnvironmentVariableInput> inputs;
    inputs.reserve(to_store->size());
    for (const collections::StoredEnvVar& v : *to_store) {
      inputs.push_back({v.name, v.value, v.enabled, v.is_secret, now, now});
    }
    auto added = store::EnvironmentRepository(db).add_environment_with_variables(environment.name, now, now, inputs);
    if (!added) return detail::Failure(added.error().message());
    return {};
  });
  if (!stored) co_return stored;
  auto begin = app_runtime::begin_app_state_edit(app);
  auto edit = co_await std::move(begin);
  if (!edit) co_return detail::Failure(std::move(edit.error()));
  std::string key = environment.name;
  edit->payload().environments.insert_or_assign(std::move(key), std::move(environment));
  co_return std::move(*edit).commit();
}

Task<std::expected<void, std::string>> update_global_environment_variables(
    AppHandle app, std::string name, std::vector<payload::AppEnvVarState> variables) {
  namespace store = detail::store;
  namespace collections = detail::collections;
  // An unknown name is refused before any value is kept under it. The rows
  // it has now name the secret values the update may remove.
  std::vector<collections::StoredEnvVar> previous;
  auto known = detail::with_db(app, [&](platform::sqlite::Connection& db) -> std::expected<void, std::string> {
    auto environment = store::EnvironmentRepository(db).get_by_name(name);
    if (!environment) return detail::Failure(environment.error().message());
    previous = detail::stored_rows(db, environment->id);
    return {};
  });
  if (!known) co_return known;
  // A secret sent back empty is cleared, unless it is one whose value could
  // not be read: that one keeps it, and the state shows why it cannot be read.
  auto secret_store_of_app = secret_store(app);
  auto keep = platform::async::run_blocking([&] {
    const collections::EnvironmentSecrets secrets(*secret_store_of_app);
    auto kept = secrets.keep(collections::SecretScope::global(), name, detail::stored_variables(variables),
                             corvabel::wexl::legacy::environments::left_unread(variables), previous);
    if (kept) {
      corvabel::wexl::legacy::environments::resolve_environment_secrets(secrets, collections::SecretScope::global(),
                                                                        name, variables);
    }
    return kept;
  });
  auto to_store = co_await std::move(keep);
  if (!to_store) co_return detail::Failure(std::move(to_store.error()));
  auto stored = detail::with_db(app, [&](platform::sqlite::Connection& db) -> std::expected<void, std::string> {
    auto environment = store::EnvironmentRepository(db).get_by_name(name);
    if (!environment) return detail::Failure(environment.error().message());
    const std::string now = detail::store_timestamp();
    std::vector<store::models::NewEnvironmentVariable> rows;
    rows.reserve(to_store->size());
    for (const collections::StoredEnvVar& v : *to_store) {
      rows.push_back({environment->id, v.name, v.value, v.enabled, v.is_secret, now, now});
    }
    auto replaced = store::EnvironmentVariableRepository(db).bulk_update_variables(environment->id, rows);
    if (!replaced) return detail::Failure(replaced.error().message());
    return {};
  });
  if (!stored) co_return stored;
  auto begin = app_runtime::begin_app_state_edit(app);
  auto edit = co_await std::move(begin);
  if (!edit) co_return detail::Failure(std::move(edit.error()));
  auto& environments = edit->payload().environments;
  if (auto found = environments.find(name); found != environments.end()) found->second.variables = std::move(variables);
  co_return std::move(*edit).commit();
}

Task<std::expected<void, std::string>> delete_global_environment(AppHandle app, std::string name) {
  namespace store = detail::store;
  std::vector<detail::collections::StoredEnvVar> previous;
  auto deleted = detail::with_db(app, [&](platform::sqlite::Connection& db) -> std::expected<void, std::string> {
    // Its rows name the secret values that go with it.
    if (auto environment = store::EnvironmentRepository(db).get_by_name(name)) {
      previous = detail::stored_rows(db, environment->id);
    }
    auto removed = store::EnvironmentRepository(db).delete_by_name(name);
    if (!removed) return detail::Failure(removed.error().message());
    return {};
  });
  if (!deleted) co_return deleted;
  // The environment is gone; values left behind would only come back for a
  // new environment of that name, so a failure is logged, not answered.
  auto secret_store_of_app = secret_store(app);
  auto forget = platform::async::run_blocking([&] {
    namespace collections = detail::collections;
    return collections::EnvironmentSecrets(*secret_store_of_app)
        .forget(collections::SecretScope::global(), name, previous);
  });
  if (auto forgotten = co_await std::move(forget); !forgotten) {
    detail::log::error(detail::kTarget, "Failed to remove secret values of global environment {}: {}", name,
                       forgotten.error());
  }
  auto begin = app_runtime::begin_app_state_edit(app);
  auto edit = co_await std::move(begin);
  if (!edit) co_return detail::Failure(std::move(edit.error()));
  edit->payload().environments.erase(name);
  co_return std::move(*edit).commit();
}

std::expected<std::vector<std::filesystem::path>, std::string> tracked_collection_paths(const AppHandle& app) {
  namespace store = detail::store;
  return detail::with_db(
      app, [](platform::sqlite::Connection& db) -> std::expected<std::vector<std::filesystem::path>, std::string> {
        auto rows = store::TrackedCollectionRepository(db).all();
        if (!rows) return detail::Failure(rows.error().message());
        std::vector<std::filesystem::path> paths;
        paths.reserve(rows->size());
        for (store::TrackedCollection& row : *rows) paths.emplace_back(std::move(row.path));
        return paths;
      });
}

std::expected<void, std::string> track_collection_base_path(const AppHandle& app, const std::filesystem::path& folder) {
  namespace store = detail::store;
  const std::string& text = folder.native();
  // Storing a replacement-character version would track a folder that does
  // not exist; refuse instead.
  if (!platform::base::is_valid_utf8(text)) {
    return detail::Failure("Path is not valid UTF-8: " + platform::base::echo_text(text));
  }
  return detail::with_db(app, [&](platform::sqlite::Connection& db) -> std::expected<void, std::string> {
    auto added = store::TrackedCollectionRepository(db).add(text, detail::store_timestamp());
    if (!added && added.error().kind() != store::TrackedCollectionError::Kind::already_tracked) {
      return detail::Failure(added.error().message());
    }
    return {};
  });
}

}  // namespace corvabel_lib::host
