// Rows: one DataRow kept as received, with each field located once and
// decoded only when asked for.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlwire/error.hpp"
#include "sqlwire/statement.hpp"
#include "sqlwire/types.hpp"

namespace sqlwire::simple_query {

// A result column of a simple query.
struct SimpleColumn {
  std::string name;
  std::optional<Oid> table_oid;
  std::optional<std::int16_t> column_id;
  Oid type_oid = 0;
  std::int32_t type_modifier = -1;
};

using Columns = std::shared_ptr<const std::vector<SimpleColumn>>;

}  // namespace sqlwire::simple_query

namespace sqlwire::row {

// A row of an extended query; its statement's columns say per column whether
// values arrived as text or binary.
class Row {
 public:
  static std::expected<Row, Error> create(Statement statement, Bytes body);

  std::size_t size() const { return ranges_.size(); }
  const std::vector<Column>& columns() const { return statement_.columns(); }
  // The field's bytes, or nothing for NULL. `index` must be below size().
  std::optional<std::string_view> col_buffer(std::size_t index) const;

  // Binary columns converted to T. Supported: Oid, std::optional<Oid>,
  // std::int8_t ("char") and std::string (the text-like types).
  template <class T>
  std::expected<T, Error> try_get(std::size_t index) const;
  // Text-format columns as text (borrowed from the row); nothing for NULL.
  std::expected<std::optional<std::string_view>, Error> try_get_text(std::size_t index) const;

 private:
  Row(Statement statement, Bytes body, std::vector<codec::FieldRange> ranges)
      : statement_(std::move(statement)), body_(std::move(body)), ranges_(std::move(ranges)) {}
  // The checks before a binary conversion: position, format, accepted type.
  std::expected<void, Error> check_binary(std::size_t index, bool accepted, std::string_view value_type) const;
  Statement statement_;
  Bytes body_;
  std::vector<codec::FieldRange> ranges_;
};

template <>
std::expected<Oid, Error> Row::try_get<Oid>(std::size_t index) const;
template <>
std::expected<std::optional<Oid>, Error> Row::try_get<std::optional<Oid>>(std::size_t index) const;
template <>
std::expected<std::int8_t, Error> Row::try_get<std::int8_t>(std::size_t index) const;
template <>
std::expected<std::string, Error> Row::try_get<std::string>(std::size_t index) const;

// A row of a simple query; every value is text.
class SimpleQueryRow {
 public:
  static std::expected<SimpleQueryRow, Error> create(
      std::shared_ptr<const std::vector<simple_query::SimpleColumn>> columns, Bytes body);

  std::size_t size() const { return ranges_.size(); }
  const std::vector<simple_query::SimpleColumn>& columns() const { return *columns_; }
  // The value as text (borrowed from the row); nothing for NULL.
  std::expected<std::optional<std::string_view>, Error> try_get(std::size_t index) const;

 private:
  SimpleQueryRow(std::shared_ptr<const std::vector<simple_query::SimpleColumn>> columns, Bytes body,
                 std::vector<codec::FieldRange> ranges, bool ascii)
      : columns_(std::move(columns)), body_(std::move(body)), ranges_(std::move(ranges)), ascii_(ascii) {}
  std::shared_ptr<const std::vector<simple_query::SimpleColumn>> columns_;
  Bytes body_;
  std::vector<codec::FieldRange> ranges_;
  // No byte of the whole message has its high bit set, so every field is
  // ASCII and needs no UTF-8 check of its own.
  bool ascii_ = false;
};

}  // namespace sqlwire::row

namespace sqlwire {
using row::Row;
using row::SimpleQueryRow;
using simple_query::SimpleColumn;
}  // namespace sqlwire
