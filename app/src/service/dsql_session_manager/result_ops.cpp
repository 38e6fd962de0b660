// The editor's operations on stored results: windows, sorted copies,
// exports and releases. The state lock is held only for the result-to-tab
// map, never across a store call; the store serialises access per result.

#include <cerrno>
#include <cstdint>
#include <utility>

#include "corvabel_lib/service/dsql_session_manager/manager.hpp"
#include "corvabel_lib/service/dsql_session_manager/results.hpp"

#include <platform/base/utf.hpp>

namespace corvabel_lib::service::dsql_session_manager {
namespace result_ops_detail {

// How often a name is chosen again when another writer takes the chosen
// name between the choice and the exclusive create.
constexpr int kExportNameAttempts = 64;

// The path as UTF-8 text, a malformed byte becoming U+FFFD.
std::string lossy_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = platform::base::utf8_sequence_length(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

}  // namespace result_ops_detail

std::expected<corvabel::protocol::dsql::DsqlResultWindow, std::string> DsqlSessionManager::read_result_window(
    const corvabel::protocol::dsql::DsqlResultWindowRequest& request) const {
  auto window = inner_->results.read_window(request.result_id, request.offset, request.limit);
  if (!window) return std::unexpected(window.error().message());
  return corvabel::protocol::dsql::DsqlResultWindow{request.result_id, request.offset, window->total_rows,
                                                    results::window_rows(window->batch)};
}

std::expected<corvabel::protocol::dsql::DsqlResultSummary, std::string> DsqlSessionManager::sort_result(
    const std::string& result_id, std::span<const corvabel::sql_results::sort::SortKey> keys) const {
  auto sorted = inner_->results.sort_result(result_id, keys);
  if (!sorted) return std::unexpected(sorted.error().message());
  auto schema = inner_->results.schema(sorted->id);
  if (!schema) return std::unexpected(schema.error().message());
  bool sortable = false;
  if (auto support = inner_->results.sort_support(sorted->id)) {
    for (const auto& column : *support) sortable = sortable || column.sortable;
  }
  {
    auto guard = lock(inner_->state_mutex);
    auto& owners = inner_->state.result_tabs;
    if (auto source = owners.find(result_id); source != owners.end()) {
      std::string tab_id = source->second;
      owners[sorted->id] = std::move(tab_id);
    }
  }
  return corvabel::protocol::dsql::DsqlResultSummary{sorted->id, results::result_columns(**schema), sorted->row_count,
                                                     sorted->complete, sortable};
}

std::expected<std::string, std::string> DsqlSessionManager::export_result(
    const std::string& result_id, corvabel::sql_results::export_::ExportFormat format, std::string_view filename,
    const std::filesystem::path& folder) const {
  namespace detail = result_ops_detail;
  const bool json = format == corvabel::sql_results::export_::ExportFormat::Json;
  const corvabel::sql_results::export_::ExportOptions options{std::nullopt, true};
  for (int attempt = 1;; ++attempt) {
    auto path = results::export_path(folder, filename, json);
    if (!path) return std::unexpected(std::move(path.error()));
    auto written = inner_->results.export_to_path(result_id, format, options, *path);
    if (written) return detail::lossy_utf8(path->native());
    const auto& error = written.error();
    // The chosen name was free a moment ago; someone else took it first.
    const bool lost_race = error.kind == corvabel::sql_results::SqlResultError::Kind::Io && error.os_error == EEXIST;
    if (!lost_race || attempt == detail::kExportNameAttempts) return std::unexpected(error.message());
  }
}

std::expected<void, std::string> DsqlSessionManager::ack_result(const std::string& result_id) const {
  {
    auto guard = lock(inner_->state_mutex);
    inner_->state.result_tabs.erase(result_id);
  }
  auto acked = inner_->results.ack(result_id);
  if (!acked) return std::unexpected(acked.error().message());
  return {};
}

}  // namespace corvabel_lib::service::dsql_session_manager
