#pragma once

// The throw-away PostgreSQL of scripts/pg-test-server, as the wire tests
// reach it: its connection.env (CORVABEL_PG_TEST_DIR names the folder) and
// TLS set up by the test itself (SSLRequest, then a handshake checked
// against the test CA and the host name).

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

namespace sqlwire::testing {

inline const std::map<std::string, std::string>& settings() {
  static const auto s = [] {
    std::map<std::string, std::string> out;
    const char* dir = std::getenv("CORVABEL_PG_TEST_DIR");
    if (dir == nullptr) return out;
    std::ifstream in(std::string(dir) + "/connection.env");
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }();
  return s;
}

inline asio::awaitable<asio::ssl::stream<asio::ip::tcp::socket>> start_tls(asio::ip::tcp::socket socket) {
  const std::string ssl_request = std::string("\0\0\0\x08\x04\xd2\x16\x2f", 8);
  co_await asio::async_write(socket, asio::buffer(ssl_request), asio::use_awaitable);
  char answer = 0;
  co_await asio::async_read(socket, asio::buffer(&answer, 1), asio::use_awaitable);
  EXPECT_EQ(answer, 'S');
  static asio::ssl::context tls_context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.load_verify_file(settings().at("PG_CA_FILE"));
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), tls_context);
  tls.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return tls;
}

}  // namespace sqlwire::testing
