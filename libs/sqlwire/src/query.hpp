// Extended queries: executing a prepared statement with typed values, and
// one-round-trip typed queries with text parameters.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "inner_client.hpp"
#include "sqlwire/row.hpp"
#include "sqlwire/types.hpp"
#include "text_param.hpp"

namespace sqlwire::query {

using client::ResultFormat;

class RowStream {
 public:
  RowStream(Statement statement, client::Responses responses)
      : statement_(std::move(statement)), responses_(std::move(responses)) {}

  // The next row, nothing at the end (after ReadyForQuery), or an error.
  asio::awaitable<std::expected<std::optional<Row>, Error>> next();
  std::optional<std::expected<std::optional<Row>, Error>> poll();

  const std::optional<std::uint64_t>& rows_affected() const { return rows_affected_; }
  const std::optional<std::string>& command_tag() const { return command_tag_; }
  const Statement& statement() const { return statement_; }
  std::optional<client::TransactionStatus> ready_status() const { return responses_.ready_status(); }
  const std::shared_ptr<detail::ResponseChannel>& channel() const { return responses_.channel(); }

 private:
  Statement statement_;
  client::Responses responses_;
  std::optional<std::uint64_t> rows_affected_;
  std::optional<std::string> command_tag_;
  bool done_ = false;
};

using Values = std::span<const types::ToSql* const>;

// Binds and executes a prepared statement (binary results).
asio::awaitable<std::expected<RowStream, Error>> query(std::shared_ptr<client::InnerClient> client, Statement statement,
                                                       std::vector<const types::ToSql*> values);
// Bind (unnamed portal), Execute (no limit), Sync.
std::expected<codec::FrontendMessage, Error> encode(client::InnerClient& client, const Statement& statement,
                                                    Values values);
std::expected<void, Error> encode_bind(const Statement& statement, Values values, std::string_view portal,
                                       std::string& buf);
// Parse, Bind, Describe, Execute and Sync for a text with text parameters.
asio::awaitable<std::expected<RowStream, Error>> query_typed_with_format(std::shared_ptr<client::InnerClient> client,
                                                                         std::string text,
                                                                         std::vector<std::pair<TextParam, Type>> params,
                                                                         ResultFormat format);
std::expected<void, Error> encode_bind_raw_with_format(std::string_view portal,
                                                       std::span<const std::pair<TextParam, Type>> params,
                                                       std::string_view statement_name, ResultFormat format,
                                                       std::string& buf);
// The built-in type for the OID, or a simple type named "unknown" carrying it.
Type local_type(Oid oid);

}  // namespace sqlwire::query
