#pragma once

// The table editor's side of the manager: a page request of the front end
// turned into the SQL layer's, the cursor of the next page, a change set
// turned into statements and its preview, and the account of an apply run.
// Pure: no state, no I/O; every SQL text comes from the SQL layer.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <corvabel/dsql/table/apply.hpp>
#include <corvabel/dsql/table/paging.hpp>
#include <corvabel/dsql/table/table_sql.hpp>
#include <corvabel/protocol/dsql/session.hpp>
#include <corvabel/protocol/dsql/table_description.hpp>
#include <corvabel/protocol/dsql/table_edit.hpp>

namespace corvabel_lib::service::dsql_session_manager::table {

using Row = std::vector<std::optional<std::string>>;

[[nodiscard]] corvabel::protocol::dsql::DsqlEditability editability(const corvabel::dsql::table::TableShape& shape);

[[nodiscard]] corvabel::dsql::table::PageRequest page_request(
    const corvabel::protocol::dsql::DsqlTablePageRequest& request);

// None when the page was not full, or when an ordering column is not among
// the page's columns.
[[nodiscard]] std::optional<corvabel::protocol::dsql::DsqlKeysetCursor> next_cursor(
    const corvabel::dsql::table::PageQuery& plan, const corvabel::protocol::dsql::DsqlTablePageRequest& request,
    const std::vector<std::string>& column_names, const std::vector<Row>& rows);

// The change list (updates, then deletes, then inserts) as row changes.
[[nodiscard]] std::vector<corvabel::dsql::table::RowChange> row_changes(
    const corvabel::protocol::dsql::DsqlTableChangeSet& changes);

[[nodiscard]] std::expected<std::vector<corvabel::dsql::table::ApplyStatement>, corvabel::dsql::table::TableSqlError>
apply_statements(const corvabel::dsql::table::TableShape& shape,
                 const corvabel::protocol::dsql::DsqlTableChangeSet& changes);

// Inserts that lack required values do not fail the preview: they are
// listed instead and the other changes are shown.
[[nodiscard]] std::expected<corvabel::protocol::dsql::DsqlChangePreview, corvabel::dsql::table::TableSqlError> preview(
    const corvabel::dsql::table::TableShape& shape, const corvabel::protocol::dsql::DsqlTableChangeSet& changes,
    bool joins_open_transaction);

[[nodiscard]] corvabel::protocol::dsql::DsqlApplyResult apply_result(
    const corvabel::dsql::table::ApplyOutcome& outcome, corvabel::protocol::dsql::DsqlSessionStatus session,
    const std::optional<std::string>& role);

}  // namespace corvabel_lib::service::dsql_session_manager::table
