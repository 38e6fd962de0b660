#include "corvabel_lib/commands/snapshots.hpp"

#include "corvabel_lib/service/snapshot_query_service.hpp"

namespace corvabel_lib::commands::snapshots {

namespace service = corvabel_lib::service::snapshot_query_service;
using ipc::CommandReply;

namespace {

template <class T>
CommandReply reply_of(const std::expected<T, std::string>& result) {
  if (!result) return CommandReply::failure(result.error());
  return CommandReply::success(*result);
}

}  // namespace

platform::async::Task<ipc::CommandReply> list_table_snapshots(ipc::CommandCall call) {
  auto source_type = call.required<std::string>("sourceType");
  if (!source_type) co_return CommandReply::failure(source_type.error());
  co_return reply_of(service::list_snapshots(call.app(), *source_type));
}

platform::async::Task<ipc::CommandReply> list_deleted_table_snapshots(ipc::CommandCall call) {
  auto source_type = call.required<std::string>("sourceType");
  if (!source_type) co_return CommandReply::failure(source_type.error());
  co_return reply_of(service::list_deleted_snapshots(call.app(), *source_type));
}

platform::async::Task<ipc::CommandReply> get_table_snapshot(ipc::CommandCall call) {
  auto source_type = call.required<std::string>("sourceType");
  if (!source_type) co_return CommandReply::failure(source_type.error());
  auto snapshot_id = call.required<std::string>("snapshotId");
  if (!snapshot_id) co_return CommandReply::failure(snapshot_id.error());
  co_return reply_of(service::get_snapshot(call.app(), *source_type, *snapshot_id));
}

platform::async::Task<ipc::CommandReply> delete_table_snapshot(ipc::CommandCall call) {
  auto source_type = call.required<std::string>("sourceType");
  if (!source_type) co_return CommandReply::failure(source_type.error());
  auto snapshot_id = call.required<std::string>("snapshotId");
  if (!snapshot_id) co_return CommandReply::failure(snapshot_id.error());
  auto delete_file = call.required<bool>("deleteFile");
  if (!delete_file) co_return CommandReply::failure(delete_file.error());
  auto deleted = service::delete_snapshot(call.app(), *source_type, *snapshot_id, *delete_file);
  if (!deleted) co_return CommandReply::failure(deleted.error());
  co_return CommandReply::unit();
}

platform::async::Task<ipc::CommandReply> restore_table_snapshot(ipc::CommandCall call) {
  auto source_type = call.required<std::string>("sourceType");
  if (!source_type) co_return CommandReply::failure(source_type.error());
  auto snapshot_id = call.required<std::string>("snapshotId");
  if (!snapshot_id) co_return CommandReply::failure(snapshot_id.error());
  co_return reply_of(service::restore_snapshot(call.app(), *source_type, *snapshot_id));
}

}  // namespace corvabel_lib::commands::snapshots
