/*
 * Turns a row of text cells into a native map with one entry per column. The constructor resolves
 * the column types once and gives each column a distinct key; decode_row_map then sends each cell
 * through decode_value and stops at the first one that fails. resolved_ and columns_ are filled in
 * the same order, so one index serves the cell, its type and its key.
 */
#include "corvabel/dsql/decode/value/wexl_row_decoder.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "corvabel/dsql/decode/value/decode_value.hpp"

namespace corvabel::dsql::decode::value {

namespace wv = core::wexl::value;

WexlRowDecoder::WexlRowDecoder(std::span<const ColumnSpec> columns, const DomainMap& domains)
    : resolved_(resolve_columns(columns, domains)) {
  // Every name of the result is reserved, so a generated key never takes the
  // name of a later column and hides its value.
  std::set<std::string, std::less<>> names;
  for (const auto& c : columns) names.insert(c.name);
  std::set<std::string, std::less<>> used;
  columns_.reserve(resolved_.size());
  for (const auto& r : resolved_) {
    std::string key = r.name;
    if (used.contains(key)) {
      for (std::uint64_t n = 2;; ++n) {
        auto candidate = fmt::format("{}_{}", r.name, n);
        // With columns id, id, id_2 the second column skips id_2, which is reserved for the third,
        // and becomes id_3. The third then keeps its own name.
        if (!names.contains(candidate) && !used.contains(candidate)) {
          key = std::move(candidate);
          break;
        }
      }
    }
    used.insert(key);
    columns_.push_back({r.name, std::move(key), std::string(r.decode_type.name()), r.domain, r.type_oid});
  }
}

std::expected<wv::Value, DecodeError> WexlRowDecoder::decode_row_map(
    std::span<const std::optional<std::string>> row) const {
  // Checked first because the loop below indexes resolved_ and columns_ by row position. The
  // reported index is the smaller count, which is the first position without a partner.
  if (row.size() != columns_.size()) {
    return std::unexpected(
        DecodeError{std::min(row.size(), columns_.size()), "", "row",
                    fmt::format("the row has {} values but the result has {} columns", row.size(), columns_.size())});
  }
  wv::Map map;
  for (std::size_t i = 0; i < row.size(); ++i) {
    std::optional<std::string_view> text;
    if (row[i]) text = *row[i];
    auto cell = decode_value(resolved_[i].decode_type, text);
    if (!cell) return std::unexpected(DecodeError{i, columns_[i].name, columns_[i].type_name, std::move(cell.error())});
    map.insert_or_assign(columns_[i].key, std::move(*cell));
  }
  return wv::Value::native_map(std::move(map));
}

}  // namespace corvabel::dsql::decode::value
