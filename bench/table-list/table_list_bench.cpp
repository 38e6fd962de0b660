// The table list command (get_dynamo_table_list) through the dispatcher, as
// the window calls it, over one region of 1,000, 10,000 and 100,000 tables
// from a local ListTables stub (a local endpoint: no STS call) answering in
// pages of 100: every page, the store's table list, the application state and
// the reply. Each size is timed as a first listing (the store holds none of
// the tables: they are cleared outside the clock) and as a later listing
// (every table stored), beside boto3's ListTables paginator collecting the
// same names from the same stub. The peak resident memory of the process is
// printed after each size. Sizes given as arguments replace the three, e.g.
// `table_list_bench 100000` for a profile of the largest alone.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/store.hpp>
#include <platform/async/runtime.hpp>
#include <platform/base/allocator.hpp>

#include "corvabel_lib/app_runtime.hpp"
#include "corvabel_lib/commands/command_table.hpp"
#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/ipc/dispatcher.hpp"
#include "corvabel_lib/setup/setup.hpp"

namespace {

namespace async = platform::async;
using Clock = std::chrono::steady_clock;

constexpr int kPageSize = 100;

std::string table_name(int i) { return fmt::format("table-{:06}", i); }

// A keep-alive HTTP/1.1 endpoint on 127.0.0.1 answering ListTables by the
// request's ExclusiveStartTableName ("table-NNNNNN") from replies written up
// front for the current number of tables.
class ListTablesStub {
 public:
  ListTablesStub() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~ListTablesStub() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.join();
    for (int fd : open_) ::close(fd);
  }

  // Only between listings: the replies are read without a lock.
  void set_tables(int tables) {
    const int pages = (tables + kPageSize - 1) / kPageSize;
    replies_.clear();
    for (int page = 0; page < pages; ++page) {
      const int first = page * kPageSize;
      const int end = std::min(tables, first + kPageSize);
      std::string body = "{\"TableNames\":[";
      for (int i = first; i < end; ++i) body += fmt::format("{}\"{}\"", i == first ? "" : ",", table_name(i));
      body += ']';
      if (end < tables) body += fmt::format(",\"LastEvaluatedTableName\":\"{}\"", table_name(end - 1));
      body += '}';
      replies_.push_back(
          fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.0\r\nx-amzn-RequestId: page-{}\r\n"
                      "Content-Length: {}\r\n\r\n{}",
                      page, body.size(), body));
    }
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool read_more(int fd, std::string& buffer) {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    std::string buffer;
    while (!stopping_) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd, buffer)) return;
      std::size_t length = 0;
      bool expect_continue = false;
      for (std::size_t at = buffer.find("\r\n"); at < head_end;) {
        const std::size_t end = buffer.find("\r\n", at + 2);
        const std::string line = buffer.substr(at + 2, end - at - 2);
        if (strncasecmp(line.c_str(), "content-length:", 15) == 0) length = std::stoul(line.substr(15));
        if (strncasecmp(line.c_str(), "expect:", 7) == 0) expect_continue = true;
        at = end;
      }
      buffer.erase(0, head_end + 4);
      if (expect_continue && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
      while (buffer.size() < length)
        if (!read_more(fd, buffer)) return;
      const std::string body = buffer.substr(0, length);
      buffer.erase(0, length);
      std::size_t page = 0;
      if (const auto key = body.find("\"ExclusiveStartTableName\""); key != std::string::npos) {
        const auto at = body.find("table-", key);
        if (at == std::string::npos) return;
        page = static_cast<std::size_t>((std::stoi(body.substr(at + 6, 6)) + 1) / kPageSize);
      }
      if (page >= replies_.size() || !send_all(fd, replies_[page])) return;
    }
  }

  std::vector<std::string> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
};

class DiscardingSink final : public corvabel::app::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v.front(), v[v.size() / 2], v.back()};
}

Spread boto3_seconds(const std::string& url, int tables, int rounds) {
  const std::string command = fmt::format("python3 {} {} {} {} 2>&1", CORVABEL_BOTO3_LIST_SCRIPT, url, tables, rounds);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  Spread s;
  if (!pipe) return s;
  char line[512];
  while (fgets(line, sizeof line, pipe.get())) {
    if (std::sscanf(line, "seconds %lf %lf %lf", &s.min, &s.median, &s.max) != 3) std::fputs(line, stdout);
  }
  return s;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

// The allocator is settled as the application's main() settles it.
int main(int argc, char** argv) {
  platform::base::tune_allocator();
  std::vector<int> sizes = {1000, 10000, 100000};
  if (argc > 1) sizes.clear();
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  ListTablesStub stub;

  std::string pattern = (std::filesystem::temp_directory_path() / "table-list-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  int status = 0;
  {
    async::Runtime runtime(async::RuntimeOptions{.worker_threads = 4});
    corvabel_lib::host::AppHandle app(std::make_shared<DiscardingSink>(), &runtime);
    auto connection = corvabel::local_store::setup_db_at(folder / "store.db");
    if (!connection ||
        !connection->execute_batch("INSERT INTO aws_profiles (name, endpoint_url) VALUES ('bench', '" + stub.url() + "')")) {
      std::printf("store setup failed\n");
      return 1;
    }
    auto db = std::make_shared<corvabel::local_store::DbState>(std::move(*connection));
    app.manage(db);
    corvabel_lib::setup::register_managed_state(app);
    corvabel_lib::ipc::Dispatcher dispatcher(app, corvabel_lib::commands::command_table());
    const std::string arguments = R"({"profileName":"bench","region":"us-east-1"})";

    // The store and the application state as before any listing.
    auto forget_tables = [&]() -> bool {
      {
        auto guard = db->lock();
        if (!guard || !guard->connection().execute_batch("DELETE FROM dynamo_table")) return false;
      }
      auto edit = corvabel_lib::app_runtime::begin_app_state_edit_blocking(app);
      if (!edit) return false;
      edit->payload().databases.clear();
      return static_cast<bool>(std::move(*edit).commit());
    };
    auto list_once = [&](int tables) -> double {
      const auto started = Clock::now();
      auto reply = dispatcher.dispatch("get_dynamo_table_list", arguments);
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      // The reply holds every table, the last one included.
      if (!reply.ok || reply.json.find("table/" + table_name(tables - 1) + "\"") == std::string::npos) {
        std::printf("listing failed: %.300s\n", reply.json.c_str());
        return -1;
      }
      return seconds;
    };

    for (const int tables : sizes) {
      if (tables <= 0) return 2;
      const int rounds = tables >= 100000 ? 3 : 5;
      stub.set_tables(tables);
      std::vector<double> first, again;
      for (int round = 0; round < rounds; ++round) {
        if (!forget_tables()) {
          std::printf("could not clear the store\n");
          return 1;
        }
        const double s = list_once(tables);
        if (s < 0) return 1;
        first.push_back(s);
      }
      for (int round = 0; round < rounds; ++round) {
        const double s = list_once(tables);
        if (s < 0) return 1;
        again.push_back(s);
      }
      const Spread f = spread(first), a = spread(again);
      const Spread b = boto3_seconds(stub.url(), tables, rounds);
      std::printf("list %d tables, ms min/median/max: first %.1f/%.1f/%.1f, again %.1f/%.1f/%.1f", tables,
                  f.min * 1000, f.median * 1000, f.max * 1000, a.min * 1000, a.median * 1000, a.max * 1000);
      if (b.median <= 0) {
        std::printf("; boto3 not measured (python3 with boto3 needed)\n");
      } else {
        std::printf("; boto3 %.1f/%.1f/%.1f; ours/boto3 first %.2fx, again %.2fx (goal: at most 0.5x)\n",
                    b.min * 1000, b.median * 1000, b.max * 1000, f.median / b.median, a.median / b.median);
      }
      std::printf("peak resident memory after %d tables: %.0f MiB\n", tables, peak_rss_mib());
      std::fflush(stdout);
    }
    runtime.shutdown();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}
