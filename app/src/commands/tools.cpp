/*
 * Saves CSV or JSON text sent by the front end: both commands check their arguments, call the
 * tools service and turn its answer into a reply.
 */
#include "corvabel_lib/commands/tools.hpp"

#include <optional>
#include <string>
#include <vector>

#include "corvabel_lib/service/tools_service.hpp"

namespace corvabel_lib::commands::tools {
namespace tools_commands_detail {

// Value and error are both strings here, so what tells them apart is which side of the expected is
// set, not the text.
ipc::CommandReply answer(const std::expected<std::string, std::string>& saved) {
  if (!saved) return ipc::CommandReply::failure(saved.error());
  return ipc::CommandReply::success(*saved);
}

}  // namespace tools_commands_detail

// The body has no co_await: the service returns its result directly, and the reply is built from
// it at once.
platform::async::Task<ipc::CommandReply> save_csv_to_file(ipc::CommandCall call) {
  auto data = call.required<std::string>("data");
  if (!data) co_return ipc::CommandReply::failure(data.error());
  auto filename = call.required<std::string>("filename");
  if (!filename) co_return ipc::CommandReply::failure(filename.error());
  // Leaving the columns out is allowed and reaches the service as an empty optional; a value that
  // cannot be read fails the call before the service is asked to save.
  auto columns = call.optional<std::vector<std::string>>("columns");
  if (!columns) co_return ipc::CommandReply::failure(columns.error());
  co_return tools_commands_detail::answer(service::tools_service::save_csv_to_file(*data, *filename, *columns));
}

platform::async::Task<ipc::CommandReply> save_json_to_file(ipc::CommandCall call) {
  auto data = call.required<std::string>("data");
  if (!data) co_return ipc::CommandReply::failure(data.error());
  auto filename = call.required<std::string>("filename");
  if (!filename) co_return ipc::CommandReply::failure(filename.error());
  co_return tools_commands_detail::answer(service::tools_service::save_json_to_file(*data, *filename));
}

}  // namespace corvabel_lib::commands::tools
