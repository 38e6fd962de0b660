#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/aws/http_transport.hpp"

namespace platform::aws {

// HTTP/1.1 and HTTP/2 (ALPN over TLS) through libcurl's multi interface on
// one thread of its own, with keep-alive connections shared by every call,
// OpenSSL and the system CA store.
class CurlTransport final : public HttpTransport {
 public:
  struct Options {
    bool http2 = true;
    // A CA bundle instead of the system store (tests, private CAs).
    std::optional<std::string> ca_file;
  };

  explicit CurlTransport(Options options);
  CurlTransport() : CurlTransport(Options{}) {}
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // The process-wide transport, made on first use.
  static std::shared_ptr<CurlTransport> shared();

  async::Task<TransportResult> send(HttpRequest request, TransferOptions options) override;

  // Connections opened so far (for tests and diagnostics).
  std::uint64_t connections_opened() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::aws
