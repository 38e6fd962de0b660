#pragma once

// The table editor's payloads: one page of a table (its request, sort,
// cursor and answer), and a staged change set with its preview and the
// account of its apply.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

#include "corvabel/protocol/dsql/run.hpp"
#include "corvabel/protocol/dsql/session.hpp"
#include "corvabel/protocol/dsql/statement_error.hpp"
#include "corvabel/protocol/dsql/table_description.hpp"

namespace corvabel::protocol::dsql {

struct DsqlColumnSort {
  std::string column{};
  bool descending = false;
  std::optional<bool> nulls_first{};
  friend bool operator==(const DsqlColumnSort&, const DsqlColumnSort&) = default;
};

// Keyset paging: the last row's ordering cells; offset paging: the rows before.
struct DsqlKeysetCursor {
  std::vector<std::optional<std::string>> values{};
  std::optional<std::uint64_t> offset{};
  friend bool operator==(const DsqlKeysetCursor&, const DsqlKeysetCursor&) = default;
};

struct DsqlTablePageRequest {
  std::string tab_id{};
  std::string connection_id{};
  std::string schema{};
  std::string table{};
  std::optional<std::string> predicate{};
  std::vector<std::optional<std::string>> params{};
  std::vector<DsqlColumnSort> sort{};
  std::optional<DsqlKeysetCursor> cursor{};
  std::uint32_t page_size = 0;
  friend bool operator==(const DsqlTablePageRequest&, const DsqlTablePageRequest&) = default;
};

struct DsqlCellValue {
  std::string column{};
  std::optional<std::string> value{};  // absent: SQL NULL
  friend bool operator==(const DsqlCellValue&, const DsqlCellValue&) = default;
};

struct DsqlTablePage {
  std::vector<DsqlResultColumn> columns{};
  std::vector<std::vector<std::optional<std::string>>> rows{};
  std::optional<DsqlKeysetCursor> next_cursor{};
  std::string display_sql{};
  DsqlEditability editability{};
  std::optional<std::int64_t> estimated_rows{};
  friend bool operator==(const DsqlTablePage&, const DsqlTablePage&) = default;
};

struct DsqlRowUpdate {
  std::vector<DsqlCellValue> key{};
  std::vector<DsqlCellValue> set{};
  // "loaded": the changed columns' values as the editor loaded them; the
  // update then applies only to a row that still holds them.
  std::optional<std::vector<DsqlCellValue>> loaded{};
  friend bool operator==(const DsqlRowUpdate&, const DsqlRowUpdate&) = default;
};

// A delete: the row's key cells and, as "loaded", its other cells as the
// editor loaded them; the delete then removes only a row that still holds
// them. Read also in the older form, a bare list of key cells.
struct DsqlRowDelete {
  std::vector<DsqlCellValue> key{};
  std::optional<std::vector<DsqlCellValue>> loaded{};
  friend bool operator==(const DsqlRowDelete&, const DsqlRowDelete&) = default;
};

struct DsqlRowInsert {
  std::vector<DsqlCellValue> values{};
  friend bool operator==(const DsqlRowInsert&, const DsqlRowInsert&) = default;
};

struct DsqlTableChangeSet {
  std::string tab_id{};
  std::string connection_id{};
  std::string schema{};
  std::string table{};
  std::vector<DsqlRowUpdate> updates{};
  std::vector<DsqlRowInsert> inserts{};
  std::vector<DsqlRowDelete> deletes{};
  friend bool operator==(const DsqlTableChangeSet&, const DsqlTableChangeSet&) = default;
};

struct DsqlIncompleteInsert {
  std::uint32_t insert_index = 0;
  std::vector<std::string> missing_columns{};
  friend bool operator==(const DsqlIncompleteInsert&, const DsqlIncompleteInsert&) = default;
};

struct DsqlChangePreview {
  std::vector<std::string> statements{};
  std::vector<DsqlIncompleteInsert> incomplete_inserts{};
  bool joins_open_transaction = false;
  friend bool operator==(const DsqlChangePreview&, const DsqlChangePreview&) = default;
};

enum class DsqlApplyStep : std::uint8_t { begin, statement, commit };
inline constexpr std::array<std::string_view, 3> kDsqlApplyStepNames{"begin", "statement", "commit"};

struct DsqlRowCountMismatch {
  std::uint64_t expected = 1;
  std::uint64_t actual = 0;
  friend bool operator==(const DsqlRowCountMismatch&, const DsqlRowCountMismatch&) = default;
};

struct DsqlApplyResult {
  bool applied = false;
  std::uint32_t statements_run = 0;
  bool owned_transaction = false;
  bool rolled_back = false;
  std::optional<std::uint32_t> failed_statement_index{};
  std::optional<DsqlStatementError> error{};
  DsqlSessionStatus session{};
  std::optional<DsqlCommitStatus> commit_status{};
  std::optional<DsqlApplyStep> failed_step{};
  std::optional<DsqlRowCountMismatch> row_count_mismatch{};
  friend bool operator==(const DsqlApplyResult&, const DsqlApplyResult&) = default;
};

platform::json::ReadResult from_json(const platform::json::Value& v, DsqlColumnSort& out);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlKeysetCursor& out);
// "values", then "offset" (null without one).
void to_json(platform::json::Writer& w, const DsqlKeysetCursor& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlTablePageRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlCellValue& out);
void to_json(platform::json::Writer& w, const DsqlTablePage& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlRowUpdate& out);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlRowDelete& out);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlRowInsert& out);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlTableChangeSet& out);
void to_json(platform::json::Writer& w, const DsqlIncompleteInsert& v);
void to_json(platform::json::Writer& w, const DsqlChangePreview& v);
void to_json(platform::json::Writer& w, DsqlApplyStep v);
void to_json(platform::json::Writer& w, const DsqlRowCountMismatch& v);
void to_json(platform::json::Writer& w, const DsqlApplyResult& v);

}  // namespace corvabel::protocol::dsql
