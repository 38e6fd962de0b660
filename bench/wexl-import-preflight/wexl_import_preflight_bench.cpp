// The reading side of a request-document import: 5,000,000 gzip JSON Lines
// items through prepare_file_control (items typed, keys checked and indexed
// on disk, items spooled) beside Python doing the same with gzip, json with
// exact numbers, a set of keys and a spool file (python_wexl_preflight.py),
// one run each, each in a process of its own so that peak memory is the
// work's own. Prints both times, both peaks and the ratios.
//
// usage: wexl_import_preflight_bench [items]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <corvabel/import/wexl.hpp>
#include <platform/base/gzip.hpp>

namespace {

namespace wexl = corvabel::import::wexl;

// Writes count items, flushing whenever the chunk passes 1 MiB so that the source is never held
// whole in memory. pk repeats after 100,000 items while sk is the index, so each key pair is
// unique: item 100003 has user#3, sk 100003 and amount 111.25.
void write_source(const std::filesystem::path& path, long count) {
  auto writer = platform::base::GzipFileWriter::create(path);
  if (!writer) std::exit(1);
  std::string chunk;
  for (long i = 0; i < count; ++i) {
    chunk += R"({"pk":"tenant#0042|user#)" + std::to_string(i % 100000) + R"(","sk":)" + std::to_string(i) +
             R"(,"status":"shipped","amount":)" + std::to_string(i * 37 % 100000) +
             R"(.25,"tags":["a","b"],"address":{"city":"Zürich","zip":"8001"},"gift":false})" + "\n";
    if (chunk.size() > (1 << 20)) {
      if (!writer->write(chunk)) std::exit(1);
      chunk.clear();
    }
  }
  // Writes what remains below the flush limit, then completes the gzip file; a failure ends the
  // program, since there would be nothing valid to measure.
  if (!writer->write(chunk) || !writer->finish()) std::exit(1);
}

// Filled for both sides; seconds left at 0 marks a run whose figures could not be read.
struct Measured {
  double seconds = 0;
  long peak_kib = 0;
  unsigned long long items = 0;
};

// Does the work in a forked child, which sends its time and item count through a pipe, while the
// parent takes the peak memory from the child's own resource usage. The memory used by
// write_source in the parent's run is thus not what is reported as the work's growth.
Measured measure_ours(const std::filesystem::path& file) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const auto start = std::chrono::steady_clock::now();
    const corvabel::import::DestinationKeySchema keys{
        {"pk", corvabel::import::DestinationKeyKind::s},
        corvabel::import::DestinationKeyAttribute{"sk", corvabel::import::DestinationKeyKind::n}};
    corvabel::core::wexl::control::RunControl run;
    const auto control = run.start_operation(std::nullopt);
    auto prepared = wexl::prepare_file_control(file, std::nullopt, keys, &control);
    // The clock stops before the result is checked or printed; a failed preparation still reports
    // its time, with 0 items.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!prepared) std::fprintf(stderr, "%s\n", prepared.error().c_str());
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%.6f %llu", seconds,
                                prepared ? static_cast<unsigned long long>(prepared->total()) : 0ULL);
    (void)!::write(pipe_fds[1], line, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The buffer is zeroed and one byte is held back from read, so the text is terminated for
  // sscanf. The parent has closed its own write end, so a child that dies without writing gives
  // end of file here instead of blocking.
  char buffer[128] = {};
  (void)!::read(pipe_fds[0], buffer, sizeof buffer - 1);
  ::close(pipe_fds[0]);
  int status = 0;
  // wait4 reaps this one child and returns its usage alone.
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Measured m;
  if (std::sscanf(buffer, "%lf %llu", &m.seconds, &m.items) != 2) m.seconds = 0;
  m.peak_kib = usage.ru_maxrss;
  return m;
}

// The script measures itself and prints seconds, peak KiB and items in that order; output that
// does not match leaves seconds at 0.
Measured measure_python(const std::filesystem::path& file) {
  const std::string command = "python3 " + std::string(CORVABEL_PYTHON_WEXL_PREFLIGHT) + " " + file.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  Measured m;
  if (!pipe) return m;
  if (std::fscanf(pipe, "%lf %ld %llu", &m.seconds, &m.peak_kib, &m.items) != 3) m.seconds = 0;
  ::pclose(pipe);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument the count is 5,000,000; an argument that is not a number becomes 0.
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5'000'000;
  const auto file = std::filesystem::temp_directory_path() /
                    ("wexl-import-preflight-" + std::to_string(::getpid()) + ".jsonl.gz");
  write_source(file, count);
  std::printf("source: %ld gzip JSON Lines items, %.1f MB compressed\n", count,
              static_cast<double>(std::filesystem::file_size(file)) / 1e6);
  // Both sides read the same file one after the other, so it is removed only after the second has
  // finished.
  const Measured ours = measure_ours(file);
  const Measured python = measure_python(file);
  std::filesystem::remove(file);
  std::printf("corvabel: %.3f s (%.0f items/s), peak %ld KiB, %llu items\n", ours.seconds,
              static_cast<double>(ours.items) / ours.seconds, ours.peak_kib, ours.items);
  std::printf("python:   %.3f s (%.0f items/s), peak %ld KiB, %llu items\n", python.seconds,
              static_cast<double>(python.items) / python.seconds, python.peak_kib, python.items);
  // The speed ratio puts Python's time on top: 20 s against 5 s prints 4.00x. The memory ratio
  // puts ours on top, so below 1 means less memory than Python.
  if (ours.seconds > 0 && python.seconds > 0) {
    std::printf("items per second: %.2fx python's; peak memory: %.4fx python's\n", python.seconds / ours.seconds,
                static_cast<double>(ours.peak_kib) / static_cast<double>(python.peak_kib));
  }
  return 0;
}
