// Runs DSQL operations of one request run, one per input line, through the
// desktop's DSQL handler over an application data directory:
//
//   wexl-dsql --data-dir DIR [--dial HOST:PORT [--database NAME]]
//
// Each stdin line is {"kind", "fields", "clusterArn", "role", "profile",
// "cancelAfterMs", "deadlineMs", "cancelOnLine"}; it prints
// {"ok":true,"value","warnings"} or
// {"ok":false,"code","message","details","warnings","awsError"}, values as
// plain JSON. With "cancelOnLine" true the next stdin line (any text),
// read while the operation runs, cancels it. The run's connections are kept
// from one line to the next and closed at the end of the input. --dial
// connects to that address instead of the cluster's (a local PostgreSQL
// server), --database to another database of it. Exit 2 on bad usage.

#include <charconv>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>
#include <platform/aws/credentials_provider.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/core/wexl/operation_kind.hpp>
#include <corvabel/dsql/wexl.hpp>

#include "corvabel/wexl/aws_executor/connection.hpp"
#include "corvabel/wexl/dsql/dsql.hpp"

namespace {

namespace async = platform::async;
namespace json = platform::json;
namespace dw = corvabel::dsql::wexl;
namespace wd = corvabel::wexl::dsql;
namespace executor = corvabel::wexl::aws_executor;
using corvabel::core::wexl::Operation;
using corvabel::core::wexl::OperationKind;
using corvabel::core::wexl::control::OperationControl;
using corvabel::core::wexl::control::RunControl;
using corvabel::core::wexl::value::Value;

using Executed = std::expected<corvabel::core::wexl::control::ExecutionSuccess, executor::ExecutionFailure>;

// Returns the exit code, so main can report and leave in one statement.
int usage(std::string_view why) {
  std::cerr << "wexl-dsql: " << why << "\nusage: wexl-dsql --data-dir DIR [--dial HOST:PORT]\n";
  return 2;
}

std::optional<dw::DialOverride> parse_dial(std::string_view text) {
  // Splits at the last colon, so a host may contain colons itself: "::1:5432" gives host "::1" and
  // port 5432. Text without a colon, or with nothing before its only colon, is refused.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  unsigned port = 0;
  const std::string_view digits = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole rest must be digits: "5432x" stops early and is refused, as is an empty port. The
  // range check comes before the cast to 16 bits, where 70000 would otherwise wrap to 4464.
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
  return dw::DialOverride{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(port), std::nullopt};
}

std::optional<OperationKind> kind_of(std::string_view text) {
  const auto texts = corvabel::core::wexl::operation_kind_texts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The position in the text table is taken as the enum value, so the table must keep the order
    // of OperationKind.
    if (texts[i] == text) return static_cast<OperationKind>(i);
  }
  return std::nullopt;
}

// A missing member, one that is not a number and one that does not fit an int64 all read as
// absent. The line must already be known to be an object.
std::optional<std::int64_t> number_member(const json::Value& line, std::string_view key) {
  const json::Value* found = line.as_object().find(key);
  if (!found || !found->is_number()) return std::nullopt;
  auto n = found->to_int64();
  return n ? std::optional<std::int64_t>(*n) : std::nullopt;
}

// A missing member and one of another type both give an empty string, so callers cannot tell them
// apart.
std::string text_member(const json::Value& line, std::string_view key) {
  const json::Value* found = line.as_object().find(key);
  return found && found->is_string() ? found->as_string() : std::string();
}

// Takes the control by value because the coroutine outlives the call that creates it; the copy
// lives in its frame during the sleep.
async::Task<void> cancel_after(OperationControl control, std::int64_t ms) {
  co_await async::sleep(std::chrono::milliseconds(ms));
  control.cancel();
}

// The pointers are borrowed: what they point to must stay alive until the task ends. main ensures
// this by blocking on the task while its locals are in scope.
async::Task<Executed> run_operation(executor::DsqlRunSession* session, const Operation* operation,
                                    const executor::DsqlTarget* target,
                                    const corvabel::wexl::execution::DsqlClusterNetwork* network,
                                    platform::aws::ClientConfig config, OperationControl control) {
  auto running = session->execute(*operation, *target, *network, std::move(config), control);
  co_return co_await std::move(running);
}

async::Task<void> close_session(executor::DsqlRunSession* session) {
  auto closing = session->close();
  co_await std::move(closing);
}

// Writes a member into an object the caller has already opened and will close. No warnings gives
// an empty array, so the key is present in successes and failures alike.
void write_warnings(json::Writer& writer, const std::vector<std::string>& warnings) {
  writer.key("warnings").begin_array();
  for (const auto& w : warnings) writer.string(w);
  writer.end_array();
}

std::string failure_line(const executor::ExecutionError& error, const std::vector<std::string>& warnings) {
  std::string text;
  json::Writer writer(text);
  writer.begin_object().key("ok").boolean(false).key("code").string(error.code).key("message").string(error.message);
  writer.key("details");
  if (error.details) {
    writer.value(*error.details);
  } else {
    writer.null();
  }
  write_warnings(writer, warnings);
  writer.member("awsError", error.aws_error);
  writer.end_object();
  return text;
}

std::string executed_line(const Executed& executed) {
  if (!executed) return failure_line(executed.error().error, executed.error().warnings);
  std::string text;
  json::Writer writer(text);
  writer.begin_object().key("ok").boolean(true).key("value");
  auto value = corvabel::core::wexl::value::to_json_text(executed->result);
  if (value) {
    // The value is JSON text already; writing it as a string would quote it a second time.
    writer.raw(*value);
  } else {
    writer.null();
  }
  write_warnings(writer, executed->warnings);
  writer.end_object();
  return text;
}

// Gives the driver's own refusals the same form as failures of an operation, so whoever reads the
// output needs to parse only one format.
executor::ExecutionError usage_error(std::string message) {
  return executor::ExecutionError{"WEXL_USAGE", std::move(message), std::nullopt, std::nullopt};
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> data_dir;
  std::optional<dw::DialOverride> dial;
  std::optional<std::string> database;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option given last, without its value, fails this test and ends up reported as an unknown
    // argument.
    if (arg == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (arg == "--dial" && i + 1 < argc) {
      dial = parse_dial(argv[++i]);
      if (!dial) return usage("--dial needs HOST:PORT");
    } else if (arg == "--database" && i + 1 < argc) {
      database = argv[++i];
    } else {
      return usage("unknown argument " + std::string(arg));
    }
  }
  if (!data_dir) return usage("--data-dir is required");
  // Checked after the loop so that --database may come before --dial. The name is carried inside
  // the dial override and has no place without one.
  if (database) {
    if (!dial) return usage("--database needs --dial");
    dial->database = database;
  }

  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto factory = std::make_shared<dw::TlsConnectorFactory>(*data_dir, dial);
  const wd::DsqlWexlHandler handler(factory);
  // One session serves the whole input, which is what lets connections carry over between lines.
  // It is declared after the runtime, so it is destroyed before it.
  std::unique_ptr<executor::DsqlRunSession> session = handler.begin_run();
  const auto networks = wd::network_source(dw::DsqlNetworkSettings::app_database(*data_dir));
  const RunControl run(runtime.clock_ptr());
  run.start_request(std::nullopt);

  std::string input;
  // Each non-empty line read here yields one output line, also when it is refused. std::endl
  // flushes it, so a caller on a pipe can wait for the answer before sending the next line.
  while (std::getline(std::cin, input)) {
    if (input.empty()) continue;
    auto parsed = json::parse(input);
    if (!parsed || !parsed->is_object()) {
      std::cout << failure_line(usage_error("Each line must be a JSON object"), {}) << std::endl;
      continue;
    }
    const json::Value& line = *parsed;
    const std::optional<OperationKind> kind = kind_of(text_member(line, "kind"));
    if (!kind) {
      std::cout << failure_line(usage_error("Unknown kind"), {}) << std::endl;
      continue;
    }
    Operation operation;
    operation.kind = *kind;
    if (const json::Value* fields = line.as_object().find("fields")) {
      Value converted = dw::to_native::convert(*fields);
      // Anything that does not convert to a map leaves the operation's fields as they were
      // default-made.
      if (auto* map = converted.if_native_map()) operation.fields = std::move(*map);
    }
    corvabel::core::wexl::value::Map connection_fields;
    connection_fields.emplace("clusterArn", Value::string(text_member(line, "clusterArn")));
    connection_fields.emplace("databaseRole", Value::string(text_member(line, "role")));
    const std::string profile = text_member(line, "profile");
    // The ARN and role are passed on even when empty, leaving the decision to dsql_target, while
    // an empty profile is left out altogether.
    if (!profile.empty()) connection_fields.emplace("profileName", Value::string(profile));
    auto target = executor::connection::dsql_target(connection_fields);
    if (!target) {
      std::cout << failure_line(executor::ExecutionError::from(target.error()), {}) << std::endl;
      continue;
    }
    auto network = networks->network_for(target->cluster_arn);
    if (!network) {
      executor::ExecutionError error{"WEXL_IO", "The DSQL network settings could not be read from the app database",
                                     std::nullopt, std::nullopt};
      std::cout << failure_line(error, {}) << std::endl;
      continue;
    }
    platform::aws::ClientConfig config;
    // The region comes from the resolved target, but the credentials are fixed local ones,
    // whatever profile the line names.
    config.region = target->region;
    config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(
        platform::aws::Credentials("AKIDLOCALTEST", "local-test-secret", {}));

    std::optional<std::chrono::milliseconds> deadline;
    if (auto ms = number_member(line, "deadlineMs")) deadline = std::chrono::milliseconds(*ms);
    // Must come before the two cancellers below, which each hold a copy of this control.
    const OperationControl control = run.start_operation(deadline);
    std::optional<async::JoinHandle<void>> canceller;
    if (auto ms = number_member(line, "cancelAfterMs")) canceller = runtime.spawn(cancel_after(control, *ms));
    std::optional<std::thread> cancel_reader;
    if (const json::Value* on_line = line.as_object().find("cancelOnLine");
        on_line && on_line->is_bool() && on_line->as_bool()) {
      // Reads on its own thread because the main thread blocks on the operation. The end of the
      // input also ends getline, so closing stdin cancels too.
      cancel_reader.emplace([control] {
        std::string ignored;
        std::getline(std::cin, ignored);
        control.cancel();
      });
    }

    // The result has two layers: the outer one tells whether the task itself ran through, the
    // inner one whether the operation succeeded.
    auto executed =
        runtime.block_on(run_operation(session.get(), &operation, &*target, &*network, std::move(config), control));
    // Stops a timer that is still waiting: with cancelAfterMs 5000 and an operation done after 20
    // ms, it would otherwise sleep on into the following lines.
    if (canceller) canceller->abort();
    // Joining before the next getline keeps two threads from reading stdin at once. It waits until
    // the cancel line or the end of input arrives, even if the operation has finished, so the
    // caller must send one or the other.
    if (cancel_reader) cancel_reader->join();
    if (!executed) {
      std::cout << failure_line(usage_error("the operation's task failed: " + executed.error().message()), {})
                << std::endl;
      continue;
    }
    std::cout << executed_line(*executed) << std::endl;
  }
  (void)runtime.block_on(close_session(session.get()));
  // Failed operations do not change the exit code; they show only in the printed lines.
  return 0;
}
