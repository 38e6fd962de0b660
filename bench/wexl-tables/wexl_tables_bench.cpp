// Request-document listTables throughput: each iteration runs one
// "dynamodb.listTables" operation with "limit" 100 and "maxPages" 0 through
// `tables::list` against a local stub holding 10,000 table names, which
// answers each ListTables with the 100 names after ExclusiveStartTableName,
// so every page goes request -> typed reply -> names in the result value.
// boto3's ListTables paginator then lists the same stub, and the page rates
// are printed side by side.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/dynamodb/wexl/tables.hpp>
#include <platform/async/runtime.hpp>

#include "../support/peer_summary.hpp"

namespace {

namespace async = platform::async;
namespace value = corvabel::core::wexl::value;
namespace wexl = corvabel::dynamodb::wexl;
using corvabel::core::wexl::Operation;
using corvabel::core::wexl::OperationKind;
using corvabel::core::wexl::control::RunControl;

constexpr int kTables = 10000;
constexpr int kPageSize = 100;
// The division has to be exact, 10000 / 100 = 100, because the stub builds kPages replies of
// kPageSize names and the benchmark expects exactly kTables names back.
constexpr int kPages = kTables / kPageSize;

// A keep-alive HTTP/1.1 endpoint on 127.0.0.1 answering ListTables by the
// request's ExclusiveStartTableName ("table-NNNNN"), from replies written
// once up front.
class ListTablesStub {
 public:
  // Every reply is built before the acceptor thread starts and is not changed afterwards, so the
  // workers read replies_ without taking the mutex.
  ListTablesStub() {
    for (int page = 0; page < kPages; ++page) {
      std::string body = "{\"TableNames\":[";
      for (int i = page * kPageSize; i < (page + 1) * kPageSize; ++i)
        body += fmt::format("{}\"table-{:05}\"", i == page * kPageSize ? "" : ",", i);
      body += ']';
      // The last page leaves out LastEvaluatedTableName, which is what ends a listing. Page 0
      // carries table-00099, the last name it holds: (0 + 1) * 100 - 1.
      if (page + 1 < kPages)
        body += fmt::format(",\"LastEvaluatedTableName\":\"table-{:05}\"", (page + 1) * kPageSize - 1);
      body += '}';
      replies_.push_back(
          fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.0\r\nx-amzn-RequestId: page-{}\r\n"
                      "Content-Length: {}\r\n\r\n{}",
                      page, body.size(), body));
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from the initialiser, so bind picks a free one and getsockname reads
    // back which it was.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. Shutting the listener down wakes a blocked accept, and joining the acceptor
  // means workers_ and open_ can no longer grow. Shutting the connections down then makes each
  // blocked recv return, so the workers can be joined. The descriptors are closed last, so that no
  // number can be reused while a worker still holds it.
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

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // The lock covers both lists, so a connection is recorded in open_ together with the thread
      // that serves it. The destructor needs that record to wake the thread.
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool read_more(int fd, std::string& buffer) {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero means the peer closed the connection and a negative value is an error; both end the
    // worker.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, so the loop drops what went out and sends the rest.
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
      // the process.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    // The buffer outlives one request: bytes received past the end of a body are the start of the
    // next request on the same connection.
    std::string buffer;
    while (!stopping_) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd, buffer)) return;
      std::size_t length = 0;
      bool expect_continue = false;
      // The walk starts at the CRLF that ends the request line. Each header lies between one CRLF
      // and the next, and the last one ends exactly at head_end, which stops the loop.
      for (std::size_t at = buffer.find("\r\n"); at < head_end;) {
        const std::size_t end = buffer.find("\r\n", at + 2);
        const std::string line = buffer.substr(at + 2, end - at - 2);
        if (strncasecmp(line.c_str(), "content-length:", 15) == 0) length = std::stoul(line.substr(15));
        if (strncasecmp(line.c_str(), "expect:", 7) == 0) expect_continue = true;
        at = end;
      }
      buffer.erase(0, head_end + 4);
      // A client that sent an Expect header may hold its body back until this interim answer
      // arrives, so it goes out before the body is read.
      if (expect_continue && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
      while (buffer.size() < length)
        if (!read_more(fd, buffer)) return;
      const std::string body = buffer.substr(0, length);
      buffer.erase(0, length);
      int page = 0;
      if (const auto key = body.find("\"ExclusiveStartTableName\""); key != std::string::npos) {
        const auto at = body.find("table-", key);
        if (at == std::string::npos) return;
        // The start key is the last name already delivered, so the next index picks the page:
        // table-00099 gives (99 + 1) / 100 = page 1. A request without a key keeps page 0.
        page = (std::stoi(body.substr(at + 6, 5)) + 1) / kPageSize;
      }
      // A key of table-09999 would give page 100, one past the last reply, so the bound is checked
      // before indexing.
      if (page >= kPages || !send_all(fd, replies_[static_cast<std::size_t>(page)])) return;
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

// The stub is declared first because the client's configuration needs its URL. Members are
// destroyed in reverse, so the client and the runtime are gone before the stub stops.
struct Fixture {
  ListTablesStub stub;
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  std::unique_ptr<wexl::ddb::DynamoDbClient> client;
  Operation operation;

  Fixture() {
    platform::aws::ClientConfig config;
    config.region = "us-east-1";
    config.endpoint_url = stub.url();
    // This lookup yields no value for any name, so nothing from the process environment reaches
    // the client through it.
    config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
    config.credentials =
        std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("bench", "bench"));
    client = std::make_unique<wexl::ddb::DynamoDbClient>(config);
    operation.kind = OperationKind::dynamodb_list_tables;
    operation.fields = {{"limit", value::Value::integer(kPageSize)}, {"maxPages", value::Value::integer(0)}};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// run, control and the listing live in this coroutine's frame until the await finishes. A failure
// becomes -1, which can never equal kTables.
async::Task<std::int64_t> list_tables(const Fixture* f) {
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  auto listing = wexl::tables::list(*f->client, f->operation, control);
  wexl::Outcome<value::Value> result = co_await std::move(listing);
  if (!result) co_return -1;
  co_return *result->if_map()->at("count").if_integer();
}

void list_pages(benchmark::State& state) {
  Fixture& f = fixture();
  std::int64_t pages = 0;
  for (auto _ : state) {
    auto result = f.runtime.block_on(list_tables(&f));
    // A listing that stopped early would look fast, so anything but the full 10,000 names fails
    // the benchmark.
    if (!result || *result != kTables) {
      state.SkipWithError("listTables failed");
      return;
    }
    pages += kPages;
  }
  // Items are pages here, not names, so that items_per_second compares directly with the page rate
  // the boto3 script prints.
  state.SetItemsProcessed(pages);
}

struct Boto3Rate {
  double min = 0, median = 0, max = 0;
};

// The script's errors are merged into its output and echoed by the loop below. The rate stays at
// zero when no result line arrives, which main takes as not measured.
Boto3Rate boto3_rate() {
  const std::string command = std::string("python3 ") + CORVABEL_BOTO3_LIST_SCRIPT + " " + fixture().stub.url() + " " +
                              std::to_string(kPageSize) + " 5 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  Boto3Rate rate;
  if (!pipe) return rate;
  char line[256];
  while (fgets(line, sizeof line, pipe.get())) {
    if (std::sscanf(line, "items_per_second %lf %lf %lf", &rate.min, &rate.median, &rate.max) != 3) {
      std::fputs(line, stdout);
    }
  }
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  // Real time is used because the calling thread mostly waits in block_on while other threads do
  // the work, so its own CPU time would miss most of the cost.
  bench::spread(benchmark::RegisterBenchmark("list tables/ours", list_pages))->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::PeerSummary summary("ours", "items_per_second");
  benchmark::RunSpecifiedBenchmarks(&summary);
  summary.print();
  // boto3 runs only after our benchmarks have finished, so the two sides never compete for the
  // stub.
  const Boto3Rate rate = boto3_rate();
  if (rate.median <= 0) {
    std::printf("boto3: not measured (python3 with boto3 needed)\n");
  } else {
    const double ours = summary.median_rate("list tables", "ours");
    std::printf("list tables, %d names in pages of %d: boto3 pages/s min/median/max %.0f/%.0f/%.0f; ours/boto3 %.1fx\n",
                kTables, kPageSize, rate.min, rate.median, rate.max, ours / rate.median);
  }
  benchmark::Shutdown();
  return 0;
}
