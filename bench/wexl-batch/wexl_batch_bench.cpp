// Request-document batchWrite throughput: one "dynamodb.batchWrite" of
// 20,000 puts through `batch::execute_write` (publishing its ledger, as the
// dispatcher does) against a local stub that answers every BatchWriteItem
// with an empty reply after 2 ms; then boto3's batch_writer writes the same
// puts to the same stub. Prints wall time and CPU time per item of both and
// their ratios. Our CPU time is the process's minus the stub's threads'.
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <corvabel/core/wexl/control/run_control.hpp>
#include <corvabel/dynamodb/wexl/batch.hpp>
#include <platform/async/runtime.hpp>

namespace {

namespace async = platform::async;
namespace value = corvabel::core::wexl::value;
namespace wexl = corvabel::dynamodb::wexl;
using corvabel::core::wexl::Operation;
using corvabel::core::wexl::OperationKind;
using corvabel::core::wexl::control::RunControl;

int kItems = 20000;
constexpr int kRounds = 3;

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A keep-alive HTTP/1.1 endpoint on 127.0.0.1 answering every request with
// "{}" 2 ms after reading it, one thread per connection.
class SlowStub {
 public:
  SlowStub() {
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

  ~SlowStub() {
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
  // CPU seconds spent by the connection threads so far.
  double cpu_seconds() const { return static_cast<double>(cpu_ns_.load()) / 1e9; }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool read_more(int fd, std::string& buffer) {
    char chunk[65536];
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
    static constexpr std::string_view reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.0\r\nx-amzn-RequestId: stub\r\n"
        "Content-Length: 23\r\n\r\n{\"UnprocessedItems\":{}}";
    std::string buffer;
    double counted = thread_cpu_seconds();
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
      buffer.erase(0, length);
      const double now = thread_cpu_seconds();
      cpu_ns_ += static_cast<long long>((now - counted) * 1e9);
      counted = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (!send_all(fd, reply)) return;
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> cpu_ns_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
};

async::Task<std::int64_t> write_all(const wexl::ddb::DynamoDbClient* client, const Operation* operation) {
  RunControl run;
  const auto control = run.start_operation(std::nullopt);
  auto writing = wexl::batch::execute_write(*client, *operation, control, nullptr, true);
  wexl::Outcome<value::Value> result = co_await std::move(writing);
  if (!result) {
    std::fprintf(stderr, "batchWrite failed: %s\n", result.error().error.to_string().c_str());
    co_return -1;
  }
  co_return *result->if_native_map()->at("putCount").if_integer();
}

struct Round {
  double wall = 0;
  double cpu = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kItems = std::atoi(argv[1]);
  SlowStub stub;
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  platform::aws::ClientConfig config;
  config.region = "us-east-1";
  config.endpoint_url = stub.url();
  config.endpoint_sources.env = [](std::string_view) { return std::optional<std::string>(); };
  config.credentials =
      std::make_shared<platform::aws::StaticCredentialsProvider>(platform::aws::Credentials("bench", "bench"));
  const wexl::ddb::DynamoDbClient client(config);

  Operation operation;
  operation.kind = OperationKind::dynamodb_batch_write;
  value::List puts;
  for (int i = 0; i < kItems; ++i) {
    puts.push_back(value::Value::map({{"pk", value::Value::string(fmt::format("item-{:05}", i))},
                                      {"n", value::Value::integer(i)}}));
  }
  operation.fields = {{"tableArn", value::Value::string("arn:aws:dynamodb:us-east-1:123456789012:table/Bench")},
                      {"puts", value::Value::list(std::move(puts))}};

  std::vector<double> our_wall, our_cpu;
  for (int round = 0; round < kRounds; ++round) {
    const auto wall = std::chrono::steady_clock::now();
    const double cpu = process_cpu_seconds();
    const double stub_cpu = stub.cpu_seconds();
    auto written = runtime.block_on(write_all(&client, &operation));
    if (!written || *written != kItems) return 1;
    our_wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
    our_cpu.push_back(process_cpu_seconds() - cpu - (stub.cpu_seconds() - stub_cpu));
    std::printf("ours  round %d: wall %.3f s, cpu %.3f s\n", round, our_wall.back(), our_cpu.back());
  }

  const std::string command = std::string("python3 ") + CORVABEL_BOTO3_BATCH_SCRIPT + " " + stub.url() + " " +
                              std::to_string(kItems) + " " + std::to_string(kRounds) + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<double> boto_wall, boto_cpu;
  char line[512];
  while (pipe && fgets(line, sizeof line, pipe.get())) {
    double wall = 0, cpu = 0;
    if (std::sscanf(line, "round %lf %lf", &wall, &cpu) == 2) {
      boto_wall.push_back(wall);
      boto_cpu.push_back(cpu);
      std::printf("boto3 round %zu: wall %.3f s, cpu %.3f s\n", boto_wall.size() - 1, wall, cpu);
    } else {
      std::fputs(line, stdout);
    }
  }
  if (boto_wall.empty()) {
    std::printf("boto3: not measured (python3 with boto3 needed)\n");
    return 0;
  }
  const double ow = median(our_wall), oc = median(our_cpu) / kItems * 1e6;
  const double bw = median(boto_wall), bc = median(boto_cpu) / kItems * 1e6;
  std::printf("batchWrite of %d puts, 2 ms per BatchWriteItem, medians of %d rounds:\n", kItems, kRounds);
  std::printf("  wall: ours %.3f s, boto3 %.3f s, ours/boto3 %.2fx\n", ow, bw, ow / bw);
  std::printf("  cpu per item: ours %.2f us, boto3 %.2f us, ours/boto3 %.3fx\n", oc, bc, oc / bc);
  return 0;
}
