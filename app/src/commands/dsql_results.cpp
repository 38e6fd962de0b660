/*
 * Lets the caller read, sort, export and acknowledge the results of DSQL runs, named by result id.
 * Reading, sorting and exporting go through run_result_work, which moves them to the blocking pool
 * so that the coroutine waits without holding its thread. Acknowledging calls the manager
 * directly. Work for the pool owns copies of all it needs, because it runs outside the handler.
 * result_reply then turns its answer into a reply.
 */
#include "corvabel_lib/commands/dsql_results.hpp"

#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

#include <corvabel/protocol/dsql/result.hpp>
#include <corvabel/sql_results/sort/sort_key.hpp>
#include <platform/async/run_blocking.hpp>

#include "corvabel_lib/service/dsql_session_manager/desktop.hpp"
#include "corvabel_lib/service/tools_service.hpp"

namespace corvabel_lib::commands::dsql {
namespace {

namespace results_manager = service::dsql_session_manager;
constexpr std::string_view kResultsNoManager = "The DSQL session manager is not available";

// Runs `work` (answering std::expected<T, std::string>) on the blocking pool;
// a failure of the work itself (an exception) becomes its error text.
template <class F>
platform::async::Task<std::invoke_result_t<F&>> run_result_work(F work) {
  using Answer = std::invoke_result_t<F&>;
  // Stays empty only if something was thrown. An error that the work returns normally is inside
  // the answer and passes through unchanged, without the "The result operation failed" prefix.
  std::optional<Answer> answer;
  std::string failure;
  try {
    auto running = platform::async::run_blocking(std::move(work));
    // Awaiting inside the try is what brings an exception from the pool to the handlers below.
    answer.emplace(co_await std::move(running));
  } catch (const std::exception& error) {
    failure = std::string("The result operation failed: ") + error.what();
  } catch (...) {
    failure = "The result operation failed";
  }
  // Answer is itself an expected, so the text is built in place as its error, and callers see one
  // kind of failure whether the work returned it or threw.
  if (!answer) co_return Answer(std::unexpect, std::move(failure));
  co_return std::move(*answer);
}

template <class T>
ipc::CommandReply result_reply(const std::expected<T, std::string>& answer) {
  if (!answer) return ipc::CommandReply::failure(answer.error());
  return ipc::CommandReply::success(*answer);
}

}  // namespace

platform::json::ReadResult from_json(const platform::json::Value& value, ResultIdRequest& out) {
  return platform::json::Record("ResultIdRequest").required("resultId", out.result_id).read(value);
}

platform::json::ReadResult from_json(const platform::json::Value& value, DsqlSortKey& out) {
  // Set before the read, so a key without nullsFirst sorts with nulls_first false rather than with
  // whatever out held before.
  out.nulls_first = false;
  return platform::json::Record("DsqlSortKey")
      .required("columnIndex", out.column_index)
      .required("descending", out.descending)
      .defaulted("nullsFirst", out.nulls_first)
      .read(value);
}

// The sort list is read key by key through the DsqlSortKey overload above. The key "sort" must be
// present.
platform::json::ReadResult from_json(const platform::json::Value& value, SortResultRequest& out) {
  return platform::json::Record("SortResultRequest")
      .required("resultId", out.result_id)
      .required("sort", out.sort)
      .read(value);
}

platform::json::ReadResult from_json(const platform::json::Value& value, ExportResultRequest& out) {
  return platform::json::Record("ExportResultRequest")
      .required("resultId", out.result_id)
      .required("format", out.format)
      .required("filename", out.filename)
      .read(value);
}

platform::async::Task<ipc::CommandReply> read_dsql_result_window(ipc::CommandCall call) {
  auto request = call.required<corvabel::protocol::dsql::DsqlResultWindowRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = results_manager::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kResultsNoManager));
  // The closure holds its own copy of the manager and takes over the request, so it depends on
  // nothing in this frame. It isn't mutable, so its captures are const and the manager's method
  // must be callable on a const object.
  auto reading = run_result_work(
      [manager = *manager, request = std::move(*request)] { return manager.read_result_window(request); });
  co_return result_reply(co_await std::move(reading));
}

platform::async::Task<ipc::CommandReply> sort_dsql_result(ipc::CommandCall call) {
  auto request = call.required<SortResultRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = results_manager::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kResultsNoManager));
  std::vector<corvabel::sql_results::sort::SortKey> keys;
  keys.reserve(request->sort.size());
  // Values are matched by position, so they must follow the order of SortKey's fields. A request
  // key with columnIndex 2, descending true and no nullsFirst becomes {2, true, false}.
  for (const DsqlSortKey& key : request->sort) keys.push_back({key.column_index, key.descending, key.nulls_first});
  // An empty sort list is not turned away here: it reaches sort_result as an empty key list.
  auto sorting = run_result_work([manager = *manager, id = std::move(request->result_id), keys = std::move(keys)] {
    return manager.sort_result(id, keys);
  });
  co_return result_reply(co_await std::move(sorting));
}

platform::async::Task<ipc::CommandReply> export_dsql_result(ipc::CommandCall call) {
  auto request = call.required<ExportResultRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = results_manager::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kResultsNoManager));
  // Looked up before any work is queued, so a missing downloads folder ends the command with no
  // export started. The request carries only a filename; the folder always comes from this lookup.
  std::optional<std::filesystem::path> downloads = service::tools_service::downloads_directory();
  if (!downloads) co_return ipc::CommandReply::failure("Could not find downloads directory");
  auto exporting = run_result_work([manager = *manager, request = std::move(*request), folder = std::move(*downloads)] {
    return manager.export_result(request.result_id, request.format, request.filename, folder);
  });
  co_return result_reply(co_await std::move(exporting));
}

// Success carries no value, so the reply is a unit; a caller learns only whether the
// acknowledgement was accepted.
platform::async::Task<ipc::CommandReply> ack_dsql_result(ipc::CommandCall call) {
  auto request = call.required<ResultIdRequest>("request");
  if (!request) co_return ipc::CommandReply::failure(request.error());
  auto manager = results_manager::desktop::registered_manager(call.app());
  if (!manager) co_return ipc::CommandReply::failure(std::string(kResultsNoManager));
  auto acked = manager->ack_result(request->result_id);
  if (!acked) co_return ipc::CommandReply::failure(acked.error());
  co_return ipc::CommandReply::unit();
}

}  // namespace corvabel_lib::commands::dsql
