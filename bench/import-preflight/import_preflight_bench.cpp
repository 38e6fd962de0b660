// The preflight of a 200,000-item editor JSON (about 40 MB): our
// validate_json_str beside Python's json module running the same key checks
// (python_preflight.py) on the same text, one run each, each in a process of
// its own so that peak memory is the work's own. Prints both times, both
// peaks and the ratios.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <corvabel/import/preflight.hpp>

namespace {

// Writes a generated JSON array to a temporary file and has two child processes check it one after
// the other: the C++ validator in a fork, then a Python script through popen. Each child sends its
// seconds and counts back as text through a pipe. Peak memory comes from wait4 for the fork and
// from the script's own output for Python. main prints both results and their ratios.
std::string items_text(int count) {
  std::string text = "[";
  // Room for about 42 MB at 200,000 items, so the text does not grow by repeated copying.
  text.reserve(static_cast<std::size_t>(count) * 210);
  for (int i = 0; i < count; ++i) {
    if (i) text += ",\n";
    // pk repeats after 50,000 items but sk is the index, so the key pairs stay distinct: items 7
    // and 50007 share a pk and differ in sk.
    text += R"({"pk":"tenant#0042|user#)" + std::to_string(i % 50000) + R"(","sk":)" + std::to_string(i) +
            R"(,"status":"shipped","amount":{"N":")" + std::to_string(i * 37 % 100000) +
            R"(.25"},"tags":["a","b","c"],"address":{"city":"Zürich","street":"Bahnhofstrasse )" +
            std::to_string(i % 300) + R"(","zip":"8001"},"note":"fragile \"glass\" items, handle with care"})";
  }
  text += "]";
  return text;
}

// The zero defaults stand when the Python script cannot be started.
struct Measured {
  double seconds = 0;
  long peak_kib = 0;
  std::string detail;
};

// Our preflight in a child process: its time and peak resident memory.
Measured measure_ours(const std::filesystem::path& file) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The clock starts before the file is read, so loading counts towards the time.
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    {
      std::ifstream in(file, std::ios::binary);
      text.resize(static_cast<std::size_t>(std::filesystem::file_size(file)));
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const corvabel::import::DestinationKeySchema keys{
        {"pk", corvabel::import::DestinationKeyKind::s},
        corvabel::import::DestinationKeyAttribute{"sk", corvabel::import::DestinationKeyKind::n}};
    auto result =
        corvabel::import::validate_json_str(text, corvabel::import::ImportSourceKind::editor, "Editor JSON", keys);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char line[128];
    // A failed validation still reports its time, with both counts as 0.
    const int n = std::snprintf(line, sizeof line, "%.6f %llu %llu", seconds,
                                result ? static_cast<unsigned long long>(result->result.valid_items) : 0ULL,
                                result ? static_cast<unsigned long long>(result->result.duplicate_key_count) : 0ULL);
    (void)!::write(pipe_fds[1], line, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // Zeroed and read one byte short, so the text is always terminated. The parent has closed its
  // write end above, so a child that dies without writing ends the read instead of blocking it.
  char buffer[128] = {};
  (void)!::read(pipe_fds[0], buffer, sizeof buffer - 1);
  ::close(pipe_fds[0]);
  int status = 0;
  // wait4 reports the usage of this one child, where getrusage would merge all children waited
  // for.
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Measured m;
  std::istringstream fields(buffer);
  unsigned long long valid = 0, duplicates = 0;
  fields >> m.seconds >> valid >> duplicates;
  m.peak_kib = usage.ru_maxrss;
  m.detail = std::to_string(valid) + " valid, " + std::to_string(duplicates) + " duplicates";
  return m;
}

Measured measure_python(const std::filesystem::path& file) {
  const std::string command = "python3 " + std::string(CORVABEL_PYTHON_PREFLIGHT) + " " + file.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  Measured m;
  if (!pipe) return m;
  unsigned long long valid = 0, duplicates = 0;
  // The script prints seconds, peak, valid and duplicates in that order; a partial line sets the
  // time back to 0.
  if (std::fscanf(pipe, "%lf %ld %llu %llu", &m.seconds, &m.peak_kib, &valid, &duplicates) != 4) m.seconds = 0;
  ::pclose(pipe);
  m.detail = std::to_string(valid) + " valid, " + std::to_string(duplicates) + " duplicates";
  return m;
}

}  // namespace

int main() {
  const auto file =
      std::filesystem::temp_directory_path() / ("import-preflight-" + std::to_string(::getpid()) + ".json");
  {
    // The block frees the text before measure_ours forks, so the child does not begin with a copy
    // of it in its memory.
    const std::string text = items_text(200000);
    // The unnamed stream is destroyed at the end of this statement, which flushes the file before
    // a child opens it.
    std::ofstream(file, std::ios::binary) << text;
    std::printf("source: 200000 items, %.1f MB\n", static_cast<double>(text.size()) / 1e6);
  }
  const Measured ours = measure_ours(file);
  const Measured python = measure_python(file);
  std::filesystem::remove(file);
  std::printf("corvabel preflight: %.3f s, peak %ld KiB (%s)\n", ours.seconds, ours.peak_kib, ours.detail.c_str());
  std::printf("python json + checks: %.3f s, peak %ld KiB (%s)\n", python.seconds, python.peak_kib,
              python.detail.c_str());
  // Guards the division by our time. With Python at 2 s and ours at 0.5 s the speed prints as
  // 4.00x; the memory ratio runs the other way, so below 1 means ours used less.
  if (ours.seconds > 0 && ours.peak_kib > 0) {
    std::printf("speed: %.2fx faster; peak memory: %.2fx of python's\n", python.seconds / ours.seconds,
                static_cast<double>(ours.peak_kib) / static_cast<double>(python.peak_kib));
  }
  return 0;
}
