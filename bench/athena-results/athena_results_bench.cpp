// Athena result throughput: each iteration reads kPages GetQueryResults
// pages through `SdkAthenaApi::get_results`, following NextToken, against a
// local stub that answers every call with the same page of 1,000 rows of 20
// columns, so every row goes request -> reply -> model rows. botocore then
// reads the same pages from the same stub, and the rates are printed side
// by side.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include <corvabel/athena/sdk.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>

#include "../support/peer_summary.hpp"
#include "support/stub_http_server.hpp"

namespace {

namespace async = platform::async;
namespace model = corvabel::athena::model;
using corvabel::athena::sdk::SdkAthenaApi;

// result_pages requires exactly kRows * kPages rows per iteration, here 1000 * 5 = 5000, so the
// page built below and the page loop must both follow these constants.
constexpr int kRows = 1000;
constexpr int kColumns = 20;
constexpr int kPages = 5;

// 20 columns of the kinds a query returns: ids, texts, numbers with
// fractions, dates, flags, and a NULL now and then.
std::string make_page() {
  // Indexed by c % 5, as is the switch that writes the cells, so the order here must match the
  // order of its cases: column 7 has 7 % 5 = 2 and is a "double" holding text such as "3.125".
  static const char* kTypes[] = {"bigint", "varchar", "double", "date", "boolean"};
  std::string body = "{\"ResultSet\":{\"Rows\":[";
  for (int r = 0; r < kRows; ++r) {
    if (r) body += ',';
    body += "{\"Data\":[";
    for (int c = 0; c < kColumns; ++c) {
      if (c) body += ',';
      // A NULL cell is an object without VarCharValue. In row 0 that is columns 0 and 17, in row 1
      // column 16, so the gaps move from row to row and no column is NULL throughout.
      if ((r + c) % 17 == 0) {
        body += "{}";
        continue;
      }
      body += "{\"VarCharValue\":\"";
      switch (c % 5) {
        case 0:
          // Each id is distinct because the row is scaled by the column count: row 2, column 5
          // gives 1000000 + 40 + 5 = 1000045.
          body += std::to_string(1000000 + r * kColumns + c);
          break;
        case 1:
          body += "customer " + std::to_string(r) + " of region eu";
          break;
        case 2:
          body += std::to_string(r) + ".125";
          break;
        case 3:
          // r % 19 runs from 0 to 18, so the day stays between 10 and 28: two digits without
          // padding, and a real date in May.
          body += "2024-05-" + std::to_string(10 + r % 19);
          break;
        default:
          body += (r % 2) ? "true" : "false";
      }
      body += "\"}";
    }
    body += "]}";
  }
  body += "],\"ResultSetMetadata\":{\"ColumnInfo\":[";
  for (int c = 0; c < kColumns; ++c) {
    if (c) body += ',';
    body += "{\"CatalogName\":\"hive\",\"SchemaName\":\"\",\"TableName\":\"\",\"Name\":\"col_" + std::to_string(c) +
            "\",\"Label\":\"col_" + std::to_string(c) + "\",\"Type\":\"" + kTypes[c % 5] +
            "\",\"Precision\":19,\"Scale\":0,\"Nullable\":\"UNKNOWN\",\"CaseSensitive\":false}";
  }
  // Every page carries a token, so the replies never signal an end; the loop in read_pages stops
  // by counting kPages instead.
  body += "]}},\"NextToken\":\"AYVe2cW1kzLD7w0oXFfYlrVHb1PiDxb4aInsEVNHdCwWZ1bYSDF8nMJWbj2B7Q==\",\"UpdateCount\":0}";
  return body;
}

struct Fixture {
  platform::aws::testing::StubHttpServer stub;
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  std::unique_ptr<SdkAthenaApi> api;
  std::size_t page_size = 0;

  Fixture() {
    std::string page = make_page();
    // The size is read before the body is moved into the stub; result_pages needs it later for the
    // byte rate.
    page_size = page.size();
    stub.set_default({.headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"x-amzn-RequestId", "bench"}},
                      .body = std::move(page)});
    platform::aws::ClientConfig config;
    config.region = "us-east-1";
    config.endpoint_url = stub.url();
    // This lookup finds no variable, so an endpoint set in the environment cannot come in through
    // it and replace the stub's URL.
    config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
    config.credentials =
        std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("bench", "bench"));
    api = std::make_unique<SdkAthenaApi>(std::make_shared<const platform::aws::athena::AthenaClient>(config));
  }
};

Fixture& fixture() {
  // Built on the first call and then shared, so our benchmark and botocore's script talk to the
  // same stub on the same port.
  static Fixture f;
  return f;
}

// Returns the number of rows read, or -1 when a page fails or has the wrong number of columns. The
// task keeps only the pointer, so the fixture must outlive it; block_on in result_pages waits for
// it to finish.
async::Task<std::int64_t> read_pages(const Fixture* f) {
  std::int64_t rows = 0;
  std::optional<std::string> token;
  for (int p = 0; p < kPages; ++p) {
    auto reading = f->api->get_results("bench", token, 1000);
    model::Result<model::ResultPage> page = co_await std::move(reading);
    if (!page || page->columns.size() != kColumns) co_return -1;
    rows += static_cast<std::int64_t>(page->rows.size());
    // The first request goes out without a token and each later one with the token of the page
    // before, which makes the pages strictly sequential.
    token = std::move(page->next_token);
  }
  co_return rows;
}

void result_pages(benchmark::State& state) {
  Fixture& f = fixture();
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto result = f.runtime.block_on(read_pages(&f));
    // An empty result, the -1 of read_pages and a short page all end the benchmark here, so a rate
    // is never computed from partial work.
    if (!result || *result != kRows * kPages) {
      state.SkipWithError("GetQueryResults failed");
      return;
    }
    rows += *result;
  }
  state.SetItemsProcessed(rows);
  // Counts reply bodies only, without headers or requests: 10 iterations would give 10 * 5 *
  // page_size bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPages *
                          static_cast<std::int64_t>(f.page_size));
}

struct PeerRate {
  double min = 0, median = 0, max = 0;
};

PeerRate botocore_rate() {
  // The trailing 2>&1 sends Python's errors down the same pipe, where the loop below prints them.
  const std::string command = std::string("python3 ") + CORVABEL_BOTOCORE_RESULTS_SCRIPT + " " + fixture().stub.url() +
                              " " + std::to_string(kPages) + " 5 2>&1";
  // The deleter is pclose, so on return the pipe is closed and the child process waited for.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  PeerRate rate;
  if (!pipe) return rate;
  char line[256];
  while (fgets(line, sizeof line, pipe.get())) {
    // Only a line with all three figures counts as the result; anything else, such as a Python
    // traceback, is echoed. If no such line comes, the median stays 0 and main reports botocore as
    // not measured.
    if (std::sscanf(line, "items_per_second %lf %lf %lf", &rate.min, &rate.median, &rate.max) != 3) {
      std::fputs(line, stdout);
    }
  }
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  bench::spread(benchmark::RegisterBenchmark("result pages/ours", result_pages))->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::PeerSummary summary("ours", "items_per_second");
  benchmark::RunSpecifiedBenchmarks(&summary);
  summary.print();
  // Runs after our benchmark has finished, so the two sides do not compete for the processor.
  const PeerRate rate = botocore_rate();
  if (rate.median <= 0) {
    std::printf("botocore: not measured (python3 with botocore needed)\n");
  } else {
    const double ours = summary.median_rate("result pages", "ours");
    std::printf(
        "result pages, %d pages of %d rows x %d columns: botocore rows/s min/median/max %.0f/%.0f/%.0f; "
        "ours/botocore %.1fx\n",
        kPages, kRows, kColumns, rate.min, rate.median, rate.max, ours / rate.median);
  }
  benchmark::Shutdown();
  return 0;
}
