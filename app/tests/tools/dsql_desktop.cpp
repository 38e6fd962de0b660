// dsql-desktop: the desktop DSQL connector from the command line, for tests.
//
//   dsql-desktop connect CONNECTION_ID [TAB_ID] [--at EPOCH]
//
// Opens one connection of the saved connection CONNECTION_ID through a
// DesktopConnector made as the session manager's environment makes it, over
// the store of the application data folder (QOVA_APP_DATA_DIR), in a test
// mode (the test endpoint table is loaded). It runs SELECT current_user and
// prints every emitted event as {"event","payload"}, then {"ok":true,"user"}
// or {"ok":false,"kind","message"}, one JSON line each. With --at, IAM
// tokens are signed at that second (the profile's configuration is built as
// the connector builds it, with its signing clock frozen), so a test server
// can know the token as the role's password.

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include <corvabel/app/runtime_paths.hpp>
#include <corvabel/app/shell_paths.hpp>
#include <corvabel/app/test_endpoints.hpp>
#include <corvabel/aws_auth/shared_config.hpp>
#include <corvabel/dsql/auth.hpp>
#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <corvabel/protocol/dsql/error_kind.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/dsql_session_manager/desktop.hpp"

namespace {

namespace desktop = corvabel_lib::service::dsql_session_manager::desktop;
namespace dsql = corvabel::dsql;

std::mutex out_mutex;
std::FILE* json_out = stdout;  // standard output, kept for the JSON lines

void print_line(const std::string& line) {
  std::lock_guard guard(out_mutex);
  std::fwrite(line.data(), 1, line.size(), json_out);
  std::fputc('\n', json_out);
  std::fflush(json_out);
}

class PrintingSink final : public corvabel::app::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view name, std::string payload_json) override {
    auto payload = platform::json::parse(payload_json);
    platform::json::Object line{{"event", name}, {"payload", payload ? std::move(*payload) : platform::json::Value()}};
    print_line(platform::json::to_json_text(platform::json::Value(std::move(line))));
    return {};
  }
};

void print_failure(const dsql::DsqlError& error) {
  std::string text;
  platform::json::Writer w(text);
  w.begin_object().member("ok", false).member("kind", error.protocol_kind()).member("message", error.display());
  w.end_object();
  print_line(text);
}

int usage() {
  std::fputs("usage: dsql-desktop connect CONNECTION_ID [TAB_ID] [--at EPOCH]\n", stderr);
  return 2;
}

platform::async::Task<int> run(corvabel_lib::host::AppHandle app, std::shared_ptr<desktop::Shared> shared,
                               std::string connection_id, std::optional<std::string> tab_id,
                               std::optional<long long> at) {
  if (at) {
    // The configuration the connector would build, signing at a fixed second.
    auto target = desktop::connect_target(app, connection_id);
    if (target) {
      if (auto identity = dsql::ClusterIdentity::parse(target->connection.cluster_arn)) {
        auto building = corvabel::aws_auth::config_with_mfa_cache(target->connection.profile_name, identity->region);
        platform::aws::ClientConfig config = co_await std::move(building);
        const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(*at));
        config.signing_clock = [when] { return when; };
        shared->sdk_configs.insert(target->connection.profile_name, identity->region, std::move(config));
      }
    }
  }
  desktop::DesktopConnector connector(connection_id, desktop::connector_scope(tab_id), shared);
  auto connecting = connector.connect();
  auto connected = co_await std::move(connecting);
  if (!connected) {
    print_failure(connected.error());
    co_return 1;
  }
  dsql::CollectRows rows;
  auto querying = (*connected)->simple_query("SELECT current_user", dsql::ErrorContext::Other, rows);
  auto queried = co_await std::move(querying);
  (*connected)->abort();
  if (!queried) {
    print_failure(queried.error().error);
    co_return 1;
  }
  std::string user;
  if (!rows.rows.empty() && !rows.rows.front().empty() && rows.rows.front().front()) user = *rows.rows.front().front();
  std::string text;
  platform::json::Writer w(text);
  w.begin_object().member("ok", true).member("user", user).end_object();
  print_line(text);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "connect") return usage();
  std::string connection_id = argv[2];
  std::optional<std::string> tab_id;
  std::optional<long long> at;
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--at" && i + 1 < argc) {
      at = std::stoll(argv[++i]);
    } else if (!tab_id && !arg.starts_with("--")) {
      tab_id = std::string(arg);
    } else {
      return usage();
    }
  }
  if (auto loaded = corvabel::app::load_test_endpoints(); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 2;
  }
  // Whatever else writes to standard output (the store's start-up lines)
  // lands on standard error.
  const int json_fd = ::dup(STDOUT_FILENO);
  json_out = json_fd >= 0 ? ::fdopen(json_fd, "w") : nullptr;
  if (json_out == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("dsql-desktop");
    return 2;
  }
  const auto shell = corvabel::app::ShellPaths::from_process_environment();
  auto data_dir = corvabel::app::runtime_paths::app_data_dir(shell);
  if (!data_dir) {
    std::fprintf(stderr, "no application data folder: %s\n", data_dir.error().message.c_str());
    return 2;
  }
  auto db = corvabel::local_store::setup_db_at(*data_dir / corvabel::local_store::kStoreFileName);
  if (!db) {
    std::fprintf(stderr, "the store could not be opened: %s\n", db.error().message().c_str());
    return 2;
  }
  platform::async::init_shared_runtime();
  int status = 1;
  {
    corvabel_lib::host::AppHandle app(std::make_shared<PrintingSink>());
    app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*db)));
    auto shared = std::make_shared<desktop::Shared>(corvabel_lib::host::WeakAppHandle(app), *data_dir);
    auto result = platform::async::block_on(run(app, shared, connection_id, tab_id, at));
    status = result ? *result : 1;
  }
  platform::async::shutdown_shared_runtime();
  return status;
}
