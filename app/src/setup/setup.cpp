#include "corvabel_lib/setup/setup.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <platform/async/runtime.hpp>

#include "corvabel/app/log/log_retention.hpp"
#include "corvabel/app/runtime_paths.hpp"
#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/commands/login.hpp"
#include "corvabel_lib/commands/wexl.hpp"
#include "corvabel_lib/host/aws_config_watcher.hpp"
#include "corvabel_lib/host/credentials.hpp"
#include "corvabel_lib/host/secrets.hpp"
#include "corvabel_lib/host/state_refresh.hpp"
#include "corvabel_lib/service/abandoned_files.hpp"
#include "corvabel_lib/service/app_update_service.hpp"
#include "corvabel_lib/service/athena_query_service.hpp"
#include "corvabel_lib/service/collection_watcher.hpp"
#include "corvabel_lib/service/discovery_run.hpp"
#include "corvabel_lib/service/dsql_session_manager/desktop.hpp"
#include "corvabel_lib/service/dynamo_table_service.hpp"
#include "corvabel_lib/service/dynamo_table_truncate.hpp"
#include "corvabel_lib/service/full_table_export/manager.hpp"
#include "corvabel_lib/service/snapshot_query_runs.hpp"
#include "corvabel_lib/service/table_filter_path_service.hpp"
#include "corvabel_lib/service/table_import/manager.hpp"
#include "platform/base/log.hpp"

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>

namespace corvabel_lib::setup {
namespace {

namespace log = platform::base::log;
constexpr std::string_view kTarget = "corvabel_lib";
constexpr std::size_t kKeptLogArchives = 5;

void write_line(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Signalled when the background start task has ended, however it ended.
struct BackgroundStart {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;  // guarded by mutex

  void mark_ended() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    ended_cv.notify_all();
  }
};

// Marks the background start ended when the task's frame goes, also when the
// task is aborted at shutdown.
class EndedOnExit {
 public:
  explicit EndedOnExit(std::shared_ptr<BackgroundStart> state) : state_(std::move(state)) {}
  EndedOnExit(const EndedOnExit&) = delete;
  EndedOnExit& operator=(const EndedOnExit&) = delete;
  ~EndedOnExit() {
    if (state_) state_->mark_ended();
  }

 private:
  std::shared_ptr<BackgroundStart> state_;
};

// Opens "corvabel.db" in the application data directory, bringing its schema
// up to date, and registers it.
std::expected<void, std::string> setup_app_state(const host::AppHandle& app, const corvabel::app::ShellPaths& shell) {
  auto data_dir = corvabel::app::runtime_paths::app_data_dir(shell);
  if (!data_dir) return std::unexpected("IO error: " + data_dir.error().message);
  auto connection = corvabel::local_store::setup_db_at(*data_dir / corvabel::local_store::kStoreFileName);
  if (!connection) return std::unexpected(connection.error().message());
  app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
  return {};
}

}  // namespace

void prune_old_logs(const corvabel::app::ShellPaths& shell) {
  auto log_dir = shell.app_log_dir();
  if (!log_dir) {
    log::error(kTarget, "Failed to resolve the log directory: {}", log_dir.error().message);
    return;
  }
  if (auto pruned = corvabel::app::log::prune_log_archives(*log_dir, "main", kKeptLogArchives); !pruned) {
    log::error(kTarget, "Failed to prune old log files: {}", pruned.error().message);
  }
}

StartupConsole StartupConsole::standard() {
  return {[](std::string_view line) { write_line(stdout, line); },
          [](std::string_view line) { write_line(stderr, line); }};
}

void register_managed_state(const host::AppHandle& app) {
  app_runtime::register_app_state(app);
  service::app_update_service::register_pending_update(app);
  service::table_filter_path_service::register_catalog_manager(app);
  service::dynamo_table_service::register_client_cache(app);
  service::discovery_run::register_discovery_runs(app);
  commands::wexl::register_desktop_state(app);
}

std::expected<void, std::string> setup_app(const host::AppHandle& app, const corvabel::app::ShellPaths& shell,
                                           StartupConsole console) {
  // 1. Old log archives.
  prune_old_logs(shell);

  // 2. The local database; its failure ends start-up.
  if (auto opened = setup_app_state(app, shell); !opened) return opened;

  // 3. The console sign-in desktop state.
  commands::login::register_login_state(app);

  // 4. The export manager; jobs a previous run left active are failed, and
  // start-up goes on when that cannot be written.
  auto exports = service::full_table_export::register_export_manager(app);
  if (auto repaired = exports->reconcile_persisted_jobs(app); !repaired) {
    log::error(kTarget, "Failed to reconcile export jobs: {}", repaired.error());
  }
  // What killed runs left in the data folder goes, unless another process
  // of the application works in it too (its files could be in use).
  if (auto claimed_dir = corvabel::app::runtime_paths::app_data_dir(shell)) {
    if (service::abandoned_files::claim_data_folder(app, *claimed_dir)) {
      service::abandoned_files::remove_abandoned(app, *claimed_dir);
    }
  }

  // 5. The import manager: jobs a previous run left unfinished become failed
  // (a failure is logged and start-up goes on), before any command can start
  // or look at a job.
  auto import_manager = std::make_shared<service::table_import::TableImportManager>();
  auto reconciled = app.runtime().block_on(import_manager->reconcile_persisted_jobs(app));
  if (!reconciled) {
    log::error(kTarget, "Failed to reconcile import jobs: {}", reconciled.error().message());
  } else if (!*reconciled) {
    log::error(kTarget, "Failed to reconcile import jobs: {}", reconciled->error());
  }
  service::table_import::register_table_import_manager(app, std::move(import_manager));

  // 6. The truncate manager. 7. Seam: the Athena query manager with the
  // pruning of old query results.
  service::dynamo_table_service::register_truncate_manager(app);
  service::athena_query_service::register_query_manager(app);
  // Query folders of earlier runs can no longer be acknowledged: those a day
  // old go now (without a data directory there is nothing to prune).
  if (auto athena_data_dir = corvabel::app::runtime_paths::app_data_dir(shell)) {
    service::athena_query_service::prune_old_query_results(*athena_data_dir);
  }

  // 8. The DSQL session manager needs the data directory: without one
  // start-up ends. The credentials change hub is made here, before any
  // publisher can run, so its client-cache subscriber stands first.
  auto data_dir = corvabel::app::runtime_paths::app_data_dir(shell);
  if (!data_dir) return std::unexpected(data_dir.error().message);
  (void)host::credentials_change_hub(app);
  host::register_secret_store(app, *data_dir);
  service::dsql_session_manager::desktop::register_manager(app, *data_dir);

  // 9. The background start task; nothing here waits for it.
  auto background = std::make_shared<BackgroundStart>();
  if (!app.manage(background)) background = app.try_state<BackgroundStart>();
  app.runtime().spawn(initialize_in_background(app, std::move(console))).detach();

  // 10-11. The main window is the desktop shell's (created when missing, then sized).
  return {};
}

platform::async::Task<void> initialize_in_background(host::AppHandle app, StartupConsole console) {
  EndedOnExit ended(app.try_state<BackgroundStart>());
  console.out("Initializing profiles in background");
  auto refresh = host::refresh_app_state(app);
  auto refreshed = co_await std::move(refresh);
  if (refreshed) {
    console.out("Successfully initialized profiles");
  } else {
    console.out("Failed to initialize profiles: " + refreshed.error());
  }
  if (auto watching = service::collection_watcher::start_watching_collections(app); !watching) {
    std::fputs(("Failed to start collection watcher: " + watching.error() + "\n").c_str(), stderr);
  }
  auto watcher = host::aws_config_watcher::start(app);
  if (watcher) {
    app.manage(std::move(*watcher));
  } else {
    log::error(kTarget, "Failed to start AWS config watcher: {}", watcher.error());
  }
}

void begin_exit(const host::AppHandle& app) {
  service::snapshot_query_service::snapshot_query_runs(app)->close();
  // Calls waiting on the keyring end now: quitting never waits on it.
  host::close_secret_store(app);
}

void shutdown_app(const host::AppHandle& app) {
  begin_exit(app);
  service::dsql_session_manager::desktop::shutdown_registered_manager(app);
}

void wait_for_background_start(const host::AppHandle& app) {
  auto background = app.try_state<BackgroundStart>();
  if (!background) return;
  std::unique_lock lock(background->mutex);
  background->ended_cv.wait(lock, [&] { return background->ended; });
}

}  // namespace corvabel_lib::setup
