/*
 * Runs a small HTTP server on the loopback interface in its own thread and points the program's
 * endpoint table at it, so sign-in code can be tested over real sockets. A test builds the server
 * first, puts `base()` into the JSON for `TestTable`, runs the code and then looks at
 * `requests()`. The replies are complete HTTP messages, usually made by `http_reply`. The list of
 * received requests is shared by the server thread and the test and is guarded by a mutex.
 */
#pragma once

// A scripted loopback HTTP server and the test endpoint table, shared by the
// sign-in tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <corvabel/app/test_endpoints.hpp>
#include "test_env.hpp"

namespace corvabel::aws_auth::login_testing {

using corvabel::aws_auth::testing::ScopedEnv;

// Answers one HTTP request per connection with the next scripted reply (the
// last one again once they run out), or with what `answer` makes of the
// request, and keeps what it received.
class ScriptedServer {
 public:
  using Answer = std::function<std::string(const std::string& request)>;

  explicit ScriptedServer(std::string reply, int connections = 1)
      : ScriptedServer(std::vector<std::string>{std::move(reply)}, connections) {}
  // The single empty reply is a placeholder: `serve` indexes the list even when `answer` supplies
  // the text.
  explicit ScriptedServer(Answer answer)
      : ScriptedServer(std::vector<std::string>{std::string()}, 1, std::move(answer)) {}
  // `replies` must not be empty, because `serve` computes `size() - 1`, which would wrap around.
  ScriptedServer(std::vector<std::string> replies, int connections, Answer answer = {})
      : replies_(std::move(replies)), answer_(std::move(answer)) {
    connections_ = connections;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one, and it is read back below for `base()`.
    // The socket is listening before the constructor returns, so a client can connect at once.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket and all members are ready; the thread uses `requests_`, which
    // is declared after `thread_`.
    thread_ = std::thread([this] { serve(); });
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  // Shutting the socket down wakes a thread still waiting in `accept`, which then fails and ends
  // the loop. Joining first would hang whenever fewer clients came than `connections` allows.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (int i = 0; i < connections_; ++i) {
      // The index stops at the last reply: with one reply and four connections, rounds 0 to 3 all
      // use reply 0.
      if (!serve_one(replies_[std::min<std::size_t>(static_cast<std::size_t>(i), replies_.size() - 1)])) return;
    }
  }

  bool serve_one(const std::string& reply) {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return false;
    std::string in;
    char buffer[4096];
    while (true) {
      // TCP may deliver a request in pieces, so the check is repeated after each read. The request
      // is complete once it holds the headers, the four characters of the blank line and the
      // announced body; 16 is the length of the header name with its colon and space.
      const auto header_end = in.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        const auto at = in.find("content-length: ");
        const auto at2 = at == std::string::npos ? in.find("Content-Length: ") : at;
        const std::size_t body = at2 == std::string::npos ? 0 : std::stoul(in.substr(at2 + 16));
        if (in.size() >= header_end + 4 + body) break;
      }
      const auto n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<std::size_t>(n));
    }
    {
      // Stored before the reply goes out, so a client that has its answer is sure to find its
      // request in `requests()`.
      std::lock_guard lock(mutex_);
      requests_.push_back(in);
    }
    const std::string answered = answer_ ? answer_(in) : reply;
    ::send(client, answered.data(), answered.size(), MSG_NOSIGNAL);
    ::shutdown(client, SHUT_WR);
    ::close(client);
    return true;
  }

  std::vector<std::string> replies_;
  Answer answer_;
  int connections_ = 1;
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::string> requests_;
};

// `extra` is placed directly before the blank line, so each header in it must end with its own
// `\r\n`. The length is computed from the body, which lets a test pass any text.
inline std::string http_reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\nconnection: close\r\n" + extra + "\r\n" + body;
}

inline std::string token_body(const std::string& expires_in) {
  return R"({"accessToken":{"accessKeyId":"A","secretAccessKey":"S","sessionToken":"T"},"tokenType":"aws_sigv4",)"
         R"("expiresIn":)" +
         expires_in + R"(,"refreshToken":"R","idToken":"I"})";
}

struct TestTable {
  ScopedEnv env;
  explicit TestTable(const std::string& json) {
    // The variable has to be set before the reload, which reads the table from it.
    env.set(std::string(corvabel::app::kTestEndpointsVariable), json);
    EXPECT_TRUE(corvabel::app::load_test_endpoints());
  }
  // The body runs before the member `env` is destroyed, so the table is reloaded with the variable
  // absent and later tests don't keep the address of a closed server.
  ~TestTable() {
    ::unsetenv(std::string(corvabel::app::kTestEndpointsVariable).c_str());
    (void)corvabel::app::load_test_endpoints();
  }
};

}  // namespace corvabel::aws_auth::login_testing
