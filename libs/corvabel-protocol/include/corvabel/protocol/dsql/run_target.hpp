#pragma once

// What a run of the SQL editor would cover: the request (script, cursor,
// selection) and the answer (the statements' spans and one line of text).
// Offsets count UTF-16 code units, as the editor does.

#include <cstdint>
#include <optional>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>
#include <string>
#include <vector>

namespace corvabel::protocol::dsql {

struct DsqlTextRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const DsqlTextRange&, const DsqlTextRange&) = default;
};

struct DsqlRunTargetRequest {
  std::string script{};
  std::uint32_t cursor = 0;
  std::optional<DsqlTextRange> selection{};
  bool run_all = false;
  std::optional<std::uint32_t> row_limit{};
  friend bool operator==(const DsqlRunTargetRequest&, const DsqlRunTargetRequest&) = default;
};

struct DsqlStatementSpan {
  std::uint32_t index = 0;
  DsqlTextRange range{};
  std::uint32_t start_line = 1;
  std::uint32_t end_line = 1;
  // One of the 20 statement kinds ("select", "insert", … "other").
  std::string kind{};
  friend bool operator==(const DsqlStatementSpan&, const DsqlStatementSpan&) = default;
};

struct DsqlRunTarget {
  std::vector<DsqlStatementSpan> statements{};
  std::string description{};
  bool from_selection = false;
  friend bool operator==(const DsqlRunTarget&, const DsqlRunTarget&) = default;
};

void to_json(platform::json::Writer& w, const DsqlTextRange& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlTextRange& out);
// Every key written, null for an absent selection or row limit.
void to_json(platform::json::Writer& w, const DsqlRunTargetRequest& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlRunTargetRequest& out);
void to_json(platform::json::Writer& w, const DsqlStatementSpan& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlStatementSpan& out);
void to_json(platform::json::Writer& w, const DsqlRunTarget& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlRunTarget& out);

}  // namespace corvabel::protocol::dsql
