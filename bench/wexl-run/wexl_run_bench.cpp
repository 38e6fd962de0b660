// Whole request runs: each iteration runs one prepared document of 200
// "dynamodb.get" operations through the AWS executor against a local stub
// answering every GetItem with one item (validation, resolution, endpoint
// checks, one client per operation, the call, the result and its
// projection). boto3 then sends the same 200 GetItem requests in sequence to
// the same stub, and the operation rates are printed side by side.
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
#include <corvabel/wexl/aws_executor/aws_executor.hpp>
#include <corvabel/wexl/execution/run.hpp>
#include <platform/async/runtime.hpp>

#include "../support/peer_summary.hpp"

namespace {

namespace async = platform::async;
namespace execution = corvabel::wexl::execution;
namespace executor = corvabel::wexl::aws_executor;
using corvabel::core::wexl::control::RunControl;

constexpr int kOperations = 200;

// A keep-alive HTTP/1.1 endpoint on 127.0.0.1 answering every request with
// one GetItem reply written up front.
class GetItemStub {
 public:
  GetItemStub() {
    const std::string body = R"({"Item":{"pk":{"S":"k"},"name":{"S":"an item of the benchmark"},"size":{"N":"1.50"}}})";
    reply_ = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.0\r\nx-amzn-RequestId: get\r\n"
        "Content-Length: {}\r\n\r\n{}",
        body.size(), body);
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

  ~GetItemStub() {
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
      buffer.erase(0, length);
      if (!send_all(fd, reply_)) return;
    }
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
};

struct Fixture {
  GetItemStub stub;
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  std::string document;
  execution::PreparedRequest prepared;

  Fixture() {
    document = "version = \"1.0\"\nname = \"bench\"\n\n[defaults]\nendpointUrl = \"" + stub.url() + "\"\n";
    for (int i = 0; i < kOperations; ++i) {
      document += fmt::format(
          "\n[[dynamodb.get]]\nname = \"get {}\"\ntableArn = "
          "\"arn:aws:dynamodb:us-east-1:123456789012:table/bench\"\nkeyValues = {{ pk = \"k{}\" }}\n",
          i, i);
    }
    execution::Invocation invocation;
    invocation.source = document;
    // Preparing is its own command; the run starts from the preparation.
    prepared = execution::prepare(std::move(invocation));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

async::Task<std::size_t> run_document(const Fixture* f) {
  if (!f->prepared.diagnostics.empty()) co_return 0;
  executor::AwsExecutor aws(executor::ExecutorConfig{});
  RunControl control;
  auto running = execution::run(aws, f->prepared, control);
  const execution::RequestResult result = co_await std::move(running);
  if (result.status != execution::RequestStatus::success) co_return 0;
  const platform::json::Value answer = result.to_tagged_json();
  co_return answer["outcomes"].if_array()->size();
}

void run_gets(benchmark::State& state) {
  Fixture& f = fixture();
  std::int64_t operations = 0;
  for (auto _ : state) {
    auto done = f.runtime.block_on(run_document(&f));
    if (!done || *done != kOperations) {
      state.SkipWithError("the run failed");
      return;
    }
    operations += kOperations;
  }
  state.SetItemsProcessed(operations);
}

struct Boto3Rate {
  double min = 0, median = 0, max = 0;
};

Boto3Rate boto3_rate() {
  const std::string command = std::string("python3 ") + CORVABEL_BOTO3_GET_SCRIPT + " " + fixture().stub.url() + " " +
                              std::to_string(kOperations) + " 5 2>&1";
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
  bench::spread(benchmark::RegisterBenchmark("run gets/ours", run_gets))->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::PeerSummary summary("ours", "items_per_second");
  benchmark::RunSpecifiedBenchmarks(&summary);
  summary.print();
  const Boto3Rate rate = boto3_rate();
  if (rate.median <= 0) {
    std::printf("boto3: not measured (python3 with boto3 needed)\n");
  } else {
    const double ours = summary.median_rate("run gets", "ours");
    std::printf("%d gets in one run: boto3 operations/s min/median/max %.0f/%.0f/%.0f; ours/boto3 %.1fx\n", kOperations,
                rate.min, rate.median, rate.max, ours / rate.median);
  }
  benchmark::Shutdown();
  return 0;
}
