#pragma once

// The stored snapshot records: each function locks the store's connection for
// one repository call and releases it before returning. Failures: "Failed to
// lock DB state" for a poisoned lock, else the repository's text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <corvabel/local_store/db_state.hpp>
#include <corvabel/local_store/table_snapshot_repository.hpp>
#include <corvabel/protocol/snapshots.hpp>
#include <platform/base/rfc3339.hpp>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::service::snapshot_store {

using corvabel::local_store::TableSnapshot;
using corvabel::local_store::TableSnapshotRepository;
using corvabel::local_store::TableSnapshotRepositoryError;

// Runs `call` with the repository while the store is locked.
template <class Call>
auto with_snapshot_repo(const host::AppHandle& app, Call&& call)
    -> std::expected<typename decltype(call(std::declval<TableSnapshotRepository&>()))::value_type, std::string> {
  using Value = typename decltype(call(std::declval<TableSnapshotRepository&>()))::value_type;
  auto state = app.try_state<corvabel::local_store::DbState>();
  if (!state) return std::unexpected(std::string(corvabel::local_store::kDatabaseStateMissing));
  auto guard = state->lock();
  if (!guard) return std::unexpected(guard.error().message());
  TableSnapshotRepository repository(guard->connection());
  auto result = call(repository);
  if (!result) return std::unexpected(result.error().message());
  if constexpr (std::is_void_v<Value>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// A store time: UTC, "+00:00", as many fraction digits as needed.
[[nodiscard]] std::string store_time_text(platform::base::UtcTime time);

[[nodiscard]] std::expected<std::optional<TableSnapshot>, std::string> get_snapshot_record(
    const host::AppHandle& app, std::string_view source_type, std::string_view snapshot_id);
// Newest created_at first, deleted records included.
[[nodiscard]] std::expected<std::vector<TableSnapshot>, std::string> list_snapshot_records(
    const host::AppHandle& app, std::string_view source_type);
// Writes the record unless the user deleted it: a deleted record is answered
// as it is and nothing is written. Stored optional values the input leaves
// empty are kept.
[[nodiscard]] std::expected<TableSnapshot, std::string> upsert_snapshot_record(
    const host::AppHandle& app, const corvabel::protocol::snapshots::SnapshotRecordInput& input);
[[nodiscard]] std::expected<void, std::string> set_snapshot_deleted(const host::AppHandle& app,
                                                                    std::string_view source_type,
                                                                    std::string_view snapshot_id, bool deleted);
// Marks the record deleted; the row stays.
[[nodiscard]] std::expected<void, std::string> delete_snapshot_record(const host::AppHandle& app,
                                                                      std::string_view source_type,
                                                                      std::string_view snapshot_id);
[[nodiscard]] std::expected<void, std::string> update_snapshot_availability(const host::AppHandle& app,
                                                                            std::string_view source_type,
                                                                            std::string_view snapshot_id,
                                                                            bool available,
                                                                            platform::base::UtcTime checked_at);

}  // namespace corvabel_lib::service::snapshot_store
