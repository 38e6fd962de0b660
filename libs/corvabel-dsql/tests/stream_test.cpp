/*
 * Checks the parts of the transport that need no server: the options put on a TCP socket, and the
 * texts and kinds of TLS negotiation errors. The socket is never connected, and the error helpers
 * are called directly with sample answers.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "corvabel/dsql/transport/stream.hpp"

namespace corvabel::dsql::transport {
namespace {

// Reads one integer option back from the kernel. A failed getsockopt is recorded as a test failure
// but does not stop the test.
int socket_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

TEST(Stream, ConfigureSocketSetsNoDelayAndKeepalive) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Default KeepaliveSettings must come out as 30 seconds idle, 10 seconds between probes and 3
  // probes.
  ASSERT_TRUE(configure_socket(fd, KeepaliveSettings{}));
  EXPECT_NE(socket_option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  close(fd);
  // Not a socket: TCP_NODELAY fails and its error is returned.
  int pipes[2];
  // A pipe end is a valid descriptor, so the failure comes from the option call and not from a bad
  // number.
  ASSERT_EQ(pipe(pipes), 0);
  EXPECT_FALSE(configure_socket(pipes[0], KeepaliveSettings{}));
  close(pipes[0]);
  close(pipes[1]);
}

TEST(Stream, SecondsAndSslRequestTexts) {
  using namespace std::chrono_literals;
  EXPECT_EQ(format_seconds(10s), "10");
  // 10 s / 3 is 3333333333 ns and prints with seven decimals, while whole seconds print without a
  // decimal point.
  EXPECT_EQ(format_seconds(std::chrono::nanoseconds(10s) / 3), "3.3333333");
  EXPECT_EQ(format_seconds(20s), "20");
  EXPECT_EQ(tls_timeout_error("h.example", 20s).text(), "The TLS handshake with h.example timed out after 20 s.");
  // Transport and not Tls: this kind is why with_direct_failure leaves a time-out unchanged
  // further down.
  EXPECT_EQ(tls_timeout_error("h.example", 20s).kind(), DsqlError::Kind::Transport);

  // Only 'S' lets the handshake go on, so it yields no failure text.
  EXPECT_EQ(ssl_request_answer_failure('S'), std::nullopt);
  EXPECT_EQ(ssl_request_answer_failure('N'), "the server refused TLS (it answered N), and DSQL requires TLS");
  // Other answers are shown as two hex digits, even a printable one; 0x05 keeps its leading zero.
  EXPECT_EQ(ssl_request_answer_failure(0x45), "unexpected answer 0x45 to SSLRequest");
  EXPECT_EQ(ssl_request_answer_failure(0x05), "unexpected answer 0x05 to SSLRequest");

  auto refused = ssl_request_error("h.example", *ssl_request_answer_failure('N'));
  EXPECT_EQ(refused.kind(), DsqlError::Kind::Tls);
  EXPECT_EQ(refused.tls_kind(), TlsFailureKind::Protocol);
  // For a Protocol failure the note on the earlier direct attempt is appended and the kind stays
  // the same.
  auto both = with_direct_failure(refused, "first");
  EXPECT_EQ(both.tls_kind(), TlsFailureKind::Protocol);
  EXPECT_EQ(both.text(),
            "TLS negotiation (SSLRequest) with h.example failed: the server refused TLS (it answered N), and DSQL "
            "requires TLS. (Before that, direct TLS was tried and this server does not offer it (first), so "
            "SSLRequest was used; that is not the failure.)");
  // A certificate refused over SSLRequest is the failure alone.
  const auto certificate =
      DsqlError::tls(TlsFailureKind::Certificate, "The server certificate did not verify as h: hostname mismatch");
  EXPECT_EQ(with_direct_failure(certificate, "first"), certificate);
  // A time-out is not a TLS failure and keeps its own text.
  EXPECT_EQ(with_direct_failure(tls_timeout_error("h", 20s), "first").text(),
            "The TLS handshake with h timed out after 20 s.");
}

}  // namespace
}  // namespace corvabel::dsql::transport
