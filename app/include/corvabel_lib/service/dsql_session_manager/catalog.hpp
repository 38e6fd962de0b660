#pragma once

// What the manager remembers of an asynchronous index build it saw start
// (CREATE INDEX ASYNC answers a one-column "job_id" result), and the two
// text functions that recognise which index a statement creates.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvabel_lib::service::dsql_session_manager::catalog {

struct JobMemo {
  std::optional<std::string> object_name;  // the index name
  std::optional<std::string> object_id;    // the index OID, once known
  std::optional<std::string> schema;       // the schema the statement named
  friend bool operator==(const JobMemo&, const JobMemo&) = default;
};

// After leading white space: a double-quoted identifier ("" stands for one
// quote; none without the closing quote) or the longest run of letters,
// digits, "$" and "_", as written. The identifier and the rest after it.
[[nodiscard]] std::optional<std::pair<std::string, std::string_view>> leading_identifier(std::string_view text);

// For CREATE [UNIQUE] INDEX ASYNC [IF NOT EXISTS] name ON [ONLY]
// [schema.]table: the index name and the schema, if named; else none.
[[nodiscard]] std::optional<std::pair<std::string, std::optional<std::string>>> created_index(std::string_view text);

}  // namespace corvabel_lib::service::dsql_session_manager::catalog
