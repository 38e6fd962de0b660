// Start-up and authentication on a stream the caller has already connected
// (and encrypted): returns the client handle and the connection driver,
// which the caller must then poll.
#pragma once

#include <expected>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "sqlwire/config.hpp"

namespace sqlwire::connect_raw {

asio::awaitable<std::expected<std::pair<Client, Connection>, Error>> connect_raw(std::unique_ptr<ByteStream> stream,
                                                                                 tls::NoTls tls, bool has_hostname,
                                                                                 Config config);

// Channel binding may always be skipped: the stream never offers binding data.
bool can_skip_channel_binding(const Config& config);

}  // namespace sqlwire::connect_raw
