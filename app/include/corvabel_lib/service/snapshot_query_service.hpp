#pragma once

// The snapshot records as the snapshot screens see them: get, list, list
// deleted, delete (optionally with the snapshot's files), restore, and the
// summary of a record, which looks again whether its files are on disk.
// Every failure is a message text.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/local_store/table_snapshot_repository.hpp>
#include <corvabel/protocol/snapshots.hpp>
#include <platform/base/rfc3339.hpp>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::service::snapshot_query_service {

using corvabel::local_store::TableSnapshot;
using corvabel::protocol::snapshots::SnapshotSummary;

inline constexpr std::string_view kUnsupportedSourceType = "Unsupported snapshot source type";
inline constexpr std::string_view kSnapshotNotFound = "Snapshot not found";
inline constexpr std::string_view kOutsideSnapshotFolder =
    "Failed to remove snapshot storage: path lies outside the snapshot folder";

// An RFC 3339 time with any offset, in UTC; the parser's text on failure.
[[nodiscard]] std::expected<platform::base::UtcTime, std::string> parse_datetime(std::string_view text);

// The record as the front end sees it. Availability is looked up on disk
// (ready and its path there); it is written back when it changed or the last
// check is 60 s old or more (a failed write is logged, never fatal), before
// the record's texts are checked.
[[nodiscard]] std::expected<SnapshotSummary, std::string> build_snapshot_summary(const host::AppHandle& app,
                                                                                 const TableSnapshot& record);
[[nodiscard]] std::expected<SnapshotSummary, std::string> build_snapshot_summary(const host::AppHandle& app,
                                                                                 const TableSnapshot& record,
                                                                                 platform::base::UtcTime now);

// A record not deleted; "Snapshot not found" otherwise.
[[nodiscard]] std::expected<SnapshotSummary, std::string> get_snapshot(const host::AppHandle& app,
                                                                       std::string_view source_type,
                                                                       std::string_view snapshot_id);
// Records not deleted (or deleted), newest completedAt first, those without
// one last; a record that does not convert is logged and left out.
[[nodiscard]] std::expected<std::vector<SnapshotSummary>, std::string> list_snapshots(const host::AppHandle& app,
                                                                                      std::string_view source_type);
[[nodiscard]] std::expected<std::vector<SnapshotSummary>, std::string> list_deleted_snapshots(
    const host::AppHandle& app, std::string_view source_type);

// Marks the snapshot deleted, after removing its files when asked. Files are
// removed only below the data folder's "sql-snapshots" (or "exports" for a
// record whose build failed), wherever links lead; a record pointing
// elsewhere keeps its files and stays unmarked. An already deleted snapshot
// is left as it is.
[[nodiscard]] std::expected<void, std::string> delete_snapshot(const host::AppHandle& app, std::string_view source_type,
                                                               std::string_view snapshot_id, bool delete_storage);
[[nodiscard]] std::expected<void, std::string> delete_snapshot(const host::AppHandle& app, std::string_view source_type,
                                                               std::string_view snapshot_id, bool delete_storage,
                                                               const std::filesystem::path& data_dir);

// Clears the deleted mark, writes the availability found now, and answers
// the summary; a snapshot not deleted is only summarised.
[[nodiscard]] std::expected<SnapshotSummary, std::string> restore_snapshot(const host::AppHandle& app,
                                                                           std::string_view source_type,
                                                                           std::string_view snapshot_id);

}  // namespace corvabel_lib::service::snapshot_query_service
