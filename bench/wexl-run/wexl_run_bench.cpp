// Whole request runs beside boto3, in interleaved pairs: ours runs one
// prepared document of 200 "dynamodb.get" operations through the AWS
// executor against a local stub answering every GetItem with one item
// (validation, resolution, endpoint checks, one client per operation, the
// call, the result and its projection), again and again for at least a
// third of a second; boto3 (one kept process) sends the same 200 GetItem
// requests in sequence to the same stub. The two sides take turns going
// first, and each pair gives the ratio of the operation rates, ours over
// boto3's; the rates and ratios are printed as min / median / max.
//   bench_wexl_run [--pairs N]   (N at least 2, 9 by default)
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

#include "../support/min_median_max.hpp"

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

using Clock = std::chrono::steady_clock;

// Our side of one pair: whole runs for at least a third of a second; the
// operations per second, or 0 when a run failed.
double ours_rate(Fixture& f) {
  std::int64_t operations = 0;
  const Clock::time_point start = Clock::now();
  double seconds = 0;
  do {
    auto done = f.runtime.block_on(run_document(&f));
    if (!done || *done != kOperations) return 0;
    operations += kOperations;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < 1.0 / 3);
  return static_cast<double>(operations) / seconds;
}

// boto3's side: one kept process (its client made and its connection warm
// once), one round of the requests per line it is sent.
class Boto3 {
 public:
  explicit Boto3(const std::string& url) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      const std::string count = std::to_string(kOperations);
      ::execlp("python3", "python3", CORVABEL_BOTO3_GET_SCRIPT, url.c_str(), count.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = ::fdopen(to_child[1], "w");
    from_ = ::fdopen(from_child[0], "r");
  }
  ~Boto3() {
    if (to_ != nullptr) std::fclose(to_);  // end of its input: it exits
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // One round's operations per second; 0 when boto3 could not run.
  double rate() {
    if (to_ == nullptr || from_ == nullptr) return 0;
    std::fputs("round\n", to_);
    std::fflush(to_);
    char line[256];
    while (std::fgets(line, sizeof line, from_) != nullptr) {
      double rate = 0;
      if (std::sscanf(line, "items_per_second %lf", &rate) == 1) return rate;
      std::fputs(line, stdout);  // what it said instead (a missing module)
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  int pairs = 9;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--pairs") == 0) pairs = std::max(2, std::atoi(argv[i + 1]));
  }
  Fixture& f = fixture();
  if (!f.prepared.diagnostics.empty()) {
    std::printf("the document did not prepare\n");
    return 1;
  }
  Boto3 boto3(f.stub.url());
  std::vector<double> ours, peer, ratios;
  for (int pair = 0; pair < pairs; ++pair) {
    double mine = 0;
    double theirs = 0;
    if (pair % 2 == 0) {
      mine = ours_rate(f);
      theirs = boto3.rate();
    } else {
      theirs = boto3.rate();
      mine = ours_rate(f);
    }
    if (mine <= 0) {
      std::printf("the run failed\n");
      return 1;
    }
    if (theirs <= 0) {
      std::printf("boto3: not measured (python3 with boto3 needed)\n");
      return 1;
    }
    ours.push_back(mine);
    peer.push_back(theirs);
    ratios.push_back(mine / theirs);
    std::fprintf(stderr, "pair %d (%s first): ours %.0f/s, boto3 %.0f/s, ratio %.2f\n", pair,
                 pair % 2 == 0 ? "ours" : "boto3", mine, theirs, mine / theirs);
  }
  std::printf("%d gets in one run, %d pairs, sides alternating first\n", kOperations, pairs);
  std::printf("ours  operations/s min/median/max %s\n", bench::min_median_max(ours, 0).c_str());
  std::printf("boto3 operations/s min/median/max %s\n", bench::min_median_max(peer, 0).c_str());
  std::printf("ours/boto3 per pair min/median/max %s\n", bench::min_median_max(ratios, 2).c_str());
  return 0;
}
