/*
 * Brings the back end up once and takes it down again: it reads the shell's paths, installs the
 * log sink, prunes old logs and then checks that the application data directory resolves. That
 * last check alone decides the returned status, 0 or 1.
 */
#include "corvabel_lib/run.hpp"

#include <cstdio>
#include <memory>

#include "corvabel/app/log/logger.hpp"
#include "corvabel/app/runtime_paths.hpp"
#include "corvabel/app/shell_paths.hpp"
#include "corvabel_lib/setup/setup.hpp"

namespace corvabel_lib {
namespace {

namespace log = platform::base::log;
constexpr std::string_view kTarget = "corvabel_lib";

}  // namespace

int run() {
  const corvabel::app::ShellPaths shell = corvabel::app::ShellPaths::from_process_environment();

  // Logging first, so every later step can report.
  corvabel::app::log::LoggerOptions options;
  const auto log_dir = shell.app_log_dir();
  // Without a log directory the options keep their default, and the logger is still built and
  // installed.
  if (log_dir) options.directory = *log_dir;
  auto logger = std::make_shared<corvabel::app::log::Logger>(std::move(options));
  platform::base::log::install_sink(logger);

  setup::prune_old_logs(shell);

  int status = 0;
  if (const auto data_dir = corvabel::app::runtime_paths::app_data_dir(shell)) {
    log::info(kTarget, "corvabel starting; application data directory {}", data_dir->string());
  } else {
    // The failure does not return at once, so this error still passes through the flush below
    // before status 1 is handed back.
    log::error(kTarget, "Failed to resolve the application data directory: {}", data_dir.error().message);
    status = 1;
  }

  // Everything logged so far reaches the file (and standard output) before
  // the process ends.
  logger->flush();
  platform::base::log::install_sink(nullptr);
  if (status == 0) {
    std::puts("corvabel: the application window is not built yet; the back end started and stops now.");
    std::fflush(stdout);
  }
  return status;
}

}  // namespace corvabel_lib
