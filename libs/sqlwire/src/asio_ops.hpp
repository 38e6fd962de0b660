// The client's operations as asio coroutines: what the public Task calls
// run (through platform::async::await_asio), and what the library's own
// tests drive directly. Each takes the shared state at the call, so it does
// not depend on the handle it was given staying alive while it runs.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "copy_out.hpp"
#include "platform/async/asio_awaitable.hpp"
#include "query.hpp"
#include "simple_query.hpp"
#include "sqlwire/client.hpp"
#include "sqlwire/config.hpp"
#include "sqlwire/connection.hpp"
#include "text_param.hpp"

namespace sqlwire::detail {

// Starts a session on the stream (with the host-name flag set).
asio::awaitable<std::expected<std::pair<Client, Connection>, Error>> connect_raw(const Config& config,
                                                                                 std::unique_ptr<ByteStream> stream,
                                                                                 tls::NoTls tls);
// Runs the driver until it has something to report. Cancelling the wait
// (asio cancellation) leaves the driver running and yields an io error with
// asio::error::operation_aborted.
asio::awaitable<Connection::Polled> poll_message(const Connection& connection);

std::expected<simple_query::SimpleQueryStream, Error> simple_query_raw(const Client& client, std::string_view text);
asio::awaitable<std::expected<std::vector<simple_query::SimpleQueryMessage>, Error>> simple_query(const Client& client,
                                                                                                  std::string text);
asio::awaitable<std::expected<void, Error>> batch_execute(const Client& client, std::string text);
// The text parameters are views: what they point at must outlive the call.
asio::awaitable<std::expected<query::RowStream, Error>> query_typed_raw_with_format(
    const Client& client, std::string text, std::vector<std::pair<text_param::TextParam, Type>> params,
    query::ResultFormat format);
asio::awaitable<std::expected<Statement, Error>> prepare(const Client& client, std::string text,
                                                         std::vector<Type> types = {});
asio::awaitable<std::expected<copy_out::CopyOutStream, Error>> copy_out(const Client& client, std::string text);

}  // namespace sqlwire::detail
