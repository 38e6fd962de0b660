// Table page throughput: each iteration scans one 1 MB page of 4,000 items
// (nested maps, sets, 38-digit numbers) from a local stub through the typed
// Scan and writes the page payload as JSON, as the table screens receive it.
// The whole `scan_dynamo_table_page` command then runs through the
// dispatcher on the same stub (store, ledger call, log entry, learning
// scheduled) and its cost over the bare Scan is printed. After the C++
// benchmarks, boto3 does the bare page on the same stub (scan,
// TypeDeserializer, json.dumps) and both rates are printed with their ratio.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <corvabel/dynamodb/query.hpp>
#include <corvabel/dynamodb/table_page.hpp>
#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/runtime.hpp>
#include <platform/base/allocator.hpp>
#include <platform/json/writer.hpp>

#include "corvabel_lib/commands/command_table.hpp"
#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/ipc/dispatcher.hpp"
#include "corvabel_lib/service/dynamo_table_service.hpp"
#include "corvabel_lib/service/table_filter_path_service.hpp"
#include "support/stub_http_server.hpp"

namespace {

using namespace platform;
using namespace platform::aws;

// The command's arguments further down repeat this number as their limit, and the command
// benchmark credits this many items for each reply without counting them, so a change here has to
// be made there too.
constexpr int kItemsPerPage = 4000;

// Builds the whole response body once, in DynamoDB's typed JSON. The index goes into pk, sk, one
// tag and one score, so the items differ from each other.
std::string make_page() {
  std::string body = "{\"Items\":[";
  for (int i = 0; i < kItemsPerPage; ++i) {
    if (i) body += ',';
    const std::string n = std::to_string(i);
    // Both long numbers have 38 significant digits, the most DynamoDB keeps: balance has 32 before
    // the point and 6 after it, total is a whole number. A double could not carry either of them
    // exactly.
    body += "{\"pk\":{\"S\":\"customer#" + n + "\"},\"sk\":{\"N\":\"" + n +
            "\"},\"balance\":{\"N\":\"12345678901234567890123456789012.345678\"},"
            "\"total\":{\"N\":\"98765432109876543210987654321098765432\"},\"active\":{\"BOOL\":true},"
            "\"address\":{\"M\":{\"city\":{\"S\":\"Lisbon\"},\"zip\":{\"S\":\"1000-001\"},"
            "\"geo\":{\"M\":{\"lat\":{\"N\":\"38.7223\"},\"lon\":{\"N\":\"-9.1393\"}}}}},"
            "\"tags\":{\"SS\":[\"gold\",\"eu\",\"t" +
            n + "\"]},\"scores\":{\"NS\":[\"1\",\"2.5\",\"" + n +
            "\"]},\"history\":{\"L\":[{\"N\":\"1\"},{\"S\":\"x\"},{\"NULL\":true}]}}";
  }
  // The last key marks the page as one with more to follow, so the result also carries a
  // continuation key. One scan call still stands for one page.
  body += "],\"Count\":" + std::to_string(kItemsPerPage) + ",\"ScannedCount\":" + std::to_string(kItemsPerPage) +
          ",\"LastEvaluatedKey\":{\"pk\":{\"S\":\"customer#9\"},\"sk\":{\"N\":\"9\"}}}";
  return body;
}

// Members are destroyed in reverse order, so the client goes before the runtime and the stub it
// talks to.
struct TablePageFixture {
  testing::StubHttpServer stub;
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  corvabel::dynamodb::DynamoClient client;
  std::size_t page_bytes = 0;

  TablePageFixture() {
    std::string page = make_page();
    // The size is read before the page is moved into the stub's answer; afterwards the string can
    // no longer be relied on.
    page_bytes = page.size();
    stub.set_default({.headers = {{"Content-Type", "application/x-amz-json-1.0"}}, .body = std::move(page)});
    ClientConfig config;
    config.region = "us-east-1";
    config.endpoint_url = stub.url();
    // This lookup finds no variable, so endpoint settings in the machine's environment are not
    // picked up through it.
    config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
    config.credentials = std::make_shared<StaticCredentialsProvider>(Credentials("bench", "bench"));
    client = std::make_shared<const dynamodb::DynamoDbClient>(config);
  }
};

// Built on first use and kept until the process exits. Both benchmarks and the boto3 run share its
// stub, so they are served the same bytes.
TablePageFixture& table_page_fixture() {
  static TablePageFixture f;
  return f;
}

// Gives the number of items on the page, or -1 when the scan fails. The operation is passed by
// pointer and must outlive the task; the caller ensures this by blocking until the task ends.
async::Task<std::int64_t> one_page(const corvabel::dynamodb::DynamoScanOperation* op) {
  auto scanning = op->scan("bench", std::nullopt, std::nullopt, std::nullopt, false);
  auto result = co_await std::move(scanning);
  if (!result) co_return -1;
  // Counted before the result is moved into the page conversion on the next step.
  const auto count = static_cast<std::int64_t>(result->items.size());
  const auto page = corvabel::dynamodb::operation_result_to_table_page(std::move(*result));
  const std::string text = json::to_json_text(page);
  benchmark::DoNotOptimize(text.data());
  co_return count;
}

// Stays 0 until the reporter sees a finished run, and the final printouts take 0 as not measured.
double g_page_items_per_second = 0;

void BM_TablePage(benchmark::State& state) {
  TablePageFixture& f = table_page_fixture();
  // Made outside the loop, so its construction is not part of the measured time.
  const corvabel::dynamodb::DynamoScanOperation op(f.client, "bench", std::nullopt);
  std::int64_t items = 0;
  for (auto _ : state) {
    auto result = f.runtime.block_on(one_page(&op));
    // There are two ways to fail: block_on gives no value, or the task itself returns -1.
    if (!result || *result < 0) {
      state.SkipWithError("scan failed");
      return;
    }
    items += *result;
  }
  state.SetItemsProcessed(items);
  // Counts the bytes of the response body received, not those of the JSON written from it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.page_bytes));
}
// Work is done on the runtime's threads while this one blocks, so rates must come from wall time;
// this thread's CPU time would miss most of it.
BENCHMARK(BM_TablePage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Drops every event: the command's ledger records and log entries are made
// and written as for a window, then let go.
class DiscardingSink final : public corvabel::app::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

// The application as the command sees it: a store in a fresh folder, the
// client cache and the filter-path catalogue registered, and a profile whose
// endpoint is the stub (a local endpoint: no profile files are read).
struct CommandFixture {
  std::filesystem::path folder;
  // Declared before the app, which keeps its address, so the runtime is destroyed after it.
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  corvabel_lib::host::AppHandle app{std::make_shared<DiscardingSink>(), &runtime};
  std::unique_ptr<corvabel_lib::ipc::Dispatcher> dispatcher;
  std::string arguments;

  // Any step that fails returns early and leaves the dispatcher null, which the benchmark reports
  // as an error instead of running.
  CommandFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "table-page-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string holds the real path afterwards. On failure
    // the folder stays empty and the destructor has nothing to remove.
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder = pattern;
    auto connection = corvabel::local_store::setup_db_at(folder / "store.db");
    if (!connection) return;
    // This call completes the page fixture before this one, so at exit the stub is destroyed after
    // the command's objects.
    const std::string url = table_page_fixture().stub.url();
    if (!connection->execute_batch("INSERT INTO aws_profiles (name, endpoint_url) VALUES ('bench', '" + url + "')")) {
      return;
    }
    app.manage(std::make_shared<corvabel::local_store::DbState>(std::move(*connection)));
    corvabel_lib::service::dynamo_table_service::register_client_cache(app);
    corvabel_lib::service::table_filter_path_service::register_catalog_manager(app);
    dispatcher = std::make_unique<corvabel_lib::ipc::Dispatcher>(app, corvabel_lib::commands::command_table());
    arguments = R"({"profileName":"bench","tableArn":"arn:aws:dynamodb:us-east-1:000000000000:table/bench",)"
                R"("params":{"limit":4000},"tabId":"bench"})";
  }
  ~CommandFixture() {
    // The order matters: the dispatcher goes first, then the runtime is shut down while the app is
    // still alive, and only then is the folder holding the store deleted.
    dispatcher.reset();
    runtime.shutdown();
    if (!folder.empty()) {
      // The error_code form reports a failed removal without throwing, which a destructor must not
      // do.
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }
};

CommandFixture& command_fixture() {
  static CommandFixture f;
  return f;
}

double g_command_items_per_second = 0;

void BM_ScanPageCommand(benchmark::State& state) {
  CommandFixture& f = command_fixture();
  if (!f.dispatcher) {
    state.SkipWithError("no store");
    return;
  }
  std::int64_t items = 0;
  for (auto _ : state) {
    auto reply = f.dispatcher->dispatch("scan_dynamo_table_page", f.arguments);
    if (!reply.ok) {
      state.SkipWithError(reply.json.c_str());
      return;
    }
    benchmark::DoNotOptimize(reply.json.data());
    items += kItemsPerPage;
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_ScanPageCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Prints as the console reporter does, and also keeps each benchmark's item rate for the
// comparisons made after the runs.
class TablePageRateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      // A run stopped by an error returned before setting its item count, so it has no such
      // counter and its rate stays 0.
      if (it == run.counters.end()) continue;
      // Matched by prefix because the library appends settings such as the minimum time to the
      // name.
      if (run.benchmark_name().starts_with("BM_ScanPageCommand")) {
        g_command_items_per_second = it->second.value;
      } else {
        g_page_items_per_second = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Time per item is the inverse of the rate, so the page rate divided by the command rate gives the
// relative cost: 100,000 against 80,000 items/s is 1.25, printed as 25.0%. Nothing is printed when
// either benchmark was filtered out or failed.
void report_command_cost() {
  if (g_page_items_per_second <= 0 || g_command_items_per_second <= 0) return;
  std::printf("scan_dynamo_table_page command: %.1f%% over the bare Scan page (goal: at most 15%%)\n",
              (g_page_items_per_second / g_command_items_per_second - 1.0) * 100.0);
}

void compare_table_page_with_boto3() {
  const std::string command =
      std::string("python3 ") + CORVABEL_BOTO3_TABLE_PAGE_SCRIPT + " " + table_page_fixture().stub.url() + " 5 2>&1";
  // The deleter is pclose, which also waits for the script to end.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return;
  char line[256];
  double boto3_rate = 0;
  while (fgets(line, sizeof line, pipe.get())) {
    // Lines other than the rate, including Python's errors merged in by 2>&1, are passed on to the
    // output, so a failed script shows its reason.
    if (std::sscanf(line, "items_per_second %lf", &boto3_rate) != 1) std::fputs(line, stdout);
  }
  if (boto3_rate <= 0) {
    std::printf("boto3: not measured (python3 with boto3 needed)\n");
    return;
  }
  std::printf("Table page, items/s: ours %.0f, boto3 %.0f, ratio %.1fx\n", g_page_items_per_second, boto3_rate,
              g_page_items_per_second / boto3_rate);
}

}  // namespace

// The allocator is settled as the application's main() settles it.
int main(int argc, char** argv) {
  // Done before the benchmarks run, so the fixtures and the measured allocations come under the
  // same settings.
  platform::base::tune_allocator();
  benchmark::Initialize(&argc, argv);
  TablePageRateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Both reports read the rates stored by the reporter, so they have to follow the run.
  report_command_cost();
  compare_table_page_with_boto3();
  benchmark::Shutdown();
  return 0;
}
