#include "corvabel_lib/run.hpp"

#include <cstdio>
#include <memory>

#include "corvabel_lib/log/logger.hpp"
#include "corvabel_lib/runtime_paths.hpp"
#include "corvabel_lib/setup/setup.hpp"
#include "corvabel_lib/shell_paths.hpp"

namespace corvabel_lib {
namespace {

constexpr std::string_view kTarget = "corvabel_lib";

}  // namespace

int run() {
  const ShellPaths shell = ShellPaths::from_process_environment();

  // Logging first, so every later step can report.
  log::LoggerOptions options;
  const auto log_dir = shell.app_log_dir();
  if (log_dir) options.directory = *log_dir;
  auto logger = std::make_shared<log::Logger>(std::move(options));
  log::install_logger(logger);

  setup::prune_old_logs(shell);

  int status = 0;
  if (const auto data_dir = runtime_paths::app_data_dir(shell)) {
    log::info(kTarget, "corvabel starting; application data directory {}", data_dir->string());
  } else {
    log::error(kTarget, "Failed to resolve the application data directory: {}", data_dir.error().message);
    status = 1;
  }

  // Everything logged so far reaches the file (and standard output) before
  // the process ends.
  logger->flush();
  log::install_logger(nullptr);
  if (status == 0) {
    std::puts("corvabel: the application window is not built yet; the back end started and stops now.");
    std::fflush(stdout);
  }
  return status;
}

}  // namespace corvabel_lib
