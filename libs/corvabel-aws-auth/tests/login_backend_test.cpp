// The code exchange against a scripted loopback server, and the identity
// check against moto_server's STS.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <corvabel/app/test_endpoints.hpp>
#include "corvabel/aws_auth/login/backend.hpp"
#include "test_env.hpp"

namespace corvabel::aws_auth::login {
namespace {

// Answers one HTTP request with a fixed reply and keeps what it received.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  void serve() {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    std::string in;
    char buffer[4096];
    while (true) {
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
    requests_.push_back(in);
    ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::shutdown(client, SHUT_WR);
    ::close(client);
  }

  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::string> requests_;
};

std::string http_reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\nconnection: close\r\n" + extra + "\r\n" + body;
}

std::string token_body(const std::string& expires_in) {
  return R"({"accessToken":{"accessKeyId":"A","secretAccessKey":"S","sessionToken":"T"},"tokenType":"aws_sigv4",)"
         R"("expiresIn":)" +
         expires_in + R"(,"refreshToken":"R","idToken":"I"})";
}

struct TestTable {
  testing::ScopedEnv env;
  explicit TestTable(const std::string& json) {
    env.set(std::string(corvabel::app::kTestEndpointsVariable), json);
    EXPECT_TRUE(corvabel::app::load_test_endpoints());
  }
  ~TestTable() {
    ::unsetenv(std::string(corvabel::app::kTestEndpointsVariable).c_str());
    (void)corvabel::app::load_test_endpoints();
  }
};

std::expected<Tokens, LoginError> exchange_with(const std::string& reply,
                                                std::vector<std::string>* requests = nullptr) {
  ScriptedServer server(reply);
  TestTable table(R"({"signin":")" + server.base() + R"("})");
  auto secrets = Secrets::create("eu-west-1", LoginAuthorizationMode::code, "https://x/v1/sessions/confirmation");
  EXPECT_TRUE(secrets);
  AwsBackend backend;
  auto result = testing::run(backend.exchange(*secrets, platform::base::SecretString(std::string_view("the-code"))));
  if (requests) *requests = server.requests();
  return result;
}

TEST(LoginBackendTest, ExchangeClassifiesReplies) {
  std::vector<std::string> requests;
  auto ok = exchange_with(http_reply(200, token_body("86400")), &requests);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->expires_in, 86400);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_TRUE(requests[0].starts_with("POST /v1/token HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\ndpop: ey"), std::string::npos);
  EXPECT_NE(requests[0].find(R"("grantType":"authorization_code","code":"the-code")"), std::string::npos);
  EXPECT_TRUE(exchange_with(http_reply(200, token_body("1"))));

  const std::vector<std::pair<std::string, LoginError>> cases = {
      {http_reply(200, token_body("0")), LoginError::InvalidResponse},
      {http_reply(200, token_body("-5")), LoginError::InvalidResponse},
      {http_reply(200, token_body("86401")), LoginError::InvalidResponse},
      {http_reply(200, "not json"), LoginError::InvalidResponse},
      {http_reply(302, "", "location: http://127.0.0.1:1/elsewhere\r\n"), LoginError::ServiceUnreachable},
      {http_reply(400, "{}"), LoginError::CodeRejected},
      {http_reply(401, "{}"), LoginError::CodeRejected},
      {http_reply(403, "{}"), LoginError::CodeRejected},
      {http_reply(500, "{}"), LoginError::ServiceUnreachable},
      {http_reply(503, "{}"), LoginError::ServiceUnreachable},
  };
  for (const auto& [reply, error] : cases) {
    auto result = exchange_with(reply);
    ASSERT_FALSE(result) << reply;
    EXPECT_EQ(result.error(), error) << reply;
  }
}

}  // namespace
}  // namespace corvabel::aws_auth::login
