// sql_results_bench: a 10,000,000-row, 4-column result (int64, float64, utf8,
// boolean) arriving in appends of 5,000 rows, with the session manager's batch
// limits (5,000 rows or 8 MiB).
//
//   write  each repetition is the first write of a fresh process (this program
//          run again): the result store writing "result.arrow" and its
//          description, beside DuckDB on one thread streaming the same rows
//          (a table function handing out the same appends) into a Parquet
//          file through COPY, uncompressed like the store's file and with
//          DuckDB's default Snappy. Every file is synced to disk before the
//          clock stops. The store and the uncompressed peer are also written
//          to /dev/shm (memory, where a sync costs nothing), which shows how
//          much of the wall time is the disk.
//   read   the finished result read back window by window (5,000 rows each),
//          beside DuckDB on one thread reading its Parquet file back.
//   window random 500-row windows of the finished result.
//
// Each prints min / median / max over the repetitions and the ratio of the
// medians to the peer.
#include <benchmark/benchmark.h>
#include <duckdb.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "corvabel/sql_results/store/result_store.hpp"
#include "platform/arrow/array_builder.hpp"

extern char** environ;

namespace {

namespace pa = platform::arrow;
namespace fs = std::filesystem;
using corvabel::sql_results::store::ResultStore;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kRows = 10'000'000;
constexpr std::int64_t kAppendRows = 5'000;
constexpr int kRepetitions = 5;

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

// Ten distinct appends reused round-robin keep generation out of the timing.
std::vector<pa::RecordBatch> appends(const pa::SchemaPtr& s) {
  std::vector<pa::RecordBatch> batches;
  for (int i = 0; i < 10; ++i) batches.push_back(make_batch(s, i * kAppendRows));
  return batches;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User and system CPU seconds of this process, all threads.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sql_results_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Written {
  ResultStore store;
  std::string id;
};

Written store_write(const fs::path& root, const std::vector<pa::RecordBatch>& batches, const pa::SchemaPtr& s) {
  auto store = ResultStore::with_writer_options(root, 5000, 8u << 20);
  auto writer = store.create_writer("dsql", s);
  if (!writer) fail("create_writer failed");
  for (std::int64_t done = 0; done < kRows; done += kAppendRows) {
    if (!writer->append(batches[static_cast<std::size_t>(done / kAppendRows % 10)])) fail("append failed");
  }
  const auto id = writer->id();
  if (!std::move(*writer).finish()) fail("finish failed");
  return {store, id};
}

// --- DuckDB peer -----------------------------------------------------------

struct Duck {
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;

  Duck() {
    duckdb_config config;
    if (duckdb_create_config(&config) != DuckDBSuccess) fail("duckdb config");
    duckdb_set_config(config, "threads", "1");
    char* error = nullptr;
    if (duckdb_open_ext(nullptr, &db, config, &error) != DuckDBSuccess) fail(error ? error : "duckdb open");
    duckdb_destroy_config(&config);
    if (duckdb_connect(db, &con) != DuckDBSuccess) fail("duckdb connect");
  }
  ~Duck() {
    duckdb_disconnect(&con);
    duckdb_close(&db);
  }
  void run(const std::string& sql) const {
    duckdb_result result;
    if (duckdb_query(con, sql.c_str(), &result) != DuckDBSuccess) fail(duckdb_result_error(&result));
    duckdb_destroy_result(&result);
  }
};

std::string quoted(const fs::path& path) {
  std::string out = "'";
  for (const char c : path.string()) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

void fsync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) fail("fsync " + path.string());
  ::close(fd);
}

// The peer's rows: a table function handing DuckDB the same appends,
// round-robin, 2,048-row chunk by chunk, so COPY streams them straight into
// the Parquet writer as the store takes them (no table is built first).
struct RowSource {
  const std::vector<pa::RecordBatch>* batches = nullptr;
};

void source_bind(duckdb_bind_info info) {
  const std::pair<const char*, DUCKDB_TYPE> columns[] = {{"id", DUCKDB_TYPE_BIGINT},
                                                         {"amount", DUCKDB_TYPE_DOUBLE},
                                                         {"label", DUCKDB_TYPE_VARCHAR},
                                                         {"flag", DUCKDB_TYPE_BOOLEAN}};
  for (const auto& [name, kind] : columns) {
    duckdb_logical_type type = duckdb_create_logical_type(kind);
    duckdb_bind_add_result_column(info, name, type);
    duckdb_destroy_logical_type(&type);
  }
}

void source_init(duckdb_init_info info) {
  duckdb_init_set_max_threads(info, 1);
  duckdb_init_set_init_data(info, new std::int64_t(0), [](void* p) { delete static_cast<std::int64_t*>(p); });
}

void source_fill(duckdb_function_info info, duckdb_data_chunk chunk) {
  const auto& batches = *static_cast<RowSource*>(duckdb_function_get_extra_info(info))->batches;
  auto& done = *static_cast<std::int64_t*>(duckdb_function_get_init_data(info));
  if (done >= kRows) {
    duckdb_data_chunk_set_size(chunk, 0);
    return;
  }
  const auto& batch = batches[static_cast<std::size_t>(done / kAppendRows % 10)];
  const std::int64_t from = done % kAppendRows;
  const auto n = std::min(static_cast<std::int64_t>(duckdb_vector_size()), kAppendRows - from);
  auto* ids = static_cast<std::int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
  auto* amounts = static_cast<double*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 1)));
  auto labels = duckdb_data_chunk_get_vector(chunk, 2);
  auto* flags = static_cast<bool*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 3)));
  std::memcpy(ids, batch.column(0).data().values.data() + from * 8, static_cast<std::size_t>(n) * 8);
  std::memcpy(amounts, batch.column(1).data().values.data() + from * 8, static_cast<std::size_t>(n) * 8);
  const auto& label = batch.column(2);
  const auto& flag = batch.column(3);
  for (std::int64_t r = 0; r < n; ++r) {
    const auto text = label.bytes_value(from + r);
    duckdb_vector_assign_string_element_len(labels, static_cast<idx_t>(r), text.data(), text.size());
    flags[r] = flag.bool_value(from + r);
  }
  duckdb_data_chunk_set_size(chunk, static_cast<idx_t>(n));
  done += n;
}

// DuckDB on one thread streaming the same rows into a Parquet file, then
// syncing it. The database is opened and the row source registered before
// the clock starts (the store has no start of its own to match it).
// `compression` is the Parquet codec: "uncompressed" does what the store
// does (no compression), "snappy" is DuckDB's default.
class DuckWriter {
 public:
  explicit DuckWriter(const std::vector<pa::RecordBatch>& batches) : source_{&batches} {
    duckdb_table_function function = duckdb_create_table_function();
    duckdb_table_function_set_name(function, "bench_rows");
    duckdb_table_function_set_extra_info(function, &source_, nullptr);
    duckdb_table_function_set_bind(function, source_bind);
    duckdb_table_function_set_init(function, source_init);
    duckdb_table_function_set_function(function, source_fill);
    if (duckdb_register_table_function(duck_.con, function) != DuckDBSuccess) fail("duckdb table function");
    duckdb_destroy_table_function(&function);
  }
  void write(const fs::path& file, const char* compression) const {
    duck_.run("COPY (SELECT * FROM bench_rows()) TO " + quoted(file) + " (FORMAT parquet, COMPRESSION " + compression +
              ")");
    fsync_file(file);
  }

 private:
  Duck duck_;
  RowSource source_;
};

// Every row of the Parquet file fetched chunk by chunk, streamed rather than
// materialised first.
std::int64_t duckdb_read(const Duck& duck, const fs::path& file) {
  duckdb_prepared_statement statement;
  if (duckdb_prepare(duck.con, ("SELECT * FROM read_parquet(" + quoted(file) + ")").c_str(), &statement) !=
      DuckDBSuccess)
    fail(duckdb_prepare_error(statement));
  duckdb_result result;
  if (duckdb_execute_prepared_streaming(statement, &result) != DuckDBSuccess) fail(duckdb_result_error(&result));
  std::int64_t rows = 0;
  while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
    rows += static_cast<std::int64_t>(duckdb_data_chunk_get_size(chunk));
    duckdb_destroy_data_chunk(&chunk);
  }
  duckdb_destroy_result(&result);
  duckdb_destroy_prepare(&statement);
  return rows;
}

// --- Child mode: one first write in a fresh process --------------------------

int child_write(const std::string& which, const fs::path& dir) {
  const auto s = schema();
  const auto batches = appends(s);
  std::optional<DuckWriter> duck;
  if (which != "store") duck.emplace(batches);
  const double cpu_start = process_cpu_seconds();
  const auto start = Clock::now();
  if (which == "store") {
    store_write(dir, batches, s);
  } else {
    duck->write(dir / "result.parquet", which == "duckdb-snappy" ? "snappy" : "uncompressed");
  }
  const double wall = seconds_since(start);
  std::printf("%.6f %.6f\n", wall, process_cpu_seconds() - cpu_start);
  return 0;
}

struct Timing {
  double wall = 0, cpu = 0;
};

// Runs this program again as `--child-write <which> <dir>`; its wall and CPU seconds.
Timing fresh_process_write(const std::string& which, const fs::path& dir) {
  int out[2];
  if (::pipe(out) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string self = fs::read_symlink("/proc/self/exe").string(), flag = "--child-write", kind = which,
              where = dir.string();
  char* argv[] = {self.data(), flag.data(), kind.data(), where.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0) fail("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(which + " write failed");
  Timing timing;
  if (std::sscanf(text.c_str(), "%lf %lf", &timing.wall, &timing.cpu) != 2) fail(which + " wrote no timing");
  return timing;
}

// --- Reporting ----------------------------------------------------------------

struct Summary {
  double min, median, max;
};

Summary summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// Rows per second from seconds per pass (min time = max rate).
void print_rate(const char* name, const Summary& t, double rows) {
  std::printf("%-42s %8.2f / %8.2f / %8.2f M rows/s   (%.3f / %.3f / %.3f s)\n", name, rows / t.max / 1e6,
              rows / t.median / 1e6, rows / t.min / 1e6, t.max, t.median, t.min);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child-write") return child_write(argv[2], argv[3]);

  const fs::path root = fs::temp_directory_path() / ("sql-results-bench-" + std::to_string(::getpid()));
  std::printf("10,000,000 rows x 4 columns; min / median / max over %d runs\n", kRepetitions);

  // Write: each pass a fresh process, the sides alternating. CPU time does
  // not wait for the disk; wall time does, except in /dev/shm.
  struct Side {
    const char* label;
    std::string which;
    fs::path where;
    std::vector<double> wall, cpu;
    std::uintmax_t bytes = 0;
  };
  const fs::path shm = fs::exists("/dev/shm") ? fs::path("/dev/shm") / root.filename() : root / "shm";
  std::vector<Side> sides = {
      {"result store", "store", root, {}, {}},
      {"DuckDB -> Parquet uncompressed, 1 thread", "duckdb", root, {}, {}},
      {"DuckDB -> Parquet Snappy, 1 thread", "duckdb-snappy", root, {}, {}},
      {"result store, /dev/shm", "store", shm, {}, {}},
      {"DuckDB uncompressed, /dev/shm", "duckdb", shm, {}, {}},
  };
  for (int i = 0; i < kRepetitions; ++i) {
    for (auto& side : sides) {
      const auto dir = side.where / ("write-" + side.which);
      fs::create_directories(dir);
      const auto timing = fresh_process_write(side.which, dir);
      side.wall.push_back(timing.wall);
      side.cpu.push_back(timing.cpu);
      side.bytes = 0;
      for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) side.bytes += entry.file_size();
      fs::remove_all(dir);
    }
  }
  fs::remove_all(shm);
  for (const auto& side : sides) {
    std::printf("write: %s, %.1f MB\n", side.label, static_cast<double>(side.bytes) / 1e6);
    print_rate("  wall", summarize(side.wall), kRows);
    print_rate("  CPU", summarize(side.cpu), kRows);
  }
  const auto ratio = [&](std::size_t store, std::size_t peer) {
    std::printf("write ratio, %s vs %s (medians): wall %.2fx, CPU %.2fx\n", sides[store].label, sides[peer].label,
                summarize(sides[peer].wall).median / summarize(sides[store].wall).median,
                summarize(sides[peer].cpu).median / summarize(sides[store].cpu).median);
  };
  ratio(0, 1);
  ratio(0, 2);
  ratio(3, 4);
  std::printf("\n");

  // Read: one written result of each, read back whole several times.
  const auto s = schema();
  const auto batches = appends(s);
  auto written = store_write(root / "read-store", batches, s);
  fs::create_directories(root / "read-duckdb");
  const auto parquet = root / "read-duckdb" / "result.parquet";
  DuckWriter(batches).write(parquet, "uncompressed");
  std::vector<double> store_reads, duck_reads;
  for (int i = 0; i < kRepetitions; ++i) {
    auto start = Clock::now();
    std::int64_t read = 0;
    for (std::uint64_t offset = 0; offset < static_cast<std::uint64_t>(kRows); offset += 5000) {
      auto window = written.store.read_window(written.id, offset, 5000);
      if (!window) fail("read_window failed");
      read += window->batch.num_rows();
    }
    benchmark::DoNotOptimize(read);
    store_reads.push_back(seconds_since(start));
    if (read != kRows) fail("wrong row count read back");
    const Duck duck;
    start = Clock::now();
    if (duckdb_read(duck, parquet) != kRows) fail("DuckDB read back the wrong row count");
    duck_reads.push_back(seconds_since(start));
  }
  const auto store_read_s = summarize(store_reads), duck_read_s = summarize(duck_reads);
  print_rate("read: result store, 5,000-row windows", store_read_s, kRows);
  print_rate("read: DuckDB <- Parquet, 1 thread", duck_read_s, kRows);
  std::printf("read ratio (medians): %.2fx DuckDB\n\n", duck_read_s.median / store_read_s.median);

  // Random 500-row windows of the finished result.
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::uint64_t> offsets(0, kRows - 500);
  constexpr int kWindows = 2000;
  std::vector<double> window_times;
  for (int i = 0; i < kRepetitions; ++i) {
    const auto start = Clock::now();
    for (int k = 0; k < kWindows; ++k) {
      auto window = written.store.read_window(written.id, offsets(rng), 500);
      if (!window || window->batch.num_rows() != 500) fail("random window failed");
      benchmark::DoNotOptimize(window);
    }
    window_times.push_back(seconds_since(start) / kWindows);
  }
  const auto w = summarize(window_times);
  std::printf("random 500-row window: %.1f / %.1f / %.1f us\n", w.min * 1e6, w.median * 1e6, w.max * 1e6);
  fs::remove_all(root);
  return 0;
}
