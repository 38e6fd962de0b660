// sql_results_bench: a 10,000,000-row, 4-column result (int64, float64, utf8,
// boolean) written through the result store in appends of 5,000 rows, read back
// window by window; then random 500-row windows of the finished result.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "corvabel/sql_results/store/result_store.hpp"
#include "platform/arrow/array_builder.hpp"

namespace {

namespace pa = platform::arrow;
using corvabel::sql_results::store::ResultStore;

constexpr std::int64_t kRows = 10'000'000;
constexpr std::int64_t kAppendRows = 5'000;

pa::SchemaPtr schema() {
  return std::make_shared<pa::Schema>(
      pa::Schema{{pa::Field{"id", pa::TypeId::Int64, true, {}}, pa::Field{"amount", pa::TypeId::Float64, true, {}},
                  pa::Field{"label", pa::TypeId::Utf8, true, {}}, pa::Field{"flag", pa::TypeId::Boolean, true, {}}},
                 {}});
}

pa::RecordBatch make_batch(const pa::SchemaPtr& s, std::int64_t first) {
  pa::ArrayBuilder id(pa::TypeId::Int64), amount(pa::TypeId::Float64), label(pa::TypeId::Utf8),
      flag(pa::TypeId::Boolean);
  for (std::int64_t r = first; r < first + kAppendRows; ++r) {
    id.append_int(r);
    amount.append_float(static_cast<double>(r) * 0.01);
    label.append_bytes("customer-" + std::to_string(r % 100000));
    flag.append_bool(r % 3 == 0);
  }
  return *pa::RecordBatch::make(s, {id.finish(), amount.finish(), label.finish(), flag.finish()}, kAppendRows);
}

std::filesystem::path bench_root() {
  return std::filesystem::temp_directory_path() / ("sql-results-bench-" + std::to_string(::getpid()));
}

struct Written {
  ResultStore store;
  std::string id;
};

Written write_result() {
  auto store = ResultStore::with_writer_options(bench_root(), 5000, 8u << 20);
  const auto s = schema();
  auto writer = store.create_writer("dsql", s);
  // Ten distinct appends reused round-robin keep generation out of the timing.
  std::vector<pa::RecordBatch> batches;
  for (int i = 0; i < 10; ++i) batches.push_back(make_batch(s, i * kAppendRows));
  for (std::int64_t done = 0; done < kRows; done += kAppendRows) {
    if (!writer->append(batches[static_cast<std::size_t>(done / kAppendRows % 10)])) std::abort();
  }
  const auto id = writer->id();
  if (!std::move(*writer).finish()) std::abort();
  return {store, id};
}

void BM_WriteAndReadBack(benchmark::State& state) {
  for (auto _ : state) {
    auto written = write_result();
    std::int64_t read = 0;
    for (std::uint64_t offset = 0; offset < static_cast<std::uint64_t>(kRows); offset += 5000) {
      auto window = written.store.read_window(written.id, offset, 5000);
      if (!window) std::abort();
      read += window->batch.num_rows();
    }
    benchmark::DoNotOptimize(read);
    state.PauseTiming();
    std::filesystem::remove_all(bench_root());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_WriteAndReadBack)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_RandomWindow500(benchmark::State& state) {
  auto written = write_result();
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::uint64_t> offsets(0, kRows - 500);
  for (auto _ : state) {
    auto window = written.store.read_window(written.id, offsets(rng), 500);
    if (!window || window->batch.num_rows() != 500) std::abort();
    benchmark::DoNotOptimize(window);
  }
  std::filesystem::remove_all(bench_root());
}
BENCHMARK(BM_RandomWindow500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
