/*
 * Gives access to the fields of received rows without copying them out up front. Creating a row
 * locates every field once and keeps the message body whole; getters then slice the body by those
 * ranges. Creation fails unless there are as many fields as columns, so one index is good for
 * both. Row decodes by column format and type, while SimpleQueryRow treats everything as text.
 * String views handed out point into the row's body.
 */
#include "sqlwire/row.hpp"

#include <cstring>

#include <fmt/format.h>

#include "simple_query.hpp"
#include "utf8.hpp"

namespace sqlwire::row {
namespace {

// Upholds the rule that ranges and columns have equal length: a body with two fields for three
// columns is an error, not a short row.
std::expected<std::vector<codec::FieldRange>, Error> locate(std::string_view body, std::size_t columns) {
  auto ranges = codec::parse_data_row(body);
  if (!ranges) return std::unexpected(Error::parse(ranges.error()));
  if (ranges->size() != columns) {
    return std::unexpected(Error::parse(
        IoError{IoError::Kind::InvalidData, "DataRow field count does not match the number of columns", {}}));
  }
  return std::move(*ranges);
}

std::optional<std::string_view> field(const Bytes& body, const codec::FieldRange& range) {
  // A negative length marks NULL. A length of zero is a real, empty value and gives an empty view.
  if (range.length < 0) return std::nullopt;
  return body.view().substr(range.offset, static_cast<std::size_t>(range.length));
}

// NULL passes through as a success with no value; the index is there for the error.
std::expected<std::optional<std::string_view>, Error> as_text(std::size_t index, std::optional<std::string_view> raw) {
  if (!raw) return std::optional<std::string_view>{};
  if (!detail::is_valid_utf8(*raw)) return std::unexpected(Error::from_sql(index, "invalid utf-8 sequence"));
  return raw;
}

// True when no byte has its high bit set, checked eight bytes at a time.
bool all_ascii(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::uint64_t seen = 0;
  std::size_t i = 0;
  // i does not pass the size, so the subtraction cannot wrap. With 19 bytes, words are read at 0
  // and 8, and the last three bytes go through the loop below.
  for (; bytes.size() - i >= 8; i += 8) {
    std::uint64_t word;
    // memcpy because the data may not be aligned for a 64-bit read.
    std::memcpy(&word, bytes.data() + i, 8);
    seen |= word;
  }
  // A single byte lands in the lowest byte of seen, whose high bit is part of the mask as well.
  for (; i < bytes.size(); ++i) seen |= static_cast<unsigned char>(bytes[i]);
  return (seen & kHighBits) == 0;
}

}  // namespace

std::expected<Row, Error> Row::create(Statement statement, Bytes body) {
  auto ranges = locate(body.view(), statement.columns().size());
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  // Ranges are offsets, not pointers, so they stay right when the body moves into the row.
  return Row(std::move(statement), std::move(body), std::move(*ranges));
}

// Does no bounds check; the getters test the index before they call it.
std::optional<std::string_view> Row::col_buffer(std::size_t index) const { return field(body_, ranges_[index]); }

// The order decides which error is reported: a bad index first, then a text column, then a type
// mismatch. Callers pass accepted as false for a bad index, and it still comes out as a column
// error.
std::expected<void, Error> Row::check_binary(std::size_t index, bool accepted, std::string_view value_type) const {
  if (index >= ranges_.size()) return std::unexpected(Error::column(std::to_string(index)));
  const Column& column = columns()[index];
  if (column.text_format)
    return std::unexpected(Error::from_sql(index, "the column was returned in text format; use `Row::try_get_text`"));
  if (!accepted)
    return std::unexpected(
        Error::from_sql(index, fmt::format("cannot convert between the PostgreSQL type `{}` and the value type `{}`",
                                           column.type.name(), value_type)));
  return {};
}

template <>
std::expected<std::optional<Oid>, Error> Row::try_get<std::optional<Oid>>(std::size_t index) const {
  // The index is tested here too, since this line runs before check_binary and must not read past
  // the columns.
  const bool accepted = index < ranges_.size() && columns()[index].type.oid() == types::kOidOid;
  if (auto ok = check_binary(index, accepted, "Option<u32>"); !ok) return std::unexpected(std::move(ok.error()));
  const auto raw = col_buffer(index);
  if (!raw) return std::optional<Oid>{};
  if (raw->size() != 4) return std::unexpected(Error::from_sql(index, "invalid buffer size"));
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data());
  // Integers arrive with the highest byte first: 00 00 40 01 gives 16385.
  return std::optional<Oid>((Oid{p[0]} << 24) | (Oid{p[1]} << 16) | (Oid{p[2]} << 8) | Oid{p[3]});
}

template <>
std::expected<Oid, Error> Row::try_get<Oid>(std::size_t index) const {
  const bool accepted = index < ranges_.size() && columns()[index].type.oid() == types::kOidOid;
  // Checked here as well as in the optional getter, so that a mismatch names this value type in
  // its message.
  if (auto ok = check_binary(index, accepted, "u32"); !ok) return std::unexpected(std::move(ok.error()));
  auto value = try_get<std::optional<Oid>>(index);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(Error::from_sql(index, "a Postgres value was `NULL`"));
  return **value;
}

template <>
std::expected<std::int8_t, Error> Row::try_get<std::int8_t>(std::size_t index) const {
  const bool accepted = index < ranges_.size() && columns()[index].type.oid() == types::kCharOid;
  if (auto ok = check_binary(index, accepted, "i8"); !ok) return std::unexpected(std::move(ok.error()));
  const auto raw = col_buffer(index);
  if (!raw) return std::unexpected(Error::from_sql(index, "a Postgres value was `NULL`"));
  if (raw->size() != 1) return std::unexpected(Error::from_sql(index, "invalid buffer size"));
  // The byte is taken as signed, so FF becomes -1.
  return static_cast<std::int8_t>((*raw)[0]);
}

template <>
std::expected<std::string, Error> Row::try_get<std::string>(std::size_t index) const {
  const bool accepted = index < ranges_.size() && types::is_text_like(columns()[index].type);
  if (auto ok = check_binary(index, accepted, "String"); !ok) return std::unexpected(std::move(ok.error()));
  const auto raw = col_buffer(index);
  if (!raw) return std::unexpected(Error::from_sql(index, "a Postgres value was `NULL`"));
  auto text = as_text(index, raw);
  if (!text) return std::unexpected(std::move(text.error()));
  // The value is known to be present, as NULL was turned away above. The result is a copy that
  // does not depend on the row.
  return std::string(**text);
}

// Accepts a column of any type, provided it came in text format; NULL is an empty optional, not an
// error.
std::expected<std::optional<std::string_view>, Error> Row::try_get_text(std::size_t index) const {
  if (index >= ranges_.size()) return std::unexpected(Error::column(std::to_string(index)));
  if (!columns()[index].text_format)
    return std::unexpected(Error::from_sql(index, "the column was returned in binary format"));
  return as_text(index, col_buffer(index));
}

std::expected<SimpleQueryRow, Error> SimpleQueryRow::create(
    std::shared_ptr<const std::vector<simple_query::SimpleColumn>> columns, Bytes body) {
  auto ranges = locate(body.view(), columns->size());
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  // The lengths are part of the message too: a field of 128 bytes or more
  // (or a NULL) sets a high bit, and its row falls back to checking each field.
  const bool ascii = all_ascii(body.view());
  // The ASCII scan has to come before this line, which moves the body away.
  return SimpleQueryRow(std::move(columns), std::move(body), std::move(*ranges), ascii);
}

std::expected<std::optional<std::string_view>, Error> SimpleQueryRow::try_get(std::size_t index) const {
  if (index >= ranges_.size()) return std::unexpected(Error::column(std::to_string(index)));
  // Pure ASCII is valid UTF-8, so the per-field check can be skipped. A row with a 200-byte field
  // has the length byte C8, does not count as ASCII, and takes the slower path below.
  if (ascii_) return field(body_, ranges_[index]);
  return as_text(index, field(body_, ranges_[index]));
}

}  // namespace sqlwire::row
