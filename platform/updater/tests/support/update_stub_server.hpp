#pragma once

// A small HTTP/1.1 server on 127.0.0.1 standing in for an update server:
// each path answers a fixed reply, sent with or without a Content-Length
// (without one the body ends when the connection closes) and in a number
// of separate writes. One request per connection. Every request target is
// recorded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::updater::testing {

class UpdateStubServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool send_length = true;
    int writes = 1;  // the body is sent in this many parts, a short pause apart
    // The Content-Length sent instead of the body's own (a lying server).
    std::optional<std::uint64_t> announced_length = std::nullopt;
  };

  UpdateStubServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  UpdateStubServer(const UpdateStubServer&) = delete;
  UpdateStubServer& operator=(const UpdateStubServer&) = delete;
  ~UpdateStubServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers requests whose target (path and query) is `target`; any other
  // target gets 404.
  void answer(const std::string& target, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[target] = std::move(reply);
  }

  [[nodiscard]] std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      handle(fd);
      ::close(fd);
    }
  }

  void handle(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t first = head.find(' ');
    const std::size_t second = head.find(' ', first + 1);
    const std::string target = head.substr(first + 1, second - first - 1);
    Reply reply{404, "not found"};
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
      if (auto found = replies_.find(target); found != replies_.end()) reply = found->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Stub\r\nConnection: close\r\n";
    if (reply.send_length) {
      out += "Content-Length: " + std::to_string(reply.announced_length.value_or(reply.body.size())) + "\r\n";
    }
    out += "\r\n";
    send_all(fd, out);
    const std::size_t parts = static_cast<std::size_t>(std::max(reply.writes, 1));
    const std::size_t step = (reply.body.size() + parts - 1) / parts;
    for (std::size_t at = 0; at < reply.body.size(); at += step) {
      if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      send_all(fd, std::string_view(reply.body).substr(at, step));
    }
    ::shutdown(fd, SHUT_WR);
  }

  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;  // guards replies_ and targets_
  std::map<std::string, Reply> replies_;
  std::vector<std::string> targets_;
};

}  // namespace platform::updater::testing
