#pragma once

// dsql-probe's commands for the catalogue, DDL, paging and editing SQL.

#include <string_view>

namespace corvabel::dsql::probe {

// catalog-sql NAME: the text of the catalogue query NAME, no line break after.
int run_catalog_sql(std::string_view name);
// describe < rows.json: {"found":false} or {"found":true,"ddl"}, or {"error"}.
int run_describe();
// page SHAPE REQUEST: {"sql","params","cursorColumns","offsetPaging"} or {"error"}.
int run_page(std::string_view shape_json, std::string_view request_json);
// apply-sql SHAPE CHANGES: {"statements":[{"sql","params"}],"preview"} or {"error"}.
int run_apply_sql(std::string_view shape_json, std::string_view changes_json);

}  // namespace corvabel::dsql::probe
