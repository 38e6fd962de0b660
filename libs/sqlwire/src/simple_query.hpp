// Simple queries (one Query message, any number of statements) and the
// reading of CommandComplete tags.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "inner_client.hpp"
#include "sqlwire/row.hpp"

namespace sqlwire::simple_query {

class SimpleQueryStream {
 public:
  explicit SimpleQueryStream(client::Responses responses) : responses_(std::move(responses)) {}

  // The next item, nothing at the end (after the request's ReadyForQuery),
  // or an error; after an error the stream can still be read to its end.
  asio::awaitable<std::expected<std::optional<SimpleQueryMessage>, Error>> next();
  // The same without waiting: nothing when the next message has not arrived.
  std::optional<std::expected<std::optional<SimpleQueryMessage>, Error>> poll();
  asio::awaitable<bool> wait() { return responses_.wait(); }

  // The full tag of the latest CommandComplete ("INSERT 0 5").
  const std::optional<std::string>& command_tag() const { return command_tag_; }
  const Columns& columns() const { return columns_; }
  std::optional<client::TransactionStatus> ready_status() const { return responses_.ready_status(); }
  const std::shared_ptr<detail::ResponseChannel>& channel() const { return responses_.channel(); }

 private:
  client::Responses responses_;
  std::optional<std::string> command_tag_;
  Columns columns_;
  bool done_ = false;
};

// The rows-affected count of a tag: the number after the last space, 0 when
// it is not one.
std::expected<std::uint64_t, Error> extract_row_affected(std::string_view body);
// The tag text with its count.
std::expected<std::pair<std::string, std::uint64_t>, Error> extract_command_tag(std::string_view body);

}  // namespace sqlwire::simple_query
