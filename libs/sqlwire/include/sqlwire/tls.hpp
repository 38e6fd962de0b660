// The client never performs TLS itself: the caller hands in a stream that is
// already encrypted (or plain), and the only connector is NoTls.
#pragma once

#include <string>

namespace sqlwire::tls {

struct NoTlsError {
  std::string to_string() const { return "no TLS implementation configured"; }
  std::string debug() const { return "NoTlsError"; }
};

// Never produced: the stream kept by the client is always the caller's own,
// and it offers no channel-binding data.
struct NoTlsStream;

struct NoTls {
  // A connect attempt always fails.
  NoTlsError connect() const { return {}; }
};

}  // namespace sqlwire::tls
