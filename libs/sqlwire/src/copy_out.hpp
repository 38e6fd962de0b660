// COPY ... TO STDOUT, streamed as the server's CopyData payloads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "inner_client.hpp"

namespace sqlwire::copy_out {

class CopyOutStream {
 public:
  explicit CopyOutStream(client::Responses responses) : responses_(std::move(responses)) {}

  using Result = std::expected<std::optional<Bytes>, Error>;

  // The next chunk (one CopyData payload, shared with the received batch),
  // nothing once the request's ReadyForQuery has been read, or an error.
  asio::awaitable<Result> next();
  // The same without waiting: nothing when the next chunk has not arrived.
  std::optional<Result> poll();

  const std::optional<std::uint64_t>& rows_affected() const { return rows_affected_; }
  const std::optional<std::string>& command_tag() const { return command_tag_; }
  std::optional<client::TransactionStatus> ready_status() const { return responses_.ready_status(); }
  const std::shared_ptr<detail::ResponseChannel>& channel() const { return responses_.channel(); }

 private:
  // The item a message gives; nothing for the messages read past.
  std::optional<Result> take(codec::Message message);
  client::Responses responses_;
  std::optional<std::uint64_t> rows_affected_;
  std::optional<std::string> command_tag_;
  bool done_ = false;
};

}  // namespace sqlwire::copy_out
