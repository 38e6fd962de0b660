#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 for what no real peer produces on
// demand: throttling storms, 5xx replies, dropped connections, slow or
// unreadable replies. Each request takes the next scripted reply (or the
// default one); every request and every accepted connection is recorded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/base64.hpp"

namespace platform::aws::testing {

class StubHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds delay{0};  // wait before answering
    std::string body = "{}";
    bool drop = false;  // close the connection instead of answering
    // Answer as an endpoint that echoes the request: every request header
    // back as "x-echo-<name>", and the request's head and body inside an
    // error message, raw and base64-encoded (XML for a form-encoded
    // request, else JSON).
    bool echo = false;
    // A 200 reply whose body never ends: zeros until the client hangs up.
    bool endless = false;
  };

  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int connection = 0;  // 1-based number of the connection it came on

    std::string header(std::string_view name) const {
      for (const auto& [k, v] : headers)
        if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
          return v;
      return {};
    }
  };

  StubHttpServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~StubHttpServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void enqueue(Reply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
  }
  void set_default(Reply reply) {
    // A plain reply is put on the wire once and then sent from that one copy:
    // a benchmark serving megabyte pages measures its client, not the stub.
    std::shared_ptr<const std::string> wire;
    if (!reply.echo && !reply.drop && reply.delay.count() == 0)
      wire = std::make_shared<const std::string>(wire_text(reply));
    std::lock_guard lock(mutex_);
    default_ = std::move(reply);
    default_wire_ = std::move(wire);
  }

  // Answers requests the script does not cover by their content: the
  // responder gives the whole reply as wire text (see `wire`), or null for
  // the default reply. It runs on the connection's thread, unlocked.
  using Responder = std::function<std::shared_ptr<const std::string>(const Request&)>;
  void set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  // A reply as it goes on the wire, built once and sent as often as wanted.
  static std::shared_ptr<const std::string> wire(const Reply& reply) {
    return std::make_shared<const std::string>(wire_text(reply));
  }

  int connections() const { return connections_.load(); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Blocks until `count` requests have arrived or two seconds pass.
  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(2), [&] { return requests_.size() >= count; });
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      int number = ++connections_;
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  static bool read_more(int fd, std::string& buffer) {
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int fd, int number) {
    std::string buffer;
    while (!stopping_) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd, buffer)) return finish(fd);
      Request request;
      request.connection = number;
      std::string head = buffer.substr(0, head_end);
      buffer.erase(0, head_end + 4);
      std::size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      auto sp1 = first.find(' ');
      auto sp2 = first.find(' ', sp1 + 1);
      request.method = first.substr(0, sp1);
      request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t content_length = 0;
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          if (strcasecmp(name.c_str(), "content-length") == 0) content_length = std::stoul(value);
          request.headers.emplace_back(name, value);
        }
        pos = end + 2;
      }
      while (buffer.size() < content_length)
        if (!read_more(fd, buffer)) return finish(fd);
      request.body = buffer.substr(0, content_length);
      buffer.erase(0, content_length);

      Reply reply;
      std::shared_ptr<const std::string> wire;
      Responder responder;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (script_.empty()) responder = responder_;
      }
      if (responder) wire = responder(request);
      if (!wire) {
        std::lock_guard lock(mutex_);
        if (!script_.empty()) {
          reply = std::move(script_.front());
          script_.pop_front();
        } else if (default_wire_) {
          wire = default_wire_;
        } else {
          reply = default_;
        }
      }
      arrived_.notify_all();
      if (wire) {
        if (!send_all(fd, *wire)) return finish(fd);
        continue;
      }
      auto until = std::chrono::steady_clock::now() + reply.delay;
      while (!stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (reply.drop || stopping_) return finish(fd);
      if (reply.endless) {
        const std::string zeros(65536, '\0');
        if (!send_all(fd, "HTTP/1.1 200 Stub\r\nContent-Length: 1099511627776\r\n\r\n")) return finish(fd);
        while (!stopping_ && send_all(fd, zeros)) {
        }
        return finish(fd);
      }
      if (reply.echo) {
        for (const auto& [k, v] : request.headers) reply.headers.emplace_back("x-echo-" + k, v);
        const std::string echoed = head + "\r\n\r\n" + request.body;
        if (request.header("Content-Type").starts_with("application/x-www-form-urlencoded")) {
          reply.body = "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidClientTokenId</Code><Message>" +
                       xml_escaped(echoed) + "</Message><Echo>" + base::base64_encode(echoed) +
                       "</Echo></Error><RequestId>echo-1</RequestId></ErrorResponse>";
        } else {
          reply.body = "{\"__type\":\"UnrecognizedClientException\",\"message\":\"" + json_escaped(echoed) +
                       "\",\"echo\":\"" + base::base64_encode(echoed) + "\"}";
        }
      }
      if (!send_all(fd, wire_text(reply))) return finish(fd);
    }
    finish(fd);
  }

  static std::string wire_text(const Reply& reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Stub\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    out += reply.body;
    return out;
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static std::string xml_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '&')
        out += "&amp;";
      else if (c == '<')
        out += "&lt;";
      else if (c == '>')
        out += "&gt;";
      else
        out += c;
    }
    return out;
  }

  static std::string json_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
        out += code;
      } else {
        out += c;
      }
    }
    return out;
  }

  void finish(int fd) {
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::deque<Reply> script_;
  Reply default_;
  std::shared_ptr<const std::string> default_wire_;
  Responder responder_;
  std::vector<Request> requests_;
};

}  // namespace platform::aws::testing
