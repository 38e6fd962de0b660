// The table list command (get_dynamo_table_list) of the application's back
// end, the corvabel-ipc process, over one region of 1,000, 10,000 and
// 100,000 tables from a local ListTables stub (a profile whose endpoint is
// the stub: no STS call) answering in pages of 100: every page, the store's
// table list, the application state, its app_state_updated event and the
// reply, each read off the process's standard output as the window would
// receive them. Beside it, boto3's ListTables paginator collecting the same
// names from the same stub. Each side runs in a process of its own, started
// afresh every round, and the side that goes first changes from round to
// round; each process lists twice: a first listing (the store holds none of
// the tables) and a later one (every table stored). The back end is started
// with a home of its own whose AWS files name the profile, its endpoint is
// set with update_profile_endpoint, and only the listings are timed, from the
// request written to its reply read whole. Printed per size: each side's
// times, its resident memory once started (before any listing) and its peak
// resident memory as min/median/max, and the same of the ratios of each
// round's pair. Sizes given as arguments replace the three.
// `table_list_bench --serve N` only serves N tables, printing the stub's
// address, until its standard input ends (to run the back end under a
// profiler by hand).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../support/min_median_max.hpp"
#include "../support/slow_stub.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPageSize = 100;

std::string table_name(int i) { return fmt::format("table-{:06}", i); }

// ListTables answered at once by the request's ExclusiveStartTableName
// ("table-NNNNNN"), from pages written up front for the current number of
// tables.
class ListTablesStub {
 public:
  // Only between listings: the pages are read without a lock.
  void set_tables(int tables) {
    const int pages = (tables + kPageSize - 1) / kPageSize;
    pages_.clear();
    for (int page = 0; page < pages; ++page) {
      const int first = page * kPageSize;
      const int end = std::min(tables, first + kPageSize);
      std::string body = "{\"TableNames\":[";
      for (int i = first; i < end; ++i) body += fmt::format("{}\"{}\"", i == first ? "" : ",", table_name(i));
      body += ']';
      if (end < tables) body += fmt::format(",\"LastEvaluatedTableName\":\"{}\"", table_name(end - 1));
      body += '}';
      pages_.push_back(std::move(body));
    }
  }

  std::string url() const { return stub_.url(); }

 private:
  std::string page_for(std::string_view body) const {
    std::size_t page = 0;
    if (const auto key = body.find("\"ExclusiveStartTableName\""); key != std::string_view::npos) {
      const auto at = body.find("table-", key);
      if (at != std::string_view::npos)
        page = static_cast<std::size_t>((std::stoi(std::string(body.substr(at + 6, 6))) + 1) / kPageSize);
    }
    return page < pages_.size() ? pages_[page] : std::string("{\"TableNames\":[]}");
  }

  std::vector<std::string> pages_;
  bench::SlowStub stub_{std::chrono::milliseconds(0),
                        [this](std::string_view, std::string_view body) { return page_for(body); }};
};

// One side's process: the seconds of its two listings, its resident memory
// once started and its peak resident memory.
struct Run {
  double first = -1, again = -1;
  double baseline_mib = 0;
  double peak_mib = 0;
};

// The boto3 side: runs argv to its end; its standard output gives "seconds
// FIRST AGAIN", "baseline MIB" and "peak MIB" (the high-water mark of its own
// memory; a child's resource usage would also count the pages of this process
// it was started from, which hold the stub's names and the replies read).
Run run_boto3(std::vector<std::string> args) {
  Run run;
  int out[2];
  if (::pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (spawned != 0) return run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto at = text.find("seconds ");
  const auto base = text.find("baseline ");
  const auto peak = text.find("peak ");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos || base == std::string::npos ||
      peak == std::string::npos || std::sscanf(text.c_str() + at, "seconds %lf %lf", &run.first, &run.again) != 2 ||
      std::sscanf(text.c_str() + base, "baseline %lf", &run.baseline_mib) != 1 ||
      std::sscanf(text.c_str() + peak, "peak %lf", &run.peak_mib) != 1) {
    std::printf("%s failed: %.300s\n", args[0].c_str(), text.c_str());
    run.first = run.again = -1;
  }
  return run;
}

// A line of a running process's status file ("VmRSS:", "VmHWM:"), in MiB.
double status_mib(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::atof(line.c_str() + field.size()) / 1024.0;
  }
  return 0;
}

double resident_mib(pid_t pid) { return status_mib(pid, "VmRSS:"); }

// corvabel-ipc with its standard input and output on pipes: request lines
// in, reply and event lines out.
class Backend {
 public:
  Backend(const std::filesystem::path& folder) {
    const std::filesystem::path home = folder / "home";
    std::filesystem::create_directories(home / ".aws");
    std::ofstream(home / ".aws/config") << "[profile bench]\nregion = us-east-1\n";
    std::ofstream(home / ".aws/credentials")
        << "[bench]\naws_access_key_id = AKIDBENCH\naws_secret_access_key = bench\n";
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "QOVA_APP_DATA_DIR=" + (folder / "data").string(),
                                    "XDG_CONFIG_HOME=" + (folder / "config").string(),
                                    "XDG_CACHE_HOME=" + (folder / "cache").string(),
                                    "XDG_DATA_HOME=" + (folder / "share").string(),
                                    "PATH=/usr/bin:/bin"};
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = CORVABEL_IPC_PATH;
    char* argv[] = {program.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  ~Backend() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Sends one request line and reads lines up to the reply with `id`, whole.
  std::optional<std::string> ask(int id, const std::string& request) {
    if (pid_ <= 0) return std::nullopt;
    const std::string line = request + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::write(in_, line.data() + sent, line.size() - sent);
      if (n <= 0) return std::nullopt;
      sent += static_cast<std::size_t>(n);
    }
    const std::string prefix = fmt::format("{{\"id\":{},", id);
    for (;;) {
      auto next = read_line();
      if (!next) return std::nullopt;
      if (next->rfind(prefix, 0) == 0) return next;
    }
  }

  // Reads its peak resident memory (the high-water mark of its own pages,
  // taken while it still runs), then closes its input (the window closing)
  // and waits for its end: the peak, or a negative figure when it failed.
  double finish() {
    const double peak = status_mib(pid_, "VmHWM:");
    ::close(in_);
    in_ = -1;
    while (read_line()) {}
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && peak > 0 ? peak : -1;
  }

 private:
  std::optional<std::string> read_line() {
    for (std::size_t searched = 0;;) {
      if (const auto end = buffer_.find('\n', searched); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      searched = buffer_.size();
      const std::size_t old = buffer_.size();
      buffer_.resize(old + (1 << 20));
      const ssize_t n = ::read(out_, buffer_.data() + old, 1 << 20);
      buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) return std::nullopt;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Our side: the back end started afresh, its profile's endpoint set, two
// listings.
Run run_ours(const std::string& url, int tables) {
  Run run;
  std::string pattern = (std::filesystem::temp_directory_path() / "table-list-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return run;
  const std::filesystem::path folder = pattern;
  {
    Backend backend(folder);
    auto started = backend.ask(1, R"({"cmd":"get_app_state","id":1})");
    auto endpoint =
        started ? backend.ask(
                      2, R"({"cmd":"update_profile_endpoint","id":2,"args":{"profileName":"bench","endpointUrl":")" +
                             url + "\"}}")
                : std::nullopt;
    if (!endpoint || endpoint->find("\"ok\":true") == std::string::npos) {
      std::printf("back end did not start: %.300s\n", endpoint ? endpoint->c_str() : "no reply");
    } else {
      run.baseline_mib = resident_mib(backend.pid());
      const std::string last = "table/" + table_name(tables - 1) + "\"";
      auto list_once = [&](int id) -> double {
        const auto begun = Clock::now();
        auto reply = backend.ask(id, fmt::format(R"({{"cmd":"get_dynamo_table_list","id":{},"args":{{)"
                                                 R"("profileName":"bench","region":"us-east-1"}}}})",
                                                 id));
        const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
        // The reply holds every table, the last one included.
        if (!reply || reply->find("\"ok\":true") == std::string::npos || reply->find(last) == std::string::npos) {
          std::printf("listing failed: %.300s\n", reply ? reply->c_str() : "no reply");
          return -1;
        }
        return seconds;
      };
      run.first = list_once(3);
      run.again = run.first < 0 ? -1 : list_once(4);
      run.peak_mib = backend.finish();
      if (run.peak_mib < 0) {
        std::printf("back end failed at its end\n");
        run.first = -1;
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return run;
}

int serve(int tables) {
  ListTablesStub stub;
  stub.set_tables(tables);
  std::printf("%s\n", stub.url().c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {}
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve(std::atoi(argv[2]));
  std::vector<int> sizes = {1000, 10000, 100000};
  if (argc > 1) sizes.clear();
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  ListTablesStub stub;
  for (const int tables : sizes) {
    if (tables <= 0) return 2;
    constexpr int kRounds = 7;
    stub.set_tables(tables);
    std::vector<Run> our_runs, boto3_runs;
    for (int round = 0; round < kRounds; ++round) {
      auto ours = [&] { our_runs.push_back(run_ours(stub.url(), tables)); };
      auto boto3 = [&] {
        boto3_runs.push_back(run_boto3({"python3", CORVABEL_BOTO3_LIST_SCRIPT, stub.url(), std::to_string(tables)}));
      };
      if (round % 2 == 0) {
        ours();
        boto3();
      } else {
        boto3();
        ours();
      }
      if (our_runs.back().first < 0) return 1;
      if (boto3_runs.back().first < 0) {
        std::printf("boto3 not measured (python3 with boto3 needed)\n");
        return 1;
      }
    }
    std::vector<double> ours_first, ours_again, ours_base, ours_peak, boto3_first, boto3_again, boto3_base, boto3_peak;
    std::vector<double> first_ratio, again_ratio, base_ratio, peak_ratio;
    for (int i = 0; i < kRounds; ++i) {
      const Run& o = our_runs[static_cast<std::size_t>(i)];
      const Run& b = boto3_runs[static_cast<std::size_t>(i)];
      ours_first.push_back(o.first * 1000);
      ours_again.push_back(o.again * 1000);
      ours_base.push_back(o.baseline_mib);
      ours_peak.push_back(o.peak_mib);
      boto3_first.push_back(b.first * 1000);
      boto3_again.push_back(b.again * 1000);
      boto3_base.push_back(b.baseline_mib);
      boto3_peak.push_back(b.peak_mib);
      first_ratio.push_back(o.first / b.first);
      again_ratio.push_back(o.again / b.again);
      base_ratio.push_back(o.baseline_mib / b.baseline_mib);
      peak_ratio.push_back(o.peak_mib / b.peak_mib);
    }
    auto show = [](const char* what, const std::vector<double>& v, const char* unit) {
      std::printf("  %-32s %s%s\n", what, bench::min_median_max(v, 2).c_str(), unit);
    };
    double load[3] = {};
    (void)getloadavg(load, 3);
    std::printf("list %d tables, %d pairs, sides alternated, min / median / max (load average %.2f %.2f %.2f):\n",
                tables, kRounds, load[0], load[1], load[2]);
    show("ours first listing", ours_first, " ms");
    show("boto3 first listing", boto3_first, " ms");
    show("ours later listing", ours_again, " ms");
    show("boto3 later listing", boto3_again, " ms");
    show("ours resident once started", ours_base, " MiB");
    show("boto3 resident once started", boto3_base, " MiB");
    show("ours peak resident", ours_peak, " MiB");
    show("boto3 peak resident", boto3_peak, " MiB");
    show("time ours/boto3, first", first_ratio, "x (goal: at most 0.4x)");
    show("time ours/boto3, later", again_ratio, "x");
    show("started ours/boto3", base_ratio, "x");
    show("peak memory ours/boto3", peak_ratio, "x (goal: at most 1.2x)");
    std::fflush(stdout);
  }
  return 0;
}
