#pragma once

// Small helpers shared by the repositories: prepare, bind and decode rows.

#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/row_reader.hpp"
#include "platform/sqlite/statement.hpp"

namespace corvabel::local_store::detail {

using platform::sqlite::Error;
using platform::sqlite::RowReader;
using platform::sqlite::Statement;

// Steps `statement` to the end and decodes every row with `decode`, a function
// (RowReader&) -> Row. The first failure, of a step or of a row, fails the whole.
template <typename Decode>
auto collect(Statement& statement, Decode decode)
    -> std::expected<std::vector<decltype(decode(std::declval<RowReader&>()))>, Error> {
  std::vector<decltype(decode(std::declval<RowReader&>()))> out;
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    RowReader reader(statement);
    auto row = decode(reader);
    if (auto done = reader.finish(); !done) return std::unexpected(done.error());
    out.push_back(std::move(row));
  }
}

// The first row of `statement`, decoded, or nothing when it yields none.
template <typename Decode>
auto first(Statement& statement, Decode decode)
    -> std::expected<std::optional<decltype(decode(std::declval<RowReader&>()))>, Error> {
  auto more = statement.step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::nullopt;
  RowReader reader(statement);
  auto row = decode(reader);
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  return std::optional(std::move(row));
}

}  // namespace corvabel::local_store::detail
