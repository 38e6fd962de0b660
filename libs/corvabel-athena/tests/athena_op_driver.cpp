// Runs one call of the Athena interface of request documents over the
// Athena service client and prints its outcome as one JSON line;
// athena_op_moto.py checks it against moto_server.
//
//   athena-op [--endpoint URL] [--region R] [--profile P] call NAME ARGS
//   athena-op [--endpoint URL] [--region R] [--profile P] run [--timeout-ms N] [--cancel-after-ms N] OPERATION
//
// NAME is one of start_query, get_query_execution, stop_query, get_results,
// list_databases, list_tables, describe_table; ARGS a JSON object:
//   start_query: the query fields by their snake_case names ("sql",
//     "catalog", "database", "workgroup", "output_location",
//     "execution_parameters", "client_request_token", "max_rows",
//     "poll_interval_ms", "wait_for_completion"); absent ones take the
//     operation's defaults;
//   get_query_execution, stop_query: {"query_execution_id"};
//   get_results: {"query_execution_id", "next_token", "page_size"} (1000
//     when absent);
//   the catalogue calls: "catalog", "database", "table_name", "expression",
//     "workgroup" and "next_token".
// --profile and --region name the call's context; the client signs for
// --region (else us-east-1). Credentials come from AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN), else the fixed local ones.
//
// run: one whole operation through the executor's Athena entry, OPERATION
// being {"kind": "athena.query", "fields": {...}} with the fields as plain
// JSON, read as request documents give them; its error context names the
// fields "profileName" and "region". --timeout-ms is the operation's
// deadline; --cancel-after-ms cancels the run that long after it starts.
// Prints {"ok":true,"result":TAGGED,"elapsedMs":N} or
// {"ok":false,"error":{"code","message","awsError"?,"details"?},"elapsedMs":N},
// TAGGED being the tagged JSON of the result value.
//
// call output: {"ok": RECORD} with the records' snake_case field names and null
// for an absent optional value, or {"error": {"code", "message", "awsError",
// "details"}}. Exit status 0 on success, 1 on a failed call, 2 on bad usage.

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <chrono>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/core/wexl/operation_kind.hpp>
#include <corvabel/dynamodb/table_description.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/athena/run_clients.hpp"
#include "corvabel/athena/sdk.hpp"

namespace corvabel::athena::model {

// The overloads stand in the namespace of the record types so that argument-dependent lookup can
// find them when Writer meets such a record inside another, as with the Columns held by a Table or
// a ResultPage. The member names are the output contract that the checking script reads, so
// renaming one here changes the printed line.
void to_json(platform::json::Writer& w, const Column& c) {
  w.begin_object().member("name", c.name).member("type", c.type).member("comment", c.comment).end_object();
}
void to_json(platform::json::Writer& w, const Submission& s) {
  w.begin_object().member("query_execution_id", s.query_execution_id).member("request_id", s.request_id).end_object();
}
void to_json(platform::json::Writer& w, const QueryExecution& e) {
  w.begin_object()
      .member("bytes_scanned", e.bytes_scanned)
      .member("execution_time_ms", e.execution_time_ms)
      .member("state", e.state)
      .member("state_change_reason", e.state_change_reason)
      .member("statement_type", e.statement_type)
      .member("output_location", e.output_location)
      .member("request_id", e.request_id)
      .end_object();
}
void to_json(platform::json::Writer& w, const ResultPage& p) {
  w.begin_object()
      .member("update_count", p.update_count)
      .member("columns", p.columns)
      .member("column_names", p.column_names)
      .member("rows", p.rows)
      .member("next_token", p.next_token)
      .member("request_id", p.request_id)
      .end_object();
}
void to_json(platform::json::Writer& w, const Database& d) {
  w.begin_object().member("name", d.name).member("description", d.description).end_object();
}
void to_json(platform::json::Writer& w, const Table& t) {
  w.begin_object()
      .member("name", t.name)
      .member("columns", t.columns)
      .member("partition_keys", t.partition_keys)
      .member("table_type", t.table_type)
      .member("create_time", t.create_time)
      .member("last_access_time", t.last_access_time)
      .member("parameters", t.parameters)
      .end_object();
}
// One template serves a page of any item type that Writer can write; the items go through their
// own to_json, so a Page<Table> is written with the Table overload, which in turn uses the one for
// Column.
template <class T>
void to_json(platform::json::Writer& w, const Page<T>& p) {
  w.begin_object()
      .member("items", p.items)
      .member("next_token", p.next_token)
      .member("request_id", p.request_id)
      .end_object();
}
void to_json(platform::json::Writer& w, const TableResponse& r) {
  w.begin_object().member("table", r.table).member("request_id", r.request_id).end_object();
}

}  // namespace corvabel::athena::model

namespace {

namespace async = platform::async;
namespace json = platform::json;
namespace model = corvabel::athena::model;
using corvabel::athena::sdk::SdkAthenaApi;

// Holds the parsed command line for both modes. The optional fields stay empty when their flag is
// not given, which lets later code tell "not given" from a given value.
struct Options {
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<std::string> profile;
  // Chooses the path in main: true hands over to run_main, false goes on to the single call.
  bool run = false;
  // Filled only by the call form; the run form leaves it empty, because there the operation's kind
  // is read from the JSON.
  std::string name;
  // The raw JSON text, ARGS after "call" or OPERATION after "run". It is not parsed here, so bad
  // JSON is reported later by main or run_main.
  std::string args;
  std::optional<std::int64_t> timeout_ms;
  std::optional<std::int64_t> cancel_after_ms;
};

// Writes to stderr, so stdout carries nothing but the JSON outcome line. It returns the exit
// status 2 itself, which lets callers end with "return usage(...)".
int usage(std::string_view why) {
  std::cerr << "athena-op: " << why
            << "\nusage: athena-op [--endpoint URL] [--region R] [--profile P] call NAME ARGS"
               "\n       athena-op [--endpoint URL] [--region R] [--profile P] run [--timeout-ms N] "
               "[--cancel-after-ms N] OPERATION\n";
  return 2;
}

// Reads the text as a JSON value and accepts only a number of zero or more that converts to int64.
// So "250" gives 250, while "-1", "abc" and a quoted "\"250\"" give nothing, and the caller turns
// that into its own message.
std::optional<std::int64_t> milliseconds(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_number()) return std::nullopt;
  auto number = parsed->to_int64();
  if (!number || *number < 0) return std::nullopt;
  return *number;
}

// After "run": the two limits, then OPERATION.
bool read_run_options(int argc, char** argv, int i, Options& options, std::string& why) {
  options.run = true;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--timeout-ms" || arg == "--cancel-after-ms") {
      // A limit given as the last argument has no value after it; without this check the ++i below
      // would step to argv[argc].
      if (i + 1 >= argc) {
        why = std::string(arg) + " needs a value";
        return false;
      }
      auto ms = milliseconds(argv[++i]);
      if (!ms) {
        why = std::string(arg) + " needs a whole number of milliseconds";
        return false;
      }
      (arg == "--timeout-ms" ? options.timeout_ms : options.cancel_after_ms) = ms;
    } else if (options.args.empty() && !arg.starts_with("--")) {
      options.args = std::string(arg);
    } else {
      why = "unexpected argument " + std::string(arg);
      return false;
    }
  }
  // Checked after the loop because the limits may stand before or after OPERATION. An empty string
  // given as OPERATION also ends up here.
  if (options.args.empty()) {
    why = "OPERATION is missing";
    return false;
  }
  return true;
}

// Reads the shared flags up to the word "call" or "run", then the rest in the form of that word.
// When it returns nothing, why has been set on that path, and main prints it. A flag given twice
// keeps the later value.
std::optional<Options> read_options(int argc, char** argv, std::string& why) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "call") break;
    if (arg == "run") {
      if (!read_run_options(argc, argv, i + 1, options, why)) return std::nullopt;
      return options;
    }
    if (arg != "--endpoint" && arg != "--region" && arg != "--profile") {
      why = "unexpected argument " + std::string(arg);
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      why = std::string(arg) + " needs a value";
      return std::nullopt;
    }
    std::string value = argv[++i];
    (arg == "--endpoint" ? options.endpoint : arg == "--region" ? options.region : options.profile) = std::move(value);
  }
  // Exactly three arguments must remain, counting "call" itself. For "athena-op call
  // list_databases {}" argc is 4 and i is 1, so 1 + 3 matches. If "call" never appeared, i equals
  // argc and the test fails too, which keeps the two argv reads below in range.
  if (i + 3 != argc) {
    why = "expected: call NAME ARGS";
    return std::nullopt;
  }
  options.name = argv[i + 1];
  options.args = argv[i + 2];
  return options;
}

// Takes the environment's credentials only as a pair: if either the key or the secret is unset or
// empty, both are ignored and the local ones are used.
platform::aws::Credentials credentials() {
  const char* key = std::getenv("AWS_ACCESS_KEY_ID");
  const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
  if (key != nullptr && secret != nullptr && *key != '\0' && *secret != '\0') {
    const char* token = std::getenv("AWS_SESSION_TOKEN");
    std::optional<std::string> session;
    // An empty token counts as no token, so an exported but blank variable does not lead to a
    // session token being passed on.
    if (token != nullptr && *token != '\0') session = token;
    return platform::aws::Credentials(key, secret, std::move(session), std::nullopt, "environment");
  }
  return corvabel::dynamodb::local_dynamodb_credentials();
}

// Reads the ARGS object; a member of the wrong kind is a usage error.
class Args {
 public:
  // Keeps a reference, not a copy, so the JSON value must outlive this object; in main both live
  // until the function returns.
  explicit Args(const json::Value& value) : value_(value) {}

  // An empty result has two meanings: the member is null, or it has the wrong kind. Only the
  // second sets error(), so a caller must check error() before it trusts an empty result. integer,
  // flag and texts follow the same rule.
  std::optional<std::string> text(std::string_view key) {
    const json::Value& v = value_[key];
    if (v.is_null()) return std::nullopt;
    if (const std::string* s = v.if_string()) return *s;
    fail(key);
    return std::nullopt;
  }
  std::optional<std::int64_t> integer(std::string_view key) {
    const json::Value& v = value_[key];
    if (v.is_null()) return std::nullopt;
    if (v.is_number()) {
      // A number that does not convert to int64 drops through to fail, and is reported as the
      // wrong kind rather than rounded or cut.
      if (auto n = v.to_int64()) return *n;
    }
    fail(key);
    return std::nullopt;
  }
  std::optional<bool> flag(std::string_view key) {
    const json::Value& v = value_[key];
    if (v.is_null()) return std::nullopt;
    if (auto b = v.if_bool()) return *b;
    fail(key);
    return std::nullopt;
  }
  // One element that is not a string rejects the whole list. An empty array gives an empty list,
  // which stays distinct from the empty result for an absent member.
  std::optional<std::vector<std::string>> texts(std::string_view key) {
    const json::Value& v = value_[key];
    if (v.is_null()) return std::nullopt;
    const json::Array* items = v.if_array();
    if (items == nullptr) {
      fail(key);
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const json::Value& item : *items) {
      const std::string* s = item.if_string();
      if (s == nullptr) {
        fail(key);
        return std::nullopt;
      }
      out.push_back(*s);
    }
    return out;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  void fail(std::string_view key) {
    // The first failure is kept and later ones are dropped, so the message names the member that
    // was read first.
    if (!error_) error_ = "ARGS member \"" + std::string(key) + "\" has the wrong kind";
  }
  const json::Value& value_;
  std::optional<std::string> error_;
};

model::MetadataRequest metadata_request(Args& args) {
  model::MetadataRequest request;
  // Assigned only when present, so the default catalog of MetadataRequest survives an absent
  // member. The fields below take the optional as it is, absent or not.
  if (auto catalog = args.text("catalog")) request.catalog = std::move(*catalog);
  request.database = args.text("database");
  request.table_name = args.text("table_name");
  request.expression = args.text("expression");
  request.workgroup = args.text("workgroup");
  return request;
}

// Turns a result of any record type into the finished line, so print_call needs no case for each
// call. The buffer is returned only after the outermost object has been closed on both paths.
template <class T>
std::string outcome_line(const model::Result<T>& result) {
  std::string line;
  json::Writer w(line);
  if (result) {
    w.begin_object().key("ok");
    // A call that succeeds without a record has std::monostate as its value, which prints as
    // {"ok": null}. The compile-time branch is needed so that Writer is not asked to write a
    // monostate.
    if constexpr (std::is_same_v<T, std::monostate>) {
      w.null();
    } else {
      w.write(*result);
    }
    w.end_object();
    return line;
  }
  const model::AthenaError& error = result.error();
  w.begin_object().key("error").begin_object();
  w.member("code", error.code).member("message", error.message);
  // Here awsError and details are written even when absent, as null; run_main leaves them out
  // instead, as its own output form requires.
  w.key("awsError");
  if (error.aws_error) {
    w.write(*error.aws_error);
  } else {
    w.null();
  }
  w.key("details");
  if (error.details) {
    w.write(*error.details);
  } else {
    w.null();
  }
  w.end_object().end_object();
  return line;
}

// Each call has its own result type, but main keeps a single task variable. This coroutine wraps
// them into one type: the printed line, and a flag from which main picks the exit status.
template <class T>
async::Task<std::pair<std::string, bool>> print_call(model::Call<T> call) {
  model::Result<T> result = co_await std::move(call);
  const bool ok = result.has_value();
  co_return std::pair<std::string, bool>(outcome_line(result), ok);
}

// Takes run by value, so the copy lives in the coroutine's frame and the spawned task does not
// refer to a local of run_main.
async::Task<void> cancel_after(corvabel::core::wexl::control::RunControl run, std::int64_t ms) {
  co_await async::sleep(std::chrono::milliseconds(ms));
  run.cancel_request();
}

// The operation comes as a pointer and is not copied into the frame, so it must stay alive until
// the task has finished. run_main ensures this by blocking on the task while its local operation
// is in scope.
async::Task<model::Result<corvabel::core::wexl::value::Value>> run_operation(
    std::shared_ptr<const platform::aws::athena::AthenaClient> client, const corvabel::core::wexl::Operation* operation,
    corvabel::core::wexl::control::OperationControl control) {
  auto running = corvabel::athena::run::execute_operation(std::move(client), *operation, std::move(control));
  co_return co_await std::move(running);
}

// Checks the JSON first, with exit status 2 for a malformed OPERATION, then builds the operation,
// runs it and prints a single line.
int run_main(const Options& options, platform::aws::ClientConfig config) {
  namespace wexl = corvabel::core::wexl;
  auto parsed = json::parse(options.args);
  if (!parsed || !parsed->is_object()) return usage("OPERATION must be a JSON object");
  const std::string* kind_text = (*parsed)["kind"].if_string();
  if (kind_text == nullptr) return usage("OPERATION needs a \"kind\" text");
  const json::Value& fields = (*parsed)["fields"];
  // A null "fields" is accepted and leaves the operation with no fields; another non-object value
  // is refused.
  if (!fields.is_null() && !fields.is_object()) return usage("\"fields\" must be a JSON object");

  std::string line;
  json::Writer w(line);
  // The clock starts before the kind is looked up, so an unknown kind can report its elapsedMs as
  // well. A steady clock is used because a change of the system time must not alter the measured
  // span.
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] {
    // The cast truncates to whole milliseconds, so 1.9 ms is reported as 1.
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };
  auto kind = wexl::operation_kind_from_str(*kind_text);
  // A kind that is text but names no operation is a failed operation, not bad usage: it prints a
  // JSON error and returns 1.
  if (!kind) {
    w.begin_object().member("ok", false).key("error").begin_object();
    w.member("code", kind.error().code).member("message", kind.error().message).end_object();
    w.member("elapsedMs", elapsed_ms()).end_object();
    std::cout << line << '\n';
    return 1;
  }
  wexl::Operation operation;
  operation.kind = *kind;
  if (const json::Object* members = fields.if_object()) {
    // With insert_or_assign the later of two members with the same key would win.
    for (const json::Member& member : *members)
      operation.fields.insert_or_assign(member.key, wexl::value::from_json(member.value));
  }

  auto client = std::make_shared<const platform::aws::athena::AthenaClient>(config);
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  wexl::control::RunControl run(runtime.clock_ptr());
  // The request is started before the operation, and the --timeout-ms limit is handed to
  // start_operation alone.
  run.start_request(std::nullopt);
  std::optional<async::Duration> timeout;
  if (options.timeout_ms) timeout = std::chrono::milliseconds(*options.timeout_ms);
  const wexl::control::OperationControl control = run.start_operation(timeout);
  async::JoinHandle<void> canceller;
  // Spawned before block_on, so the delay runs alongside the operation. Without --cancel-after-ms
  // the handle stays empty.
  if (options.cancel_after_ms) canceller = runtime.spawn(cancel_after(run, *options.cancel_after_ms));

  auto outcome = runtime.block_on(run_operation(std::move(client), &operation, control));
  // Read at once after the run, so the writing of the result is not counted.
  const std::int64_t ms = elapsed_ms();
  // There are two layers to check. The outer one says whether the task itself completed, and its
  // failure exits with 2; the inner one is the operation's own result, handled below. That is why
  // the value is reached with two dereferences.
  if (!outcome) return usage("the operation's task failed: " + outcome.error().message());
  if (*outcome) {
    // The tagged text is already JSON, so it goes in through raw; written as an ordinary string
    // member it would come out quoted and escaped.
    w.begin_object().member("ok", true).key("result").raw(wexl::value::to_tagged_json_text(**outcome));
    w.member("elapsedMs", ms).end_object();
    std::cout << line << '\n';
    return 0;
  }
  const model::AthenaError& error = outcome->error();
  w.begin_object().member("ok", false).key("error").begin_object();
  w.member("code", error.code).member("message", error.message);
  if (error.aws_error) w.member("awsError", *error.aws_error);
  if (error.details) w.member("details", *error.details);
  w.end_object().member("elapsedMs", ms).end_object();
  std::cout << line << '\n';
  return 1;
}

}  // namespace

// Prepares one task for the named call, checks that ARGS was read without error, and only then
// blocks on the task. The run form leaves early for run_main.
int main(int argc, char** argv) {
  std::string why;
  const std::optional<Options> options = read_options(argc, argv, why);
  if (!options) return usage(why);
  if (options->run) {
    platform::aws::ClientConfig config;
    config.region = options->region.value_or("us-east-1");
    config.endpoint_url = options->endpoint;
    config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(credentials());
    return run_main(*options, std::move(config));
  }
  auto parsed = json::parse(options->args);
  if (!parsed || !parsed->is_object()) return usage("ARGS must be a JSON object");
  Args args(*parsed);

  platform::aws::ClientConfig config;
  // The client needs a region and falls back to us-east-1, but with_context below receives the
  // option as given. Without --region the context therefore has no region, though the client uses
  // us-east-1.
  config.region = options->region.value_or("us-east-1");
  config.endpoint_url = options->endpoint;
  config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(credentials());
  const SdkAthenaApi api = SdkAthenaApi(std::make_shared<const platform::aws::athena::AthenaClient>(config))
                               .with_context(options->profile, options->region);

  async::Task<std::pair<std::string, bool>> task;
  const std::string& name = options->name;
  if (name == "start_query") {
    model::QueryRequest request;
    auto sql = args.text("sql");
    // Reports a missing "sql" only if no error is recorded. With {"sql": 5} the reader has already
    // noted the wrong kind, so the code goes on with an empty text and the check before the
    // runtime prints the more exact message.
    if (!sql && !args.error()) return usage("start_query needs \"sql\"");
    request.sql = sql.value_or(std::string());
    if (auto catalog = args.text("catalog")) request.catalog = std::move(*catalog);
    request.database = args.text("database");
    request.workgroup = args.text("workgroup");
    request.output_location = args.text("output_location");
    request.execution_parameters = args.texts("execution_parameters");
    request.client_request_token = args.text("client_request_token");
    // Derived from the token itself, so the two fields cannot disagree: it is true exactly when
    // ARGS held a text under "client_request_token".
    request.client_token_supplied = request.client_request_token.has_value();
    if (auto n = args.integer("max_rows")) request.max_rows = static_cast<std::uint64_t>(*n);
    if (auto n = args.integer("poll_interval_ms")) request.poll_interval_ms = static_cast<std::uint64_t>(*n);
    if (auto b = args.flag("wait_for_completion")) request.wait_for_completion = *b;
    task = print_call(api.start_query(std::move(request)));
  } else if (name == "get_query_execution" || name == "stop_query" || name == "get_results") {
    auto id = args.text("query_execution_id");
    // Same order as for "sql": a wrong kind is left to the later check, and the empty id used
    // below stands in only for that case.
    if (!id && !args.error()) return usage(name + " needs \"query_execution_id\"");
    if (name == "get_query_execution") {
      task = print_call(api.get_query_execution(id.value_or(std::string())));
    } else if (name == "stop_query") {
      task = print_call(api.stop_query(id.value_or(std::string())));
    } else {
      auto next_token = args.text("next_token");
      auto page_size = args.integer("page_size").value_or(1000);
      // The value was read as int64 but is passed on as int32. 3000000000 would fit the first and
      // not the second, whose maximum is 2147483647, so it is refused here instead of being
      // changed by the cast.
      if (page_size < INT32_MIN || page_size > INT32_MAX) return usage("page_size is out of range");
      task = print_call(
          api.get_results(id.value_or(std::string()), std::move(next_token), static_cast<std::int32_t>(page_size)));
    }
  } else if (name == "list_databases" || name == "list_tables" || name == "describe_table") {
    model::MetadataRequest request = metadata_request(args);
    auto next_token = args.text("next_token");
    if (name == "list_databases") {
      task = print_call(api.list_databases(std::move(request), std::move(next_token)));
    } else if (name == "list_tables") {
      task = print_call(api.list_tables(std::move(request), std::move(next_token)));
    } else {
      task = print_call(api.describe_table(std::move(request)));
    }
  } else {
    return usage("unknown call " + name);
  }
  // Every branch that builds a task reaches this one check, so it must stay after the last read of
  // args and before block_on. A newly added read in a branch above is covered without further
  // code.
  if (args.error()) return usage(*args.error());

  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1});
  auto outcome = runtime.block_on(std::move(task));
  // A task that did not complete has no line to print and exits with 2. A call that Athena refused
  // has completed: its error line goes to stdout and the status is 1.
  if (!outcome) return usage("the call's task failed: " + outcome.error().message());
  std::cout << outcome->first << '\n';
  return outcome->second ? 0 : 1;
}
