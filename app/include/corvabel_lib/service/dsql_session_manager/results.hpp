#pragma once

// Stored statement results as the editor shows them: column descriptions
// from a stored schema or from a query's columns, cell texts from stored
// column arrays, and the checked file name of an export. Pure apart from
// export_path, which creates the export folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/dsql/decode/domain_map.hpp>
#include <corvabel/protocol/dsql/run.hpp>
#include <platform/arrow/array.hpp>
#include <platform/arrow/record_batch.hpp>
#include <platform/arrow/schema.hpp>

namespace corvabel_lib::service::dsql_session_manager::results {

using corvabel::protocol::dsql::DsqlResultColumn;

// One description per field: its name, its "dsql.type" ("unknown" without
// one) and that type's annotation.
[[nodiscard]] std::vector<DsqlResultColumn> result_columns(const platform::arrow::Schema& schema);
// The type name itself for the 13 annotated types, else none.
[[nodiscard]] std::optional<std::string> annotation_for(std::string_view type_name);
// One description per query column, resolved through the connection's domains.
[[nodiscard]] std::vector<DsqlResultColumn> columns_from_meta(
    std::span<const corvabel::dsql::decode::ColumnSpec> columns, const corvabel::dsql::decode::DomainMap& domains);
// The cell's text; none for NULL.
[[nodiscard]] std::optional<std::string> cell_text(const platform::arrow::Array& column, std::int64_t row);
// "NaN", "Infinity" and "-Infinity" for those values; else `text` unchanged.
[[nodiscard]] std::string float_text(std::string text, double value);
// Every row of the batch as its cells, columns in schema order.
[[nodiscard]] std::vector<std::vector<std::optional<std::string>>> window_rows(
    const platform::arrow::RecordBatch& batch);
// The checked file to write in `folder` (created when missing), made unique
// with "_1", "_2", … when taken; or the message why not.
[[nodiscard]] std::expected<std::filesystem::path, std::string> export_path(const std::filesystem::path& folder,
                                                                            std::string_view name, bool json);

}  // namespace corvabel_lib::service::dsql_session_manager::results
