// The editor's operations on stored results: windows, sorted copies,
// exports and releases. The state lock is held only for the result-to-tab
// map, never across a store call; the store serialises access per result.

#include <cerrno>
#include <cstdint>
#include <utility>

#include "corvabel_lib/service/dsql_session_manager/manager.hpp"
#include "corvabel_lib/service/dsql_session_manager/results.hpp"

#include <corvabel/app/unique_file.hpp>
#include <platform/base/utf.hpp>

namespace corvabel_lib::service::dsql_session_manager {
namespace result_ops_detail {

// The path as UTF-8 text, a malformed byte becoming U+FFFD.
std::string lossy_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A length of 0 marks a byte that starts no valid sequence. Stepping one byte past it keeps
    // the loop moving and lets decoding resume at the next byte: "a\xFFb" gives "a", the three
    // bytes of U+FFFD, then "b".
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

// The offset is echoed from the request, while the total row count comes from the store's answer.
// Store errors reach the editor as message text.
std::expected<corvabel::protocol::dsql::DsqlResultWindow, std::string> DsqlSessionManager::read_result_window(
    const corvabel::protocol::dsql::DsqlResultWindowRequest& request) const {
  auto window = inner_->results.read_window(request.result_id, request.offset, request.limit);
  if (!window) return std::unexpected(window.error().message());
  return corvabel::protocol::dsql::DsqlResultWindow{request.result_id, request.offset, window->total_rows,
                                                    results::window_rows(window->batch)};
}

// The sorted rows form a new result with its own id, and the summary returned describes that copy,
// not the source.
std::expected<corvabel::protocol::dsql::DsqlResultSummary, std::string> DsqlSessionManager::sort_result(
    const std::string& result_id, std::span<const corvabel::sql_results::sort::SortKey> keys) const {
  auto sorted = inner_->results.sort_result(result_id, keys);
  if (!sorted) return std::unexpected(sorted.error().message());
  auto schema = inner_->results.schema(sorted->id);
  if (!schema) return std::unexpected(schema.error().message());
  // True once one column can be sorted. If the store can't answer the support query, the summary
  // says not sortable instead of failing the call.
  bool sortable = false;
  if (auto support = inner_->results.sort_support(sorted->id)) {
    for (const auto& column : *support) sortable = sortable || column.sortable;
  }
  {
    // The copy joins the tab that owns its source. The tab id is copied out before owners[...]
    // inserts, so the insertion can't disturb the entry being read. A source with no entry gives
    // the copy none either.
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
  auto path = results::export_path(folder, filename, json);
  if (!path) return std::unexpected(std::move(path.error()));
  // Written without a name and named once complete (the first free name from
  // `path` on): a save cut short leaves no partial file under a name.
  const auto& results = inner_->results;
  // The store writes into the open descriptor. An error returned from the callback becomes the
  // error of the whole save.
  auto written = corvabel::app::write_unique_file(*path, [&](int fd) -> std::expected<void, std::string> {
    auto exported = results.export_to_fd(result_id, format, options, fd);
    if (!exported) return std::unexpected(exported.error().message());
    return {};
  });
  if (!written) return std::unexpected(std::move(written.error()));
  // The name actually taken may differ from the one asked for, so the written path is returned.
  // Native paths are raw bytes, hence the conversion before they leave as text.
  return detail::lossy_utf8(written->native());
}

// The inner block releases the state lock before the store is called. The tab entry goes first, so
// it is already gone even when the store then reports an error; erasing an id that has no entry
// does nothing.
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
