#pragma once
// A keep-alive HTTP/1.1 endpoint on 127.0.0.1 for benchmarks that measure a
// client against a peer with a fixed latency: one thread per connection,
// each request answered `delay` after it was read, with the body `answer`
// makes of the request's X-Amz-Target and body. The connection threads'
// CPU time is counted, so a benchmark can take it out of its own.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

class SlowStub {
 public:
  using Answer = std::function<std::string(std::string_view target, std::string_view body)>;

  SlowStub(std::chrono::milliseconds delay, Answer answer) : delay_(delay), answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  SlowStub(const SlowStub&) = delete;
  SlowStub& operator=(const SlowStub&) = delete;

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
  // Requests answered so far.
  long long requests() const { return requests_.load(); }
  // The most requests ever waiting for their answer at once.
  int max_in_flight() const { return max_in_flight_.load(); }
  // Starts the count of the most calls waiting at once again from none.
  void reset_max_in_flight() { max_in_flight_.store(0); }

 private:
  static double thread_cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // Each answer goes out at once, as a service's would.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
    std::string buffer;
    double counted = thread_cpu();
    while (!stopping_) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd, buffer)) return;
      std::size_t length = 0;
      bool expect_continue = false;
      std::string target;
      for (std::size_t at = buffer.find("\r\n"); at < head_end;) {
        const std::size_t end = buffer.find("\r\n", at + 2);
        const std::string line = buffer.substr(at + 2, end - at - 2);
        if (strncasecmp(line.c_str(), "content-length:", 15) == 0) length = std::stoul(line.substr(15));
        if (strncasecmp(line.c_str(), "expect:", 7) == 0) expect_continue = true;
        if (strncasecmp(line.c_str(), "x-amz-target:", 13) == 0) {
          target = line.substr(13);
          target.erase(0, target.find_first_not_of(' '));
          if (auto dot = target.find('.'); dot != std::string::npos) target.erase(0, dot + 1);
        }
        at = end;
      }
      buffer.erase(0, head_end + 4);
      if (expect_continue && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
      while (buffer.size() < length)
        if (!read_more(fd, buffer)) return;
      const int waiting = ++in_flight_;
      for (int seen = max_in_flight_.load(); waiting > seen && !max_in_flight_.compare_exchange_weak(seen, waiting);) {
      }
      const std::string body = answer_(target, std::string_view(buffer).substr(0, length));
      buffer.erase(0, length);
      const double now = thread_cpu();
      cpu_ns_ += static_cast<long long>((now - counted) * 1e9);
      counted = now;
      std::this_thread::sleep_for(delay_);
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.0\r\nx-amzn-RequestId: stub\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      ++requests_;
      --in_flight_;
      if (!send_all(fd, reply)) return;
    }
  }

  std::chrono::milliseconds delay_;
  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> cpu_ns_{0};
  std::atomic<long long> requests_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
};

}  // namespace bench
