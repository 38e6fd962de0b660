// The snapshot of a request-document export: each iteration turns a
// 1,000,000-item dynamodb-jsonl export into a published, recorded Parquet
// snapshot through the snapshot target (typed rows normalised, DuckDB COPY,
// rename, store record). Beside it, in the same run, Python converts the
// same file with boto3's TypeDeserializer and json.dumps, and the plain file
// it writes is copied into Parquet by the same libduckdb with the same COPY;
// its time is the conversion plus that copy. The rates are printed side by
// side with their ratio.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <platform/async/runtime.hpp>
#include <platform/duckdb/database.hpp>
#include <platform/duckdb/prepared_statement.hpp>

#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/core/wexl/operation_kind.hpp>
#include <corvabel/wexl/snapshot/snapshot.hpp>

#include "../support/peer_summary.hpp"

namespace {

namespace async = platform::async;
namespace duck = platform::duckdb;
namespace fs = std::filesystem;
namespace model = corvabel::core::wexl;
namespace snap = corvabel::wexl::snapshot;
using model::control::RunControl;
using model::value::Value;

constexpr std::int64_t kItems = 1'000'000;
constexpr const char* kTableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/bench";

struct Fixture {
  fs::path folder;
  fs::path typed;
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  int round = 0;

  Fixture() {
    folder = fs::temp_directory_path() / fmt::format("bench-wexl-snapshot-{}", ::getpid());
    fs::create_directories(folder);
    typed = folder / "export.jsonl";
    std::ofstream out(typed, std::ios::binary);
    std::string line;
    for (std::int64_t i = 0; i < kItems; ++i) {
      line.clear();
      fmt::format_to(std::back_inserter(line),
                     "{{\"pk\":{{\"S\":\"customer#{:07}\"}},\"sk\":{{\"N\":\"{}\"}},\"name\":{{\"S\":\"Customer "
                     "number {}\"}},\"balance\":{{\"N\":\"1234.50\"}},\"active\":{{\"BOOL\":true}},"
                     "\"address\":{{\"M\":{{\"city\":{{\"S\":\"Lisbon\"}},\"zip\":{{\"S\":\"1000-001\"}}}}}},"
                     "\"tags\":{{\"L\":[{{\"S\":\"a\"}},{{\"S\":\"b\"}},{{\"N\":\"3\"}}]}}}}\n",
                     i, i % 1000, i);
      out << line;
    }
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  // A data folder of its own per iteration: the snapshot id is the export's.
  fs::path next_data_dir() { return folder / fmt::format("data-{}", round++); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

Value export_result(const fs::path& file) {
  model::value::Map map;
  map.insert_or_assign("outputPath", Value::string(file.string()));
  map.insert_or_assign("format", Value::string("dynamodb-jsonl"));
  map.insert_or_assign("exportedCount", Value::integer(kItems));
  map.insert_or_assign("jobId", Value::string("5b7e8f10-0000-4000-8000-00000000bench"));
  return Value::map(std::move(map));
}

void snapshot_ours(benchmark::State& state) {
  Fixture& f = fixture();
  model::Operation op = model::Operation::named(model::OperationKind::dynamodb_export, "Export");
  op.fields.insert_or_assign("tableArn", Value::string(kTableArn));
  op.fields.insert_or_assign("snapshot", Value::boolean(true));
  for (auto _ : state) {
    const fs::path data = f.next_data_dir();
    RunControl run;
    const auto control = run.start_operation(std::nullopt);
    const auto target = snap::target(data);
    auto done = f.runtime.block_on(target().finish(op, control, export_result(f.typed)));
    if (!done || !*done) {
      state.SkipWithError(done ? ((*done).error().error.message.c_str()) : "runtime failed");
      return;
    }
    state.PauseTiming();
    fs::remove_all(data);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// Python's conversion time (read from the script), or a negative number.
double python_convert(const fs::path& typed, const fs::path& plain) {
  const std::string command = fmt::format("python3 {} {} {} 2>&1", CORVABEL_PYTHON_CONVERT_SCRIPT, typed.string(),
                                          plain.string());
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return -1;
  char buffer[256] = {};
  std::string output;
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  try {
    return std::stod(output);
  } catch (...) {
    std::fprintf(stderr, "python: %s\n", output.c_str());
    return -1;
  }
}

bool duckdb_copy(const fs::path& plain, const fs::path& parquet) {
  auto db = duck::Database::open_in_memory(duck::AccessPolicy{{plain.parent_path()}, {}, {}});
  if (!db) return false;
  auto connection = db->connect();
  if (!connection) return false;
  return connection
      ->execute("COPY (SELECT * FROM read_json_auto(" + duck::string_literal(plain.string()) + ")) TO " +
                duck::string_literal(parquet.string()) + " (FORMAT PARQUET)")
      .has_value();
}

void snapshot_python(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const fs::path dir = f.next_data_dir();
    fs::create_directories(dir);
    const double converted = python_convert(f.typed, dir / "plain.jsonl");
    if (converted < 0) {
      state.SkipWithError("python3 with boto3 needed");
      return;
    }
    const auto started = std::chrono::steady_clock::now();
    if (!duckdb_copy(dir / "plain.jsonl", dir / "part-0.parquet")) {
      state.SkipWithError("DuckDB COPY failed");
      return;
    }
    const double copied = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(converted + copied);
    fs::remove_all(dir);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();  // the export file is written once, before any timing
  bench::spread(benchmark::RegisterBenchmark("snapshot dynamodb-jsonl/ours", snapshot_ours), 3)
      ->Iterations(1)
      ->UseRealTime();
  bench::spread(benchmark::RegisterBenchmark("snapshot dynamodb-jsonl/python", snapshot_python), 3)
      ->Iterations(1)
      ->UseManualTime();
  bench::PeerSummary summary("ours", "items_per_second");
  benchmark::RunSpecifiedBenchmarks(&summary);
  summary.print();
  benchmark::Shutdown();
  return 0;
}
