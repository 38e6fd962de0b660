// Prepares and runs one request document with the AWS executor (no DSQL
// handler) and prints what a window would see, one JSON line each:
//
//   wexl-run --collection DIR --app-data DIR [--inputs JSON] [--profile-endpoints JSON]
//            [--cancel-after-ms N] [--cancel-operation-after-ms N] DOCUMENT
//
// --inputs is an object of input name to {"value": TYPED, "secret": bool};
// --profile-endpoints an object of profile name to an endpoint URL or null.
// A document with diagnostics prints {"diagnostics": [...]} and exits 1.
// Otherwise every progress snapshot seen prints {"progress": ...} (the last
// one always, so the final "finished" is never missed), then
// {"result": the tagged projection}; exit 0 whatever the run's status.
// --cancel-after-ms cancels the run, --cancel-operation-after-ms the
// operation running at that moment, each that long after the run starts.
// Exit 2 on bad usage.

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <platform/async/runtime.hpp>
#include <platform/async/sleep.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include <corvabel/core/wexl/control/records.hpp>
#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/protocol/wexl.hpp>

#include "corvabel/wexl/aws_executor/aws_executor.hpp"
#include "corvabel/wexl/execution/execution.hpp"
#include "corvabel/wexl/execution/run.hpp"

namespace {

namespace async = platform::async;
namespace json = platform::json;
namespace execution = corvabel::wexl::execution;
namespace executor = corvabel::wexl::aws_executor;
using corvabel::core::wexl::control::RunControl;
using corvabel::core::wexl::control::RunProgress;

struct Options {
  std::string collection;
  std::string app_data;
  std::optional<std::string> inputs;
  std::optional<std::string> profile_endpoints;
  std::optional<std::int64_t> cancel_after_ms;
  std::optional<std::int64_t> cancel_operation_after_ms;
  std::string document;
};

int usage(std::string_view why) {
  std::cerr << "wexl-run: " << why
            << "\nusage: wexl-run --collection DIR --app-data DIR [--inputs JSON] [--profile-endpoints JSON] "
               "[--cancel-after-ms N] [--cancel-operation-after-ms N] DOCUMENT\n";
  return 2;
}

std::optional<std::int64_t> milliseconds(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_number()) return std::nullopt;
  auto number = parsed->to_int64();
  if (!number || *number < 0) return std::nullopt;
  return *number;
}

std::optional<Options> read_options(int argc, char** argv, std::string& why) {
  Options options;
  bool have_collection = false;
  bool have_app_data = false;
  bool have_document = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      if (have_document) {
        why = "unexpected argument " + std::string(arg);
        return std::nullopt;
      }
      options.document = std::string(arg);
      have_document = true;
      continue;
    }
    if (i + 1 >= argc) {
      why = std::string(arg) + " needs a value";
      return std::nullopt;
    }
    const std::string given = argv[++i];
    if (arg == "--collection") {
      options.collection = given;
      have_collection = true;
    } else if (arg == "--app-data") {
      options.app_data = given;
      have_app_data = true;
    } else if (arg == "--inputs") {
      options.inputs = given;
    } else if (arg == "--profile-endpoints") {
      options.profile_endpoints = given;
    } else if (arg == "--cancel-after-ms" || arg == "--cancel-operation-after-ms") {
      auto ms = milliseconds(given);
      if (!ms) {
        why = std::string(arg) + " needs a whole number of milliseconds";
        return std::nullopt;
      }
      (arg == "--cancel-after-ms" ? options.cancel_after_ms : options.cancel_operation_after_ms) = ms;
    } else {
      why = "unknown option " + std::string(arg);
      return std::nullopt;
    }
  }
  if (!have_collection || !have_app_data || !have_document) {
    why = "--collection, --app-data and DOCUMENT are required";
    return std::nullopt;
  }
  return options;
}

// One line at a time; a progress equal to the last one printed is not
// printed again.
class Printer {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::cout << text << '\n' << std::flush;
  }
  void progress(const RunProgress& progress) {
    std::string text;
    json::Writer writer(text);
    writer.begin_object().key("progress");
    corvabel::core::wexl::control::to_json(writer, progress);
    writer.end_object();
    std::lock_guard lock(mutex_);
    if (text == last_progress_) return;
    last_progress_ = text;
    std::cout << text << '\n' << std::flush;
  }

 private:
  std::mutex mutex_;
  std::string last_progress_;
};

async::Task<void> forward_progress(async::WatchReceiver<RunProgress> receiver, Printer* printer) {
  for (;;) {
    auto changed = receiver.changed();
    std::expected<void, async::Error> seen = co_await std::move(changed);
    if (!seen) co_return;
    printer->progress(receiver.borrow_and_update());
  }
}

async::Task<void> cancel_run_after(RunControl control, std::int64_t ms) {
  co_await async::sleep(std::chrono::milliseconds(ms));
  control.cancel_request();
}

async::Task<void> cancel_operation_after(RunControl control, std::int64_t ms) {
  co_await async::sleep(std::chrono::milliseconds(ms));
  control.cancel_operation();
}

// Until the task has ended (after an abort: at its next suspension).
async::Task<void> ended(async::JoinHandle<void> handle) {
  auto waiting = std::move(handle);
  [[maybe_unused]] auto outcome = co_await waiting;
}

async::Task<execution::RequestResult> run_document(executor::AwsExecutor* aws,
                                                   const execution::PreparedRequest* prepared, RunControl control) {
  auto running = execution::run(*aws, *prepared, std::move(control));
  co_return co_await std::move(running);
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  const std::optional<Options> options = read_options(argc, argv, why);
  if (!options) return usage(why);

  std::ifstream file(options->document, std::ios::binary);
  if (!file) return usage("cannot read " + options->document);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  execution::Invocation invocation;
  invocation.source = std::move(text);
  invocation.collection_directory = options->collection;
  invocation.path = options->document;
  if (options->inputs) {
    auto parsed = json::parse(*options->inputs);
    if (!parsed || !parsed->is_object()) return usage("--inputs must be a JSON object");
    for (const json::Member& member : *parsed->if_object()) {
      corvabel::protocol::wexl::WexlInput input;
      if (auto read = corvabel::protocol::wexl::from_json(member.value, input); !read) {
        return usage("--inputs: " + member.key + ": " + read.error().message);
      }
      invocation.inputs.insert_or_assign(member.key, execution::InputValue{std::move(input.value), input.secret});
    }
  }
  if (options->profile_endpoints) {
    auto parsed = json::parse(*options->profile_endpoints);
    if (!parsed || !parsed->is_object()) return usage("--profile-endpoints must be a JSON object");
    for (const json::Member& member : *parsed->if_object()) {
      if (const std::string* url = member.value.if_string()) {
        invocation.profile_endpoints.insert_or_assign(member.key, *url);
      } else if (member.value.is_null()) {
        invocation.profile_endpoints.insert_or_assign(member.key, std::nullopt);
      } else {
        return usage("--profile-endpoints values are URLs or null");
      }
    }
  }

  Printer printer;
  const execution::PreparedRequest prepared = execution::prepare(std::move(invocation));
  if (!prepared.diagnostics.empty()) {
    printer.line("{\"diagnostics\":" + corvabel::protocol::wexl::diagnostics_json(prepared.diagnostics) + "}");
    return 1;
  }

  executor::AwsExecutor aws(
      executor::ExecutorConfig{options->collection, options->app_data, prepared.invocation.profile_endpoints});
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  RunControl control(runtime.clock_ptr());
  auto forwarder = runtime.spawn(forward_progress(control.subscribe_progress(), &printer));
  async::JoinHandle<void> run_canceller;
  async::JoinHandle<void> operation_canceller;
  if (options->cancel_after_ms) run_canceller = runtime.spawn(cancel_run_after(control, *options->cancel_after_ms));
  if (options->cancel_operation_after_ms) {
    operation_canceller = runtime.spawn(cancel_operation_after(control, *options->cancel_operation_after_ms));
  }

  auto result = runtime.block_on(run_document(&aws, &prepared, control));
  run_canceller.abort();
  operation_canceller.abort();
  // The forwarder may hold an older snapshot it has not printed yet: it ends
  // before the last snapshot is printed here.
  forwarder.abort();
  (void)runtime.block_on(ended(std::move(forwarder)));
  if (!result) return usage("the run's task failed: " + result.error().message());
  printer.progress(control.progress());

  std::string line;
  json::Writer writer(line);
  writer.begin_object().key("result").value(result->to_tagged_json()).end_object();
  printer.line(line);
  return 0;
}
