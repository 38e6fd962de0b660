// The SCRAM-SHA-256 client exchange (RFC 5802, RFC 7677) without channel
// binding. Every derived secret is wiped when the state goes.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace sqlwire::detail {

class ScramSha256 {
 public:
  // `nonce` is for tests only; empty means 18 random bytes.
  explicit ScramSha256(std::string_view password, std::string nonce = {});
  ScramSha256(const ScramSha256&) = delete;
  ScramSha256& operator=(const ScramSha256&) = delete;
  ~ScramSha256();

  const std::string& client_first() const { return client_first_; }
  std::expected<void, std::string> update(std::string_view server_first);
  const std::string& client_final() const { return client_final_; }
  // Verifies the server's signature.
  std::expected<void, std::string> finish(std::string_view server_final);

 private:
  std::string password_;
  std::string nonce_;
  std::string client_first_;
  std::string client_final_;
  std::string auth_message_;
  std::array<unsigned char, 32> salted_password_{};
  bool updated_ = false;
};

}  // namespace sqlwire::detail
