#pragma once

// A window of a stored statement result as the editor's grid reads it: the
// request naming the rows, and the rows as text (null for SQL NULL).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::protocol::dsql {

struct DsqlResultWindowRequest {
  std::string result_id{};
  std::uint64_t offset = 0;
  std::uint32_t limit = 0;
  friend bool operator==(const DsqlResultWindowRequest&, const DsqlResultWindowRequest&) = default;
};

struct DsqlResultWindow {
  std::string result_id{};
  std::uint64_t offset = 0;      // as requested, also past the last row
  std::uint64_t total_rows = 0;  // rows readable when the window was read
  std::vector<std::vector<std::optional<std::string>>> rows{};
  friend bool operator==(const DsqlResultWindow&, const DsqlResultWindow&) = default;
};

platform::json::ReadResult from_json(const platform::json::Value& v, DsqlResultWindowRequest& out);
// "resultId", "offset", "totalRows", "rows", in that order.
void to_json(platform::json::Writer& w, const DsqlResultWindow& v);

}  // namespace corvabel::protocol::dsql
