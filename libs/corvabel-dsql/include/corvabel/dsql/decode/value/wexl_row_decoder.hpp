#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvabel/core/wexl/value/value.hpp"
#include "corvabel/dsql/decode/decode_error.hpp"
#include "corvabel/dsql/decode/domain_map.hpp"

namespace corvabel::dsql::decode::value {

// How a request document names one result column.
struct WexlColumn {
  std::string name;                   // as the server reported it
  std::string key;                    // unique within the result
  std::string type_name;              // of the decode type: "int4", "numeric", "int4[]", "unknown"
  std::optional<std::string> domain;  // when the column's type is a domain
  std::uint32_t type_oid = 0;         // as reported

  friend bool operator==(const WexlColumn&, const WexlColumn&) = default;
};

// Turns text rows of one result into request-document row maps. Built once
// per result; keeps no state between rows.
class WexlRowDecoder {
 public:
  // Keys are the names, a repeated name getting "{name}_{n}" (n from 2) that
  // is neither used nor another column's name: a, a, a_2 give a, a_3, a_2.
  WexlRowDecoder(std::span<const ColumnSpec> columns, const DomainMap& domains);

  [[nodiscard]] const std::vector<WexlColumn>& columns() const noexcept { return columns_; }

  // A native map of key to cell value; the first cell that fails gives its
  // DecodeError, and a row of the wrong length fails as a whole ("row").
  [[nodiscard]] std::expected<core::wexl::value::Value, DecodeError> decode_row_map(
      std::span<const std::optional<std::string>> row) const;

 private:
  std::vector<ResolvedColumn> resolved_;
  std::vector<WexlColumn> columns_;
};

}  // namespace corvabel::dsql::decode::value
