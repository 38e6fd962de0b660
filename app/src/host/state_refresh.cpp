#include "corvabel_lib/host/state_refresh.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <corvabel/aws_auth/aws_profile_manager.hpp>
#include <corvabel/wexl/collections/environment_secrets.hpp>
#include <corvabel/wexl/legacy/environments.hpp>
#include <corvabel/wexl/legacy/refresh.hpp>
#include <platform/async/run_blocking.hpp>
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

std::vector<collections::StoredEnvVar> stored_variables(const std::vector<payload::AppEnvVarState>& variables) {
  std::vector<collections::StoredEnvVar> out;
  out.reserve(variables.size());
  for (const payload::AppEnvVarState& v : variables) out.push_back({v.name, v.value, v.enabled, v.is_secret});
  return out;
}

// The secret values of the global environments and the collections'
// environments, from the secret store. One that cannot be read stays empty
// and is marked with why (saving it keeps the stored value); the state
// still loads. The store may wait on the keyring: run off the runtime's
// threads.
void resolve_secrets(const AppHandle& app, payload::StringMap<payload::AppEnvironment>* globals,
                     std::vector<payload::AppDynamoRequestCollection>* request_collections) {
  namespace older = corvabel::wexl::legacy;
  auto store = secret_store(app);
  const collections::EnvironmentSecrets secrets(*store);
  if (globals != nullptr) {
    for (auto& [name, environment] : *globals) {
      older::environments::resolve_environment_secrets(secrets, collections::SecretScope::global(), name,
                                                       environment.variables);
    }
  }
  if (request_collections != nullptr) older::environments::resolve_collection_secrets(*request_collections, secrets);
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
  std::mutex mutex;  // guards done and given_up
  bool done = false;
  bool given_up = false;
  payload::StringMap<payload::AppEnvironment> globals;
  std::optional<std::vector<payload::AppDynamoRequestCollection>> collections;
};

// Every secret variable without a value, marked as waiting for the keyring.
void mark_not_answered(std::vector<payload::AppEnvVarState>& variables) {
  for (payload::AppEnvVarState& variable : variables) {
    if (variable.is_secret && variable.value.empty()) variable.unreadable = std::string(kNotAnsweredYet);
  }
}

// The read values put into the variables still waiting for them: those of
// the same environment and name, still secret and empty, and still marked.
void fill_waiting(std::vector<payload::AppEnvVarState>& variables, const std::vector<payload::AppEnvVarState>& read) {
  for (payload::AppEnvVarState& variable : variables) {
    if (!variable.is_secret || !variable.value.empty() || variable.unreadable != kNotAnsweredYet) continue;
    for (const payload::AppEnvVarState& found : read) {
      if (found.name != variable.name || !found.is_secret) continue;
      variable.value = found.value;
      variable.unreadable = found.unreadable;
      break;
    }
  }
}

Task<void> apply_late_secrets(AppHandle app, std::shared_ptr<SecretsRead> read) {
  auto begin = app_runtime::begin_app_state_edit(app);
  auto edit = co_await std::move(begin);
  if (!edit) co_return;
  payload::AppStatePayload& state = edit->payload();
  for (auto& [name, environment] : state.environments) {
    if (auto found = read->globals.find(name); found != read->globals.end())
      fill_waiting(environment.variables, found->second.variables);
  }
  if (read->collections) {
    for (payload::AppDynamoRequestCollection& collection : state.request_collections) {
      for (const payload::AppDynamoRequestCollection& other : *read->collections) {
        if (other.folder_path != collection.folder_path) continue;
        for (auto& [name, environment] : collection.collection_environments) {
          if (auto found = other.collection_environments.find(name); found != other.collection_environments.end())
            fill_waiting(environment.variables, found->second.variables);
        }
      }
    }
  }
  if (auto committed = std::move(*edit).commit(); !committed)
    log::error(kTarget, "Failed to put the secret values into the state: {}", committed.error());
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
    detail::resolve_secrets(app, &read->globals, read->collections ? &*read->collections : nullptr);
    std::lock_guard lock(read->mutex);
    read->done = true;
    if (read->given_up) app.runtime().spawn(detail::apply_late_secrets(app, read)).detach();
  });
  auto limited = platform::async::timeout(detail::kSecretWait, std::move(resolve));
  (void)co_await std::move(limited);
  {
    std::lock_guard lock(read->mutex);
    if (read->done) {
      input.environments = std::move(read->globals);
      if (collections && read->collections) *collections = std::move(*read->collections);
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
  auto resolve =
      platform::async::run_blocking([&] { detail::resolve_secrets(app, nullptr, &reloaded->request_collections); });
  co_await std::move(resolve);
  edit->payload() = std::move(*reloaded);
  co_return std::move(*edit).commit();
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
  // An unknown name is refused before any value is kept under it.
  auto known = detail::with_db(app, [&](platform::sqlite::Connection& db) -> std::expected<void, std::string> {
    auto environment = store::EnvironmentRepository(db).get_by_name(name);
    if (!environment) return detail::Failure(environment.error().message());
    return {};
  });
  if (!known) co_return known;
  // A secret sent back empty is cleared, unless it is one whose value could
  // not be read: that one keeps it, and the state shows why it cannot be read.
  auto secret_store_of_app = secret_store(app);
  auto keep = platform::async::run_blocking([&] {
    const collections::EnvironmentSecrets secrets(*secret_store_of_app);
    auto kept = secrets.keep(collections::SecretScope::global(), name, detail::stored_variables(variables),
                             corvabel::wexl::legacy::environments::left_unread(variables));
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
  auto deleted = detail::with_db(app, [&](platform::sqlite::Connection& db) -> std::expected<void, std::string> {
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
    return collections::EnvironmentSecrets(*secret_store_of_app).forget(collections::SecretScope::global(), name);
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
