// athena_materialize_bench: see CMakeLists.txt. Our side runs this program
// with --materialize: the editor's query client over the Athena service
// client reads every page (collect_athena_query_result), writes the Arrow
// result file (write_athena_arrow_ipc) and exports it as CSV
// (export_query_result_path). boto3 does its part on the same stub. The two
// sides run in interleaved pairs (CORVABEL_BENCH_RUNS pairs, at least 2,
// alternating which side goes first); reported are the min / median / max of
// the per-pair ratios ours / boto3 of rows per second and of peak resident
// memory, and each pair's figures on stderr.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <corvabel/app/event_sink.hpp>
#include <platform/async/runtime.hpp>
#include <platform/aws/credentials_provider.hpp>

#include "../support/athena_pages.hpp"
#include "../support/min_median_max.hpp"
#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/athena_query_service.hpp"
#include "support/stub_http_server.hpp"

// One executable plays two parts: as the parent it serves the stub pages and compares the sides,
// and as a child started with --materialize it is the side being measured. Separate processes give
// each side a peak memory figure of its own, free of the parent's prepared pages. A child prints
// three numbers, run_child collects them through a file in the bench folder, and the benchmark
// turns each pair into ratios. The folder has to exist before a child starts, so the code that
// runs a side creates it first.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
namespace query = corvabel_lib::service::athena_query_service;
using platform::aws::testing::StubHttpServer;

constexpr int kRows = 1000;
constexpr int kColumns = 10;
constexpr int kPages = 100;
// 1000 x 100 - 1 = 99999 data rows.
constexpr std::uint64_t kDataRows = kRows * kPages - 1;  // page 0 starts with the header row

// The name contains the pid, so it differs in a child process; the parent therefore passes the
// folder to our side as an argument.
fs::path bench_root() { return fs::temp_directory_path() / ("athena-materialize-bench-" + std::to_string(::getpid())); }

// VmHWM is the highest resident size the process has reached so far, in KiB. atol skips the blanks
// after the six characters of the label, and 0 means the line was not found.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

class DiscardingSink final : public corvabel::app::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

// The three stages run one after another, and a failure in any of them comes back as its message.
// The coroutine keeps only a pointer to the client, which run_ours holds on its stack until
// block_on returns.
async::Task<std::expected<std::string, std::string>> materialize(const query::AthenaQueryClient* client, fs::path data,
                                                                 fs::path out) {
  auto collecting = query::collect_athena_query_result(*client, "bench-query", kDataRows);
  auto collected = co_await std::move(collecting);
  if (!collected) co_return std::unexpected(collected.error().message);
  // A short read would look fast, so the full row count is required before going on.
  if (collected->rows.size() != kDataRows) co_return std::unexpected(std::string("wrong row count"));
  auto file = query::write_athena_arrow_ipc(data, "bench-query", collected->column_labels, collected->rows);
  if (!file) co_return std::unexpected(file.error());
  // The Arrow file is written and the export is given that file, not the rows; releasing them
  // keeps them from adding to the peak while the CSV is made.
  collected->rows.clear();
  co_return query::export_query_result_path(data, "bench-query", *file,
                                            query::AthenaQueryExportFormat{query::AthenaQueryExportFormat::Kind::csv},
                                            "ours", std::nullopt, true, out);
}

// --materialize URL DIR: our side, in a process of its own.
int run_ours(const std::string& url, const fs::path& dir) {
  // Declared first so that it is destroyed last, after the app and the client.
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  corvabel_lib::host::AppHandle app(std::make_shared<DiscardingSink>(), &runtime);
  platform::aws::ClientConfig config;
  config.region = "us-east-1";
  config.endpoint_url = url;
  // The lookup finds no variable, so an endpoint set in the user's environment cannot replace the
  // stub's.
  config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
  config.credentials =
      std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("bench", "bench"));
  const query::AthenaSdkQueryClient client(app, "bench", "us-east-1", {},
                                           std::make_shared<const platform::aws::athena::AthenaClient>(config));
  // The clock starts after the client is built, so process start and setup do not count as time,
  // though they do count towards the peak memory.
  const auto start = std::chrono::steady_clock::now();
  auto done = runtime.block_on(materialize(&client, dir / "data", dir / "out"));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!done || !*done) {
    std::fprintf(stderr, "%s\n", done ? done->error().c_str() : "the runtime stopped");
    return 1;
  }
  // run_child reads these fields in this order. "1.500000 99999 204800" becomes 1.5 seconds, 99999
  // rows and 200 MiB.
  std::printf("%f %llu %ld\n", seconds, static_cast<unsigned long long>(kDataRows), peak_kib());
  return 0;
}

// ok starts as false, so the empty Run returned when a child cannot be started or waited for
// already reads as a failure.
struct Run {
  double seconds = 0;
  double rows = 0;
  double peak_mib = 0;
  bool ok = false;
};

// Runs `args` as a child that prints "seconds rows peakKiB" last.
Run run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The spawn interface wants char* but does not change the strings; they belong to args, which
  // outlives the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const fs::path report = bench_root() / "child.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 goes to the file while stderr stays shared with the parent, so error messages
  // remain visible. O_TRUNC clears the figures of the child before, which must not be read as this
  // one's.
  posix_spawn_file_actions_addopen(&actions, 1, report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // The p variant searches PATH, which the plain name python3 needs; our own side is given as a
  // full path.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  // The report is opened only after the child has ended, when its output is complete.
  if (waitpid(pid, &status, 0) != pid) return {};
  Run run;
  std::ifstream in(report);
  long peak = 0;
  in >> run.seconds >> run.rows >> peak;
  run.peak_mib = static_cast<double>(peak) / 1024.0;
  // A missing or malformed number puts the stream in a failed state, and a child killed by a
  // signal does not count as exited, so either makes the run invalid.
  run.ok = in && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

void BM_AthenaMaterializeVsBoto3(benchmark::State& state) {
  StubHttpServer stub;
  auto reply = [](std::string body) {
    return StubHttpServer::wire(
        {.headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"x-amzn-RequestId", "bench"}},
         .body = std::move(body)});
  };
  std::vector<std::shared_ptr<const std::string>> pages;
  for (int p = 0; p < kPages; ++p) {
    // Every response is built once, before the first child starts, and then shared, so building
    // pages does not slow either side.
    pages.push_back(reply(bench::athena_result_page(p, kPages, kRows, kColumns, true)));
  }
  stub.set_responder([pages](const StubHttpServer::Request& request) {
    if (!request.header("X-Amz-Target").ends_with(".GetQueryResults")) return std::shared_ptr<const std::string>();
    const std::size_t token = request.body.find("\"page-");
    // Skips the quote and the five characters of page-, so a body with "page-42" gives 42. The
    // first request has no token and gets page 0.
    const int number = token == std::string::npos ? 0 : std::atoi(request.body.c_str() + token + 6);
    return number >= 0 && number < kPages ? pages[static_cast<std::size_t>(number)] : nullptr;
  });
  const fs::path dir = bench_root();
  // The resolved path of the running program, so the child is the same binary whatever the working
  // directory or argv[0].
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const char* env = std::getenv("CORVABEL_BENCH_RUNS");
  // Unset means 5 pairs. Text that is not a number reads as 0 and is raised to 2, as is any
  // smaller value.
  const long pairs = std::max(2L, env ? std::atol(env) : 5L);
  std::vector<double> rates, memories;
  for (auto _ : state) {
    for (long pair = 0; pair < pairs; ++pair) {
      Run ours, boto3;
      const auto run_ours_side = [&] {
        // Clears the whole folder, so the data and export files of an earlier pair cannot be
        // reused or get in the way.
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
        ours = run_child({self, "--materialize", stub.url(), dir.string()});
      };
      const auto run_boto3_side = [&] {
        // Only boto3's own output is removed; a file that is not there is no error.
        fs::remove(dir / "boto3.csv");
        fs::create_directories(dir);
        boto3 = run_child({"python3", CORVABEL_BOTO3_CSV_SCRIPT, stub.url(), (dir / "boto3.csv").string()});
      };
      if (pair % 2 == 0) {
        run_ours_side();
        run_boto3_side();
      } else {
        run_boto3_side();
        run_ours_side();
      }
      // Rates are comparable only if both sides read the same number of rows, so a difference ends
      // the benchmark just as a failed child does.
      if (!ours.ok || !boto3.ok || ours.rows != boto3.rows) {
        state.SkipWithError(!ours.ok ? "our side failed" : !boto3.ok ? "boto3 side failed" : "row counts differ");
        return;
      }
      // Above 1 means our side was faster: with equal rows, 2 s against 6 s gives 3.0. The memory
      // ratio below runs the other way, where less than 1 means we used less.
      const double rate = (ours.rows / ours.seconds) / (boto3.rows / boto3.seconds);
      rates.push_back(rate);
      memories.push_back(ours.peak_mib / boto3.peak_mib);
      std::fprintf(stderr,
                   "pair %ld (%s first): ours %.3f s %.1f MiB, boto3 %.3f s %.1f MiB; rows/s ratio %.2f, memory "
                   "ratio %.2f\n",
                   pair, pair % 2 == 0 ? "ours" : "boto3", ours.seconds, ours.peak_mib, boto3.seconds, boto3.peak_mib,
                   rate, ours.peak_mib / boto3.peak_mib);
    }
  }
  // Works on a copy and takes the lower middle for an even count: of four values it returns index
  // 1.
  const auto middle = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
  };
  state.counters["pairs"] = static_cast<double>(rates.size());
  state.counters["rows"] = static_cast<double>(kDataRows);
  state.counters["rate_ratio_min"] = *std::min_element(rates.begin(), rates.end());
  state.counters["rate_ratio_median"] = middle(rates);
  state.counters["rate_ratio_max"] = *std::max_element(rates.begin(), rates.end());
  state.counters["memory_ratio_min"] = *std::min_element(memories.begin(), memories.end());
  state.counters["memory_ratio_median"] = middle(memories);
  state.counters["memory_ratio_max"] = *std::max_element(memories.begin(), memories.end());
  std::fprintf(stderr, "rows/s ours / boto3, min / median / max: %s\n", bench::min_median_max(rates, 2).c_str());
  std::fprintf(stderr, "peak memory ours / boto3, min / median / max: %s\n",
               bench::min_median_max(memories, 2).c_str());
}
// The pairs are repeated inside the benchmark, so one iteration is enough. Real time is used
// because the work happens in child processes, whose CPU time is not the parent's.
BENCHMARK(BM_AthenaMaterializeVsBoto3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Tested before the benchmark library sees the arguments, so a child does its one job and never
  // starts the benchmark itself.
  if (argc == 4 && std::string(argv[1]) == "--materialize") return run_ours(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  return 0;
}
