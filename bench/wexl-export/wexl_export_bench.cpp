// Request-document export throughput: each iteration exports 1,000,000 items
// through the export body (8 segments, pages of 1,000) from a local stub to
// a file on local disk, once as jsonl-gzip and once as csv. A Python script
// then exports the same stub the way a script would (boto3 scan on 8 segment
// threads, json into gzip.open, csv.writer), and the rates are printed side
// by side. The peak resident memory is printed after a 100,000-item export
// (96,000 items) and again after the 1,000,000-item ones: it must not grow with the items.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/dynamodb/wexl_export/export.hpp>
#include <platform/async/runtime.hpp>

#include "../support/peer_summary.hpp"

namespace {

namespace async = platform::async;
namespace fs = std::filesystem;
namespace ex = corvabel::dynamodb::wexl_export;
using corvabel::core::wexl::control::RunControl;

// The item totals must divide evenly by kPageItems times kSegments, because set_items divides in
// integers: 1,000,000 / 1,000 / 8 gives 125 pages a segment, which multiplies back to exactly
// 1,000,000. With a remainder the stub would serve fewer items than kItems, and the count check in
// export_items would fail.
constexpr int kPageItems = 1000;
constexpr int kSegments = 8;
constexpr std::int64_t kItems = 1'000'000;
constexpr std::int64_t kSmallItems = 96'000;  // 12 pages in each of the 8 segments
constexpr const char* kTableArn = "arn:aws:dynamodb:us-east-1:123456789012:table/bench";

// A keep-alive HTTP/1.1 endpoint on 127.0.0.1 answering Scan: every page
// holds the same 1,000 items; the LastEvaluatedKey counts the pages of the
// request's segment until the segment has its share of the items.
class ScanStub {
 public:
  // Builds the shared page once, so that serving a request costs a copy and not the formatting of
  // 1,000 items. The JSON object is left open: serve adds the optional LastEvaluatedKey and the
  // closing brace.
  ScanStub() {
    items_ = "{\"Items\":[";
    for (int i = 0; i < kPageItems; ++i) {
      const std::string n = std::to_string(i);
      items_ += fmt::format(
          "{}{{\"pk\":{{\"S\":\"customer#{:06}\"}},\"sk\":{{\"N\":\"{}\"}},\"name\":{{\"S\":\"Customer number {}\"}},"
          "\"balance\":{{\"N\":\"1234.50\"}},\"active\":{{\"BOOL\":true}},"
          "\"address\":{{\"M\":{{\"city\":{{\"S\":\"Lisbon\"}},\"zip\":{{\"S\":\"1000-001\"}}}}}},"
          "\"tags\":{{\"L\":[{{\"S\":\"a\"}},{{\"S\":\"b\"}},{{\"N\":\"3\"}}]}}}}",
          i ? "," : "", i, n, n);
    }
    items_ += fmt::format("],\"Count\":{},\"ScannedCount\":{}", kPageItems, kPageItems);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one; getsockname reads it back for url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the workers it leads to read items_ without a lock; the text must be
    // complete by then and is not changed afterwards.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. Shutting the listener down wakes the blocked accept, and joining the
  // acceptor ensures that workers_ and open_ no longer grow. Shutting down the connections then
  // wakes workers blocked in recv. The descriptors are closed after the joins, so that a number
  // cannot be reused while a worker still holds it.
  ~ScanStub() {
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
  // The pages each of the 8 segments has.
  void set_items(std::int64_t items) { pages_per_segment_ = static_cast<int>(items / kPageItems / kSegments); }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      // The descriptor is recorded and its worker started under one lock. serve never closes the
      // descriptor; it stays in open_ until the destructor closes it.
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool read_more(int fd, std::string& buffer) {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // End of stream and a receive error are treated alike: serve ends the connection on either.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the client into a failed return instead of a SIGPIPE that would end the
      // benchmark.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Answers the requests of one connection in turn. Bytes received beyond the current request stay
  // in buffer and begin the next one.
  void serve(int fd) {
    std::string buffer;
    std::string reply;
    while (!stopping_) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd, buffer)) return;
      std::size_t length = 0;
      bool expect_continue = false;
      // Walks the header lines, each lying between two line ends. For "POST / HTTP/1.1", "Host: x"
      // and the blank line, at starts at 15, the line is the 7 characters from 17, and at becomes
      // 24, which equals head_end and stops the loop.
      for (std::size_t at = buffer.find("\r\n"); at < head_end;) {
        const std::size_t end = buffer.find("\r\n", at + 2);
        const std::string line = buffer.substr(at + 2, end - at - 2);
        if (strncasecmp(line.c_str(), "content-length:", 15) == 0) length = std::stoul(line.substr(15));
        if (strncasecmp(line.c_str(), "expect:", 7) == 0) expect_continue = true;
        at = end;
      }
      buffer.erase(0, head_end + 4);
      // A client that sent Expect may hold its body back until this interim reply arrives, so it
      // must go out before the body is awaited.
      if (expect_continue && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
      while (buffer.size() < length)
        if (!read_more(fd, buffer)) return;
      const std::string body = buffer.substr(0, length);
      buffer.erase(0, length);
      // A request without a start key asks for page 0. Otherwise the key this stub handed out is
      // read back: the 6 characters of the opening quote and "page-" are skipped, and stoi stops
      // at the closing quote, so "page-3" gives 3.
      int page = 0;
      if (const auto key = body.find("\"ExclusiveStartKey\""); key != std::string::npos) {
        const auto at = body.find("\"page-", key);
        if (at == std::string::npos) return;
        page = std::stoi(body.substr(at + 6));
      }
      std::string body_out = items_;
      // With 12 pages, page 10 hands out "page-11" and page 11 hands out no key, which ends that
      // segment's scan. The segment number is not looked at: all segments receive the same pages,
      // and the position travels in the key, so the stub keeps no state between requests.
      if (page + 1 < pages_per_segment_.load())
        body_out += fmt::format(",\"LastEvaluatedKey\":{{\"pk\":{{\"S\":\"page-{}\"}}}}", page + 1);
      body_out += '}';
      reply = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.0\r\nx-amzn-RequestId: bench\r\n"
          "Content-Length: {}\r\n\r\n",
          body_out.size());
      reply += body_out;
      if (!send_all(fd, reply)) return;
    }
  }

  std::string items_;
  // Atomic because the main thread changes it through set_items while workers may be reading it.
  std::atomic<int> pages_per_segment_{1};
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards workers_ and open_ while the acceptor can still add to them; once it is joined, the
  // destructor goes through both without the lock.
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
};

struct Fixture {
  // Members are destroyed in reverse order, so the client and the runtime are gone before the stub
  // they talk to is taken down.
  ScanStub stub;
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 4}};
  std::unique_ptr<ex::ddb::DynamoDbClient> client;
  fs::path folder;

  Fixture() {
    platform::aws::ClientConfig config;
    config.region = "us-east-1";
    config.endpoint_url = stub.url();
    // Lookups through this function find nothing, so an endpoint set in the machine's environment
    // cannot enter this way.
    config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
    config.credentials =
        std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("bench", "bench"));
    client = std::make_unique<ex::ddb::DynamoDbClient>(config);
    // The process id keeps the folders of benchmarks running at the same time apart.
    folder = fs::temp_directory_path() / fmt::format("bench-wexl-export-{}", ::getpid());
    fs::create_directories(folder);
  }
  ~Fixture() { fs::remove_all(folder); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs one full export and returns the exported count, or -1 after printing the error; callers
// compare the count with the number they expect.
async::Task<std::int64_t> export_once(const Fixture* f, ex::ExportFormat format) {
  RunControl run;
  run.start_request(std::nullopt);
  const auto control = run.start_operation(std::nullopt);
  ex::ExportRequest request;
  request.table = kTableArn;
  request.target_type = "file";
  request.segments = kSegments;
  request.format = format;
  auto exporting = ex::export_table(*f->client, std::move(request), control, f->folder, f->folder);
  ex::ExportOutcome<ex::ExportResult> result = co_await std::move(exporting);
  if (!result) {
    std::fprintf(stderr, "export failed: %s\n", result.error().text().c_str());
    co_return -1;
  }
  // Keeps repeated exports from filling the disk. The removal happens inside the timed iteration.
  fs::remove(result->output_path);
  co_return static_cast<std::int64_t>(result->exported_count);
}

void export_items(benchmark::State& state, ex::ExportFormat format) {
  Fixture& f = fixture();
  // main leaves the stub at the small size after its first export, so the full size is set here
  // before the loop.
  f.stub.set_items(kItems);
  std::int64_t items = 0;
  for (auto _ : state) {
    auto result = f.runtime.block_on(export_once(&f, format));
    if (!result || *result != kItems) {
      state.SkipWithError("export failed");
      return;
    }
    items += *result;
  }
  state.SetItemsProcessed(items);
}

// The highest resident size the process has reached so far, which Linux gives in KiB. It never
// falls, so the small export has to be measured before a large one has run.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs the script against the same stub and returns its rate, or 0 when the pipe does not open or
// no rate line appears. Standard error is merged in, so the script's messages are printed along
// with its other lines.
double python_rate(const std::string& format) {
  const std::string command = std::string("python3 ") + CORVABEL_PYTHON_EXPORT_SCRIPT + " " + fixture().stub.url() +
                              " " + std::to_string(kItems) + " " + format + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  double rate = 0;
  if (!pipe) return rate;
  char line[256];
  while (fgets(line, sizeof line, pipe.get())) {
    if (std::sscanf(line, "items_per_second %lf", &rate) != 1) std::fputs(line, stdout);
  }
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  Fixture& f = fixture();
  f.stub.set_items(kSmallItems);
  const auto small = f.runtime.block_on(export_once(&f, ex::ExportFormat::jsonl_gzip));
  const long small_peak = peak_rss_kib();
  if (!small || *small != kSmallItems) std::printf("the 96,000-item export failed\n");

  // One iteration already exports a million items. Real time is used because the work runs on the
  // runtime's threads, which the main thread's CPU time would not show.
  bench::spread(benchmark::RegisterBenchmark("export jsonl-gzip/ours",
                                             [](benchmark::State& s) { export_items(s, ex::ExportFormat::jsonl_gzip); }),
                3)
      ->UseRealTime()
      ->Iterations(1);
  bench::spread(benchmark::RegisterBenchmark("export csv/ours",
                                             [](benchmark::State& s) { export_items(s, ex::ExportFormat::csv); }),
                3)
      ->UseRealTime()
      ->Iterations(1);
  bench::PeerSummary summary("ours", "items_per_second");
  benchmark::RunSpecifiedBenchmarks(&summary);
  summary.print();
  const long large_peak = peak_rss_kib();
  std::printf("peak resident memory: %ld KiB after %lld items, %ld KiB after %lld items\n", small_peak,
              static_cast<long long>(kSmallItems), large_peak, static_cast<long long>(kItems));

  // Set again because a benchmark filter may have kept export_items from running, which would
  // leave 12 pages a segment.
  f.stub.set_items(kItems);
  for (const char* format : {"jsonl-gzip", "csv"}) {
    const double rate = python_rate(format);
    if (rate <= 0) {
      std::printf("export %s: Python not measured (python3 with boto3 needed)\n", format);
      continue;
    }
    // The two names joined by a slash correspond to the registered "export csv/ours", so the
    // registered names and these must change together.
    const double ours = summary.median_rate(std::string("export ") + format, "ours");
    std::printf("export %s, %lld items: Python items/s %.0f; ours/Python %.1fx\n", format,
                static_cast<long long>(kItems), rate, ours / rate);
  }
  benchmark::Shutdown();
  return 0;
}
