// Preparing named statements and resolving type OIDs through the catalogue.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "inner_client.hpp"

namespace sqlwire::prepare {

// "s" followed by the next value of a process-wide counter.
std::string next_statement_name();

asio::awaitable<std::expected<Statement, Error>> prepare(std::shared_ptr<client::InnerClient> client, std::string query,
                                                         std::vector<Type> types);
std::expected<codec::FrontendMessage, Error> encode(client::InnerClient& client, std::string_view name,
                                                    std::string_view query, const std::vector<Type>& types);
asio::awaitable<std::expected<Type, Error>> get_type(std::shared_ptr<client::InnerClient> client, Oid oid);

// The catalogue statements' texts.
extern const std::string_view kTypeinfoQuery;
extern const std::string_view kTypeinfoFallbackQuery;
extern const std::string_view kTypeinfoEnumQuery;
extern const std::string_view kTypeinfoEnumFallbackQuery;
extern const std::string_view kTypeinfoCompositeQuery;

}  // namespace sqlwire::prepare
