// Runs one request-document operation through the DynamoDB dispatcher and
// prints its outcome as one JSON line; wexl_op_boto3.py compares it with
// boto3 on the same moto table.
//
//   wexl-op [--endpoint URL] [--region R] [--timeout-ms N] [--cancel-after-ms N]
//           [--collection-dir D] [--app-data-dir D] OPERATION
//
// OPERATION is {"kind": "dynamodb.get", "name": "...", "fields": {...}}; the
// fields are read as plain JSON the way documents give them, typed wrappers
// such as {"N": "1.50"} included. Credentials come from AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN), else the fixed local ones.
// --timeout-ms is the operation's deadline; --cancel-after-ms cancels the run
// that long after the operation starts. The two folders are for the kinds
// that write files: "dynamodb.export" resolves a relative target path in
// --collection-dir and writes into "exports" of --app-data-dir without one
// (both the current folder when not given).
//
// Output: {"ok":true,"result":TAGGED,"elapsedMs":N} or
// {"ok":false,"error":{"code","message","awsError"?,"details"?},
//  "partial":TAGGED|null,"elapsedMs":N}, TAGGED being the tagged JSON of a
// value. Exit status 0 on success, 1 on a failed operation, 2 on bad usage.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/core/wexl/operation_kind.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/dynamodb/table_description.hpp"
#include "corvabel/dynamodb/wexl/execute.hpp"
#include "corvabel/dynamodb/wexl_export/export.hpp"

namespace {

namespace async = platform::async;
namespace json = platform::json;
namespace value = corvabel::core::wexl::value;
namespace wexl = corvabel::dynamodb::wexl;
using corvabel::core::wexl::control::OperationControl;
using corvabel::core::wexl::control::RunControl;

// Holds the parsed command line. A field left empty means the flag was not given, which differs
// from a given zero: "--timeout-ms 0" sets a deadline of zero, while no flag leaves the operation
// without one.
struct Options {
  std::optional<std::string> endpoint;
  std::string region = "us-east-1";
  std::optional<std::int64_t> timeout_ms;
  std::optional<std::int64_t> cancel_after_ms;
  std::optional<std::string> collection_dir;
  std::optional<std::string> app_data_dir;
  std::string operation;
};

// Returns the exit status for bad usage, so a caller in main can report and leave with one "return
// usage(...)".
int usage(std::string_view why) {
  std::cerr << "wexl-op: " << why
            << "\nusage: wexl-op [--endpoint URL] [--region R] [--timeout-ms N] [--cancel-after-ms N] "
               "[--collection-dir D] [--app-data-dir D] OPERATION\n";
  return 2;
}

// Reads the text with the JSON parser, so the whole argument must be one JSON number. "250" gives
// 250; "abc", "\"250\"" and "-1" give nothing, which the caller turns into a usage message.
std::optional<std::int64_t> milliseconds(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_number()) return std::nullopt;
  auto number = parsed->to_int64();
  if (!number || *number < 0) return std::nullopt;
  return *number;
}

// Gives the options, or nothing with the reason in `why`, which is left untouched on success. A
// repeated flag overwrites the earlier value, but a second OPERATION is refused.
std::optional<Options> read_options(int argc, char** argv, std::string& why) {
  Options options;
  bool have_operation = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Moves the loop's own index forward, so the value is not read again as an argument. A value
    // that itself starts with "--" is taken as it is.
    const auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> given;
    // Takes the value for the flags that need one before the chain below, whose branches read
    // `*given` without a check. A new flag with a value must be added here as well as there.
    if (arg == "--endpoint" || arg == "--region" || arg == "--timeout-ms" || arg == "--cancel-after-ms" ||
        arg == "--collection-dir" || arg == "--app-data-dir") {
      given = next();
      if (!given) {
        why = std::string(arg) + " needs a value";
        return std::nullopt;
      }
    }
    if (arg == "--endpoint") {
      options.endpoint = *given;
    } else if (arg == "--region") {
      options.region = *given;
    } else if (arg == "--timeout-ms" || arg == "--cancel-after-ms") {
      auto ms = milliseconds(*given);
      if (!ms) {
        why = std::string(arg) + " needs a whole number of milliseconds";
        return std::nullopt;
      }
      (arg == "--timeout-ms" ? options.timeout_ms : options.cancel_after_ms) = ms;
    } else if (arg == "--collection-dir") {
      options.collection_dir = *given;
    } else if (arg == "--app-data-dir") {
      options.app_data_dir = *given;
    } else if (!have_operation && !arg.starts_with("--")) {
      // A JSON object starts with a brace, so it can't be mistaken for a flag. A misspelt flag
      // does not get here and ends in the "unexpected argument" branch.
      options.operation = std::string(arg);
      have_operation = true;
    } else {
      why = "unexpected argument " + std::string(arg);
      return std::nullopt;
    }
  }
  if (!have_operation) {
    why = "OPERATION is missing";
    return std::nullopt;
  }
  return options;
}

// Uses the environment only when both the key and the secret are set and not empty. Half a pair
// falls back to the local credentials, and then the session token is not looked at either.
platform::aws::Credentials credentials() {
  const char* key = std::getenv("AWS_ACCESS_KEY_ID");
  const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
  if (key != nullptr && secret != nullptr && *key != '\0' && *secret != '\0') {
    const char* token = std::getenv("AWS_SESSION_TOKEN");
    std::optional<std::string> session;
    if (token != nullptr && *token != '\0') session = token;
    return platform::aws::Credentials(key, secret, std::move(session), std::nullopt, "environment");
  }
  return corvabel::dynamodb::local_dynamodb_credentials();
}

// Takes its arguments by value so that they live in the coroutine's frame while it sleeps. It
// cancels at the level of the run, not through the control of the one operation.
async::Task<void> cancel_after(RunControl run, std::int64_t ms) {
  co_await async::sleep(std::chrono::milliseconds(ms));
  run.cancel_request();
}

// The pointers are not owned: client, operation and options must outlive the task. They do because
// main keeps all three as locals and blocks until the task ends.
async::Task<wexl::Outcome<value::Value>> run_operation(const wexl::ddb::DynamoDbClient* client,
                                                       const corvabel::core::wexl::Operation* operation,
                                                       OperationControl control, const Options* options) {
  // Export goes to its own entry point because it needs the two folders; the other kinds share the
  // general dispatcher, which takes none.
  if (operation->kind == corvabel::core::wexl::OperationKind::dynamodb_export) {
    auto exporting = corvabel::dynamodb::wexl_export::execute(*client, *operation, control,
                                                              options->collection_dir.value_or("."),
                                                              options->app_data_dir.value_or("."));
    co_return co_await std::move(exporting);
  }
  auto running = wexl::execute(*client, *operation, control);
  co_return co_await std::move(running);
}

// Splices the tagged text in unescaped, since it is JSON already; writing it as a string would
// quote it a second time. No value becomes an explicit null, so the member is still present.
void write_tagged(json::Writer& w, const std::optional<value::Value>& v) {
  if (v) {
    w.raw(value::to_tagged_json_text(*v));
  } else {
    w.null();
  }
}

}  // namespace

// Checks the input before creating the client or the runtime, runs the one operation to its end,
// then writes one line. Bad input goes to stderr with status 2, so stdout then stays empty.
int main(int argc, char** argv) {
  std::string why;
  const std::optional<Options> options = read_options(argc, argv, why);
  if (!options) return usage(why);

  auto parsed = json::parse(options->operation);
  if (!parsed || !parsed->is_object()) return usage("OPERATION must be a JSON object");
  // This reference, and the kind and field pointers taken from it below, point into `parsed`,
  // which must stay alive while they are used.
  const json::Value& given = *parsed;
  const std::string* kind_text = given["kind"].if_string();
  if (kind_text == nullptr) return usage("OPERATION needs a \"kind\" text");
  corvabel::core::wexl::Operation operation;
  if (const json::Object* fields = given["fields"].if_object()) {
    for (const json::Member& member : *fields)
      operation.fields.insert_or_assign(member.key, value::from_json(member.value));
  }
  // Added after the fields, so a top-level name replaces a "name" given inside "fields".
  if (const std::string* name = given["name"].if_string())
    operation.fields.insert_or_assign("name", value::Value::string(*name));

  // The writer fills this buffer and it is printed once complete, so a reader of stdout does not
  // see half a JSON object.
  std::string line;
  json::Writer w(line);
  // Started before the kind lookup, so elapsedMs also covers building the client and the runtime,
  // not just the requests.
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  auto kind = corvabel::core::wexl::operation_kind_from_str(*kind_text);
  // An unknown kind counts as a failed operation, not as bad usage: it is reported as JSON with
  // status 1, so it can be compared like other failures.
  if (!kind) {
    w.begin_object().member("ok", false).key("error").begin_object();
    w.member("code", kind.error().code).member("message", kind.error().message).end_object();
    w.key("partial").null().member("elapsedMs", static_cast<std::int64_t>(elapsed_ms())).end_object();
    std::cout << line << '\n';
    return 1;
  }
  operation.kind = *kind;

  platform::aws::ClientConfig config;
  config.region = options->region;
  config.endpoint_url = options->endpoint;
  config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(credentials());
  const wexl::ddb::DynamoDbClient client(config);

  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  // Shares the runtime's clock, so deadlines and sleeps are measured on the same time.
  RunControl run(runtime.clock_ptr());
  // The request gets no limit of its own; --timeout-ms applies to the operation started below.
  run.start_request(std::nullopt);
  std::optional<async::Duration> timeout;
  if (options->timeout_ms) timeout = std::chrono::milliseconds(*options->timeout_ms);
  const OperationControl control = run.start_operation(timeout);
  // Declared after the runtime, so it is destroyed before it. It stays empty when no cancel was
  // asked for. The task is spawned just before the blocking call, so its delay counts from about
  // the operation's start.
  async::JoinHandle<void> canceller;
  if (options->cancel_after_ms) canceller = runtime.spawn(cancel_after(run, *options->cancel_after_ms));

  // The result has two layers: the outer one tells whether the task itself ran to its end, the
  // inner one whether the operation succeeded. The outer must be checked before the inner is read.
  auto outcome = runtime.block_on(run_operation(&client, &operation, control, &*options));
  const auto ms = static_cast<std::int64_t>(elapsed_ms());
  if (!outcome) return usage("the operation's task failed: " + outcome.error().message());

  if (*outcome) {
    w.begin_object().member("ok", true).key("result");
    write_tagged(w, **outcome);
    w.member("elapsedMs", ms).end_object();
    std::cout << line << '\n';
    return 0;
  }
  const wexl::Failure& failure = outcome->error();
  w.begin_object().member("ok", false).key("error").begin_object();
  w.member("code", failure.error.code).member("message", failure.error.message);
  // The two optional members are left out when absent, unlike "partial", which is written as null.
  if (failure.error.aws) w.member("awsError", *failure.error.aws);
  if (failure.error.details) w.member("details", *failure.error.details);
  w.end_object().key("partial");
  // The failure's own result comes first. Without one, the last result recorded on the control is
  // used, so work done before a timeout or cancel is still shown; this needs the same control that
  // the operation ran with.
  write_tagged(w, failure.result ? failure.result : control.last_diagnostic_result());
  w.member("elapsedMs", ms).end_object();
  std::cout << line << '\n';
  return 1;
}
