#pragma once

// The start-up of the back end that needs no window: the managed values the
// application builder registers, the setup step and the background start
// task. The desktop shell calls these from its builder and its "ready"
// event, then creates and sizes the main window; the headless runner calls
// them alone. Each feature wires its manager in here as it arrives.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <platform/async/task.hpp>

#include "corvabel/app/shell_paths.hpp"
#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::setup {

// Where start-up writes its plain lines. The application writes them to
// standard output and standard error; the headless runner sends both to
// standard error, keeping standard output for its JSON lines.
struct StartupConsole {
  std::function<void(std::string_view line)> out;
  std::function<void(std::string_view line)> err;

  [[nodiscard]] static StartupConsole standard();
};

// Removes all but the newest log archives of the log directory; a failure
// is only logged. Part of setup_app; the windowless runner calls it alone.
void prune_old_logs(const corvabel::app::ShellPaths& shell);

// The builder's shared values, in their order, as far as their features
// exist: the application state (empty), then PendingUpdate (empty).
void register_managed_state(const host::AppHandle& app);

// The setup step: prunes old log archives, opens and migrates the local
// database and registers it, creates the credentials change hub, and starts
// the background start task. Failures that are only logged do not stop it;
// the error text it returns ends start-up ("Failed to setup app: error
// encountered during setup hook: {}").
[[nodiscard]] std::expected<void, std::string> setup_app(const host::AppHandle& app,
                                                         const corvabel::app::ShellPaths& shell,
                                                         StartupConsole console);

// The background start task: loads the application state for the front end
// and starts the file watchers. Spawned by setup_app; nothing waits for it.
platform::async::Task<void> initialize_in_background(host::AppHandle app, StartupConsole console);

// Blocks until the background start task spawned by setup_app has ended
// (at once when none was started). For the headless runner and tests.
void wait_for_background_start(const host::AppHandle& app);

// The first step of exit, as soon as the window has closed or the headless
// runner's input has ended: stops the snapshot queries still running (each
// answers at once) and every one that starts later, and closes the secret
// store (calls waiting on the keyring answer at once), so nothing holds the
// process open. Safe to repeat.
void begin_exit(const host::AppHandle& app);

// At exit, once the window or the headless runner has stopped taking
// commands: begin_exit, then closes every DSQL tab session and pool. Runs at
// most once.
void shutdown_app(const host::AppHandle& app);

}  // namespace corvabel_lib::setup
