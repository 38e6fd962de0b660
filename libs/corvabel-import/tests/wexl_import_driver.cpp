// wexl-import: the reading side of request-document imports from the
// command line, for tests and measurements.
//
//   wexl-import preflight [--format F] --schema SCHEMA [--cancel-after-ms N] PATH
//   wexl-import run [--endpoint URL] [--region R] [--base-dir D] [--timeout-ms N]
//                   [--cancel-after-ms N] OPERATION
//
// SCHEMA is {"pk":[name,kind],"sk":[name,kind]|null}. Prints one line:
// {"total":N,"warnings":[codes],"items":[the first three spool lines]} or
// {"error":text}; the exit status is 0 or 1 accordingly (2 for bad usage).
//
// `run` performs a whole "dynamodb.import": OPERATION is
// {"kind":"dynamodb.import","fields":{...}} with the fields as plain JSON.
// The destination and the source (an S3 or table source) use the one
// endpoint, so a table source counts as the same endpoint. Credentials come
// from AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY, else the fixed local ones.
// Prints {"ok":true,"result":TAGGED,"elapsedMs":N} or
// {"ok":false,"error":{"code","message","awsError"?,"details"?},"partial":null,"elapsedMs":N}.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <corvabel/core/wexl/operation_kind.hpp>
#include <corvabel/dynamodb/table_description.hpp>
#include <corvabel/import/wexl.hpp>
#include <corvabel/import/wexl_import.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

namespace {

namespace json = platform::json;
using corvabel::import::DestinationKeyAttribute;
using corvabel::import::DestinationKeySchema;
namespace wexl = corvabel::import::wexl;

// Returns the bad-usage status, so callers can print the help and leave in one statement.
int usage() {
  std::fputs(
      "usage: wexl-import preflight [--format F] --schema SCHEMA [--cancel-after-ms N] PATH\n"
      "       wexl-import run [--endpoint URL] [--region R] [--base-dir D] [--timeout-ms N] [--cancel-after-ms N] "
      "OPERATION\n",
      stderr);
  return 2;
}

// Turns a [name, kind] pair into a key attribute. Anything but an array of exactly two strings, or
// a kind the library does not know, gives nullopt.
std::optional<DestinationKeyAttribute> key_attribute(const json::Value& pair) {
  const json::Array* parts = pair.if_array();
  if (parts == nullptr || parts->size() != 2 || !(*parts)[0].is_string() || !(*parts)[1].is_string()) {
    return std::nullopt;
  }
  auto kind = corvabel::import::from_dynamodb_kind((*parts)[1].as_string());
  if (!kind) return std::nullopt;
  return DestinationKeyAttribute{(*parts)[0].as_string(), *kind};
}

// Reads the --schema text. The partition key is required; a null "sk" means the table has no sort
// key.
std::optional<DestinationKeySchema> read_schema(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto partition = key_attribute((*parsed)["pk"]);
  if (!partition) return std::nullopt;
  DestinationKeySchema schema{*partition, std::nullopt};
  const json::Value& sort = (*parsed)["sk"];
  if (!sort.is_null()) {
    schema.sort_key = key_attribute(sort);
    // A sort key that is given but malformed rejects the whole schema. Dropping it instead would
    // check the items against the wrong key.
    if (!schema.sort_key) return std::nullopt;
  }
  return schema;
}

// Builds its line in a string of its own, so output that a caller has half written stays unprinted
// and stdout still gets a single line.
void print_error(const std::string& text) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("error").string(text).end_object();
  std::puts(out.c_str());
}

// Cancels the operation after a delay unless the work ends first.
class DelayedCancel {
 public:
  DelayedCancel(const corvabel::core::wexl::control::OperationControl& control, std::chrono::milliseconds delay)
      : thread_([this, control, delay] {
          std::unique_lock lock(mutex_);
          // The wait returns false only when the delay has run out with done_ still false. An
          // early or spurious wake-up therefore does not cancel anything.
          if (!woken_.wait_for(lock, delay, [this] { return done_; })) control.cancel();
        }) {}
  ~DelayedCancel() {
    {
      // Set under the mutex so that the change cannot fall between the thread's check of done_ and
      // its going to sleep, where the notification would be lost.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    woken_.notify_all();
    // Once the join returns, no cancel can follow, and the thread no longer uses the members about
    // to be destroyed.
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool done_ = false;
  // Declared last because the thread starts in the constructor and uses the members above, which
  // must already exist by then.
  std::thread thread_;
};

// Takes the environment's credentials when both the key and the secret are set and not empty;
// otherwise both come from the local pair. An empty session token counts as none.
platform::aws::Credentials run_credentials() {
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

// Parses a millisecond count as JSON. Text that is not a number, a number that does not convert to
// a 64-bit integer, and a negative number all give nullopt, which the caller turns into the usage
// message.
std::optional<std::int64_t> whole_ms(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_number()) return std::nullopt;
  auto number = parsed->to_int64();
  if (!number || *number < 0) return std::nullopt;
  return *number;
}

// Takes the run control by value so that the coroutine frame holds its own copy while it sleeps.
platform::async::Task<void> cancel_run_after(corvabel::core::wexl::control::RunControl run, std::int64_t ms) {
  co_await platform::async::sleep(std::chrono::milliseconds(ms));
  run.cancel_request();
}

// Carries one import from the command line to a printed result: read the options, rebuild the
// operation from its JSON, prepare the clients, start the controls, execute, then print one line.
// Unusable arguments end in usage() before any client is made.
int run_main(int argc, char** argv) {
  namespace value = corvabel::core::wexl::value;
  using corvabel::core::wexl::control::OperationControl;
  using corvabel::core::wexl::control::RunControl;
  std::optional<std::string> endpoint;
  std::string region = "us-east-1";
  std::filesystem::path base_dir = std::filesystem::current_path();
  std::optional<std::int64_t> timeout_ms;
  std::optional<std::int64_t> cancel_after_ms;
  std::optional<std::string> operation_text;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option in last place has no value, so it matches none of the option branches. As it
    // starts with dashes it is not taken for the operation either, and it ends in usage().
    const bool has_value = i + 1 < argc;
    if (arg == "--endpoint" && has_value) {
      endpoint = argv[++i];
    } else if (arg == "--region" && has_value) {
      region = argv[++i];
    } else if (arg == "--base-dir" && has_value) {
      base_dir = argv[++i];
    } else if ((arg == "--timeout-ms" || arg == "--cancel-after-ms") && has_value) {
      auto ms = whole_ms(argv[++i]);
      if (!ms) return usage();
      (arg == "--timeout-ms" ? timeout_ms : cancel_after_ms) = ms;
    } else if (!arg.starts_with("--") && !operation_text) {
      // One positional argument is accepted; a second one falls through to usage().
      operation_text = std::string(arg);
    } else {
      return usage();
    }
  }
  if (!operation_text) return usage();
  auto parsed = json::parse(*operation_text);
  if (!parsed || !parsed->is_object()) return usage();
  const std::string* kind_text = (*parsed)["kind"].if_string();
  if (kind_text == nullptr) return usage();
  auto kind = corvabel::core::wexl::operation_kind_from_str(*kind_text);
  if (!kind || *kind != corvabel::core::wexl::OperationKind::dynamodb_import) return usage();
  corvabel::core::wexl::Operation operation;
  operation.kind = *kind;
  // Missing fields are not refused here. The operation then goes on with an empty field map, and
  // judging it is left to execute_import.
  if (const json::Object* fields = (*parsed)["fields"].if_object()) {
    for (const json::Member& member : *fields)
      operation.fields.insert_or_assign(member.key, value::from_json(member.value));
  }

  platform::aws::ClientConfig config;
  config.region = region;
  config.endpoint_url = endpoint;
  config.credentials = std::make_shared<platform::aws::StaticCredentialsProvider>(run_credentials());
  // Built from the same config as the source client below, so both share region, endpoint and
  // credentials.
  const platform::aws::dynamodb::DynamoDbClient destination(config);

  // The source's client, as the executor prepares it for its type.
  wexl::ImportSourceClient source_client;
  // Stays empty when the source is absent, is not a map or has no text type. No branch below
  // matches then, and source_client keeps its default state.
  std::string source_type;
  if (const auto found = operation.fields.find("source"); found != operation.fields.end()) {
    const value::Map* source = found->second.if_map();
    // A source may be held as either of two map kinds, so the second is tried when the first does
    // not fit.
    if (source == nullptr) source = found->second.if_native_map();
    if (source != nullptr) {
      if (auto type = source->find("type"); type != source->end() && type->second.if_string() != nullptr) {
        source_type = *type->second.if_string();
      }
    }
  }
  if (source_type == "s3") {
    source_client = platform::aws::s3::S3Client(config);
  } else if (source_type == "dynamodb-table") {
    source_client = wexl::DynamoSourceClient{platform::aws::dynamodb::DynamoDbClient(config), true};
  }

  platform::async::Runtime runtime(platform::async::RuntimeOptions{.worker_threads = 2});
  // The control uses the runtime's clock, so the deadline and the sleep of the delayed cancel are
  // measured on the same time.
  RunControl run(runtime.clock_ptr());
  run.start_request(std::nullopt);
  std::optional<platform::async::Duration> timeout;
  if (timeout_ms) timeout = std::chrono::milliseconds(*timeout_ms);
  const OperationControl control = run.start_operation(timeout);
  platform::async::JoinHandle<void> canceller;
  if (cancel_after_ms) canceller = runtime.spawn(cancel_run_after(run, *cancel_after_ms));

  // Taken after parsing and client set-up, so elapsedMs covers just the import. A steady clock
  // keeps changes of the system time out of the figure.
  const auto started = std::chrono::steady_clock::now();
  // The outcome has two layers: the outer one tells whether the task itself completed, the inner
  // one holds the import's result or its failure.
  auto outcome = runtime.block_on(
      wexl::execute_import(std::move(source_client), destination, std::move(operation), base_dir, control));
  const auto ms = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  if (!outcome) {
    std::fputs("wexl-import: the operation's task failed\n", stderr);
    // A broken task gives no JSON line, just a message on stderr and status 2. Status 1 is kept
    // for an import that ran and reported an error.
    return 2;
  }
  std::string line;
  json::Writer w(line);
  if (*outcome) {
    // The result is already JSON text, so it is written raw; as a string it would be quoted and
    // escaped.
    w.begin_object().member("ok", true).key("result").raw(value::to_tagged_json_text(**outcome));
    w.member("elapsedMs", ms).end_object();
    std::puts(line.c_str());
    return 0;
  }
  const auto& failure = outcome->error();
  w.begin_object().member("ok", false).key("error").begin_object();
  w.member("code", failure.error.code).member("message", failure.error.message);
  // awsError and details are left out altogether when absent, whereas partial is written as null
  // each time.
  if (failure.error.aws) w.member("awsError", *failure.error.aws);
  if (failure.error.details) w.member("details", *failure.error.details);
  w.end_object().key("partial").null().member("elapsedMs", ms).end_object();
  std::puts(line.c_str());
  return 1;
}

}  // namespace

// Hands "run" to run_main and performs "preflight" itself: prepare the file, then print the total,
// the warnings and up to three spooled items.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "run") return run_main(argc, argv);
  if (argc < 2 || std::string_view(argv[1]) != "preflight") return usage();
  std::optional<wexl::ImportFileFormat> format;
  std::optional<DestinationKeySchema> schema;
  std::optional<long> cancel_after_ms;
  std::optional<std::string> path;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--format" && has_value) {
      auto named = wexl::ImportFileFormat::from_name(argv[++i]);
      // An unknown format name is reported as a JSON error with status 1, while a bad schema ends
      // in the usage text with status 2.
      if (!named) {
        print_error(named.error());
        return 1;
      }
      format = *named;
    } else if (arg == "--schema" && has_value) {
      schema = read_schema(argv[++i]);
      if (!schema) return usage();
    } else if (arg == "--cancel-after-ms" && has_value) {
      cancel_after_ms = std::strtol(argv[++i], nullptr, 10);
    } else if (!arg.starts_with("--") && !path) {
      path = std::string(arg);
    } else {
      return usage();
    }
  }
  // The format may stay unset; prepare_file_control is then given nullopt along with the path.
  if (!schema || !path) return usage();

  corvabel::core::wexl::control::RunControl run;
  const corvabel::core::wexl::control::OperationControl control = run.start_operation(std::nullopt);
  // The object owns a mutex and a running thread and cannot be moved, so it is built in place
  // inside the optional, and only when a delay was asked for.
  std::optional<DelayedCancel> canceller;
  if (cancel_after_ms) canceller.emplace(control, std::chrono::milliseconds(*cancel_after_ms));
  auto prepared = wexl::prepare_file_control(*path, format, *schema, &control);
  // Ends the timer thread before the result is looked at. A long delay is cut short here, and no
  // cancel can arrive while the output is being written.
  canceller.reset();
  if (!prepared) {
    print_error(prepared.error());
    return 1;
  }

  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("total").unsigned_integer(prepared->total()).key("warnings").begin_array();
  for (const std::string& warning : prepared->warnings()) writer.string(warning);
  writer.end_array().key("items").begin_array();
  auto lines = prepared->items();
  if (!lines) {
    // The partly built line in out is dropped, so the error object is all that reaches stdout.
    print_error(lines.error());
    return 1;
  }
  // Stops after three items however long the spool is; total above still counts all of them.
  for (int shown = 0; shown < 3; ++shown) {
    auto line = lines->next();
    if (!line) {
      print_error(line.error());
      return 1;
    }
    // A successful read without a line is the end of the spool, which is how fewer than three
    // items come out.
    if (!*line) break;
    // Each spool line is JSON text. Parsing it and writing the value nests it in the array as an
    // object instead of a quoted string.
    auto item = json::parse(**line);
    if (!item) {
      print_error(item.error().to_string());
      return 1;
    }
    writer.value(*item);
  }
  writer.end_array().end_object();
  std::puts(out.c_str());
  return 0;
}
