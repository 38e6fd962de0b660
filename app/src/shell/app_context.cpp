/*
 * Turns the process environment, the shell's paths and the embedded assets into an AppContext, or
 * into an error string naming the first thing missing. build_app_context does the checks and fills
 * in the two path scopes; it touches no shared state. build_on_context_thread runs a build
 * callable on a joined thread and folds a throw, an error value and a thread that won't start into
 * the same expected type.
 */
#include "shell/app_context.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "corvabel/app/runtime_paths.hpp"

namespace corvabel_lib::shell {
namespace {

namespace fs = std::filesystem;

// A variable set to the empty string counts as unset, so callers never see an empty value.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Lives on the stack of build_on_context_thread; the new thread writes `result`, which is read
// only after the join.
struct ThreadJob {
  std::function<std::expected<AppContext, std::string>()> build;
  std::optional<std::expected<AppContext, std::string>> result;
};

// Catches everything, since an exception leaving a thread's entry function would terminate the
// process.
void* run_job(void* data) {
  auto* job = static_cast<ThreadJob*>(data);
  try {
    job->result = job->build();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}

}  // namespace

// Leaves downloads_dir empty; the caller sets it before building if that folder is to be openable.
ContextEnvironment ContextEnvironment::from_process() {
  ContextEnvironment environment;
  environment.home = env("HOME");
  environment.aws_config_file = env("AWS_CONFIG_FILE");
  environment.aws_shared_credentials_file = env("AWS_SHARED_CREDENTIALS_FILE");
  environment.aws_login_cache_directory = env("AWS_LOGIN_CACHE_DIRECTORY");
  return environment;
}

std::expected<AppContext, std::string> build_app_context(const corvabel::app::ShellPaths& paths,
                                                         const ContextEnvironment& environment,
                                                         std::span<const platform::webview::EmbeddedAsset> assets) {
  if (platform::webview::AssetCatalog(assets).find("index.html") == nullptr) {
    return std::unexpected(std::string("the embedded front end has no index.html"));
  }
  if (!environment.home || !fs::path(*environment.home).is_absolute()) {
    return std::unexpected(std::string("Home directory not found"));
  }
  const fs::path home(*environment.home);
  auto data_dir = corvabel::app::runtime_paths::app_data_dir(paths);
  if (!data_dir) return std::unexpected("Unable to resolve app data directory: " + data_dir.error().message);
  auto log_dir = paths.app_log_dir();
  if (!log_dir) return std::unexpected("Unable to resolve app log directory: " + log_dir.error().message);

  // The AWS files hold credentials: never readable or openable from the page.
  std::vector<fs::path> denied = {home / ".aws"};
  for (const auto& file :
       {environment.aws_config_file, environment.aws_shared_credentials_file, environment.aws_login_cache_directory}) {
    if (file && fs::path(*file).is_absolute()) denied.emplace_back(*file);
  }

  AppContext context;
  context.product_name = std::string(kProductName);
  context.version = std::string(kVersion);
  context.identifier = std::string(corvabel::app::kAppIdentifier);
  context.assets = assets;
  // Only these three result folders are readable, while the whole data folder is openable below.
  // `denied` is passed without a move because the second scope still needs it.
  context.readable_files = platform::webview::PathScope(
      {*data_dir / "athena-queries", *data_dir / "snapshot_queries", *data_dir / "sql-results"}, denied);
  std::vector<fs::path> openable = {*data_dir, *log_dir};
  if (environment.downloads_dir && environment.downloads_dir->is_absolute()) {
    openable.push_back(*environment.downloads_dir);
  }
  context.openable_paths = platform::webview::PathScope(std::move(openable), std::move(denied));
  return context;
}

std::expected<AppContext, std::string> build_on_context_thread(
    std::function<std::expected<AppContext, std::string>()> build) {
  ThreadJob job{std::move(build), std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int rc = pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread{};
  // pthread calls return their error code rather than setting errno, so rc carries the first
  // failure to strerror.
  if (rc == 0) rc = pthread_create(&thread, &attributes, &run_job, &job);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    return std::unexpected("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  // The outer test is for an empty optional, the inner one for a failed build. A missing HOME, for
  // example, ends as "the generated application context panicked during its creation: Home
  // directory not found".
  if (!job.result || !*job.result) {
    const std::string reason = job.result ? job.result->error() : std::string("no result");
    return std::unexpected("the generated application context panicked during its creation: " + reason);
  }
  return std::move(**job.result);
}

}  // namespace corvabel_lib::shell
