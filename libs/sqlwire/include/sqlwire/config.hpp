// What start-up needs: the start-up parameters, the password and the TLS
// and channel-binding settings.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/async/task.hpp"
#include "sqlwire/client.hpp"
#include "sqlwire/connection.hpp"
#include "sqlwire/stream.hpp"
#include "sqlwire/tls.hpp"

namespace sqlwire::config {

using client::ChannelBinding;
using client::TlsMode;

// Bytes that are overwritten with zeros before their memory is released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }
  std::string_view view() const { return bytes_; }
  void wipe();

 private:
  std::string bytes_;
};

class Config {
 public:
  // Every optional field absent, TLS mode prefer, channel binding prefer.
  Config() = default;

  Config& user(std::string value) {
    user_ = std::move(value);
    return *this;
  }
  Config& password(std::string_view bytes) {
    password_ = SecretBytes(bytes);
    return *this;
  }
  Config& dbname(std::string value) {
    dbname_ = std::move(value);
    return *this;
  }
  Config& options(std::string value) {
    options_ = std::move(value);
    return *this;
  }
  Config& application_name(std::string value) {
    application_name_ = std::move(value);
    return *this;
  }
  Config& tls_mode(TlsMode mode) {
    tls_.mode = mode;
    return *this;
  }
  Config& channel_binding(ChannelBinding value) {
    tls_.channel_binding = value;
    return *this;
  }

  const std::optional<std::string>& get_user() const { return user_; }
  const std::optional<SecretBytes>& get_password() const { return password_; }
  const std::optional<std::string>& get_dbname() const { return dbname_; }
  const std::optional<std::string>& get_options() const { return options_; }
  const std::optional<std::string>& get_application_name() const { return application_name_; }
  const client::TlsSettings& tls_settings() const { return tls_; }

  // Starts a session on the stream (with the host-name flag set). The
  // stream's executor should be the io_context of the runtime that polls
  // the connection.
  platform::async::Task<std::expected<std::pair<Client, Connection>, Error>> connect_raw(
      std::unique_ptr<ByteStream> stream, tls::NoTls tls) const;

 private:
  std::optional<std::string> user_;
  std::optional<SecretBytes> password_;
  std::optional<std::string> dbname_;
  std::optional<std::string> options_;
  std::optional<std::string> application_name_;
  client::TlsSettings tls_;
};

}  // namespace sqlwire::config

namespace sqlwire {
using config::Config;
}
