/*
 * Lists, reads, deletes and restores snapshot records held in the snapshot store, and turns them
 * into summaries for callers. A request has its source type checked, and its snapshot id where it
 * names one, before the store is asked. Building a summary also looks at the disk and may write
 * the availability it finds back to the store, so even a plain read can cause a write. Deletion
 * can remove a snapshot's files before its record, and restoring looks at the disk afresh.
 */
#include "corvabel_lib/service/snapshot_query_service.hpp"

#include "corvabel_lib/service/job_time.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <corvabel/snapshots/artifact.hpp>

#include "corvabel/app/runtime_paths.hpp"
#include "corvabel/app/shell_paths.hpp"
#include "corvabel_lib/service/snapshot_store.hpp"
#include "platform/base/log.hpp"

namespace corvabel_lib::service::snapshot_query_service {

namespace {

namespace fs = std::filesystem;
namespace base = platform::base;
namespace log = platform::base::log;
namespace protocol = corvabel::protocol::snapshots;

constexpr std::string_view kTarget = "corvabel_lib::service::snapshot_query_service";
constexpr std::chrono::seconds kRecheckAfter{60};

std::expected<void, std::string> check_source_type(std::string_view source_type) {
  if (source_type != protocol::kDynamoSnapshotSourceType) return std::unexpected(std::string(kUnsupportedSourceType));
  return {};
}

// The source type is checked first, so a request wrong on both counts reports the type.
std::expected<void, std::string> check_request(std::string_view source_type, std::string_view snapshot_id) {
  if (auto checked = check_source_type(source_type); !checked) return checked;
  if (!corvabel::snapshots::is_valid_snapshot_id(snapshot_id)) {
    return std::unexpected(std::string(corvabel::snapshots::kInvalidSnapshotId));
  }
  return {};
}

// A dangling link counts as missing, and so does a path that stat cannot reach for another reason,
// such as a folder without permission.
bool exists_following_links(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Ready and on disk: the only state in which a snapshot can be read.
bool available_on_disk(const TableSnapshot& record) {
  // The status is tested first, so a building or failed record costs no look at the disk.
  return record.artifact_status == "ready" && exists_following_links(record.output_file_path);
}

// Whether the stored check still stands: less than a minute old (a check
// "in the future" counts as recent) and the same answer.
bool check_is_current(const TableSnapshot& record, bool available, base::UtcTime now) {
  // A changed answer makes the stored check stale however recent it is; so does a missing or
  // unreadable check time.
  if (!record.last_checked_at || record.is_available != available) return false;
  auto checked = base::parse_rfc3339(*record.last_checked_at);
  if (!checked) return false;
  // The cast drops fractions: a check 59.9 seconds old counts as 59 and stands, one 60 seconds old
  // does not. A check time ahead of now gives zero or less and stands.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *checked) < kRecheckAfter;
}

// Keeps an unknown size apart from zero. A stored -5 becomes 0 instead of wrapping round to a huge
// unsigned number.
std::optional<std::uint64_t> size_of(std::optional<std::int64_t> stored) {
  if (!stored) return std::nullopt;
  return *stored < 0 ? 0 : static_cast<std::uint64_t>(*stored);
}

// Compares whole path components, so "/d/snaps-old" is not below "/d/snaps" although its text
// begins the same way. The root itself does not count as below: "/d/snaps" against "/d/snaps"
// leaves no component over. Nothing is resolved here, so callers pass paths already freed of links
// and "..".
bool lies_below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

// The roots below which a record's files may be removed, as the disk names them.
std::vector<fs::path> removable_roots(const TableSnapshot& record, const fs::path& data_dir) {
  std::vector<fs::path> roots;
  std::error_code ec;
  // Resolved because the record's path is resolved too: a data folder reached through a link would
  // otherwise match nothing. The weak form also accepts folders that do not exist yet.
  const fs::path data = fs::weakly_canonical(data_dir, ec);
  // With no roots at all, remove_storage refuses the removal.
  if (ec) return roots;
  roots.push_back(fs::weakly_canonical(data / "sql-snapshots", ec));
  // A status that is neither "ready" nor "building" counts as failed, as it does in the summary,
  // and adds the exports folder to the roots.
  const bool failed = record.artifact_status != "ready" && record.artifact_status != "building";
  if (failed) roots.push_back(fs::weakly_canonical(data / "exports", ec));
  return roots;
}

std::expected<void, std::string> remove_storage(const TableSnapshot& record, const fs::path& data_dir) {
  std::error_code ec;
  const auto status = fs::status(record.output_file_path, ec);
  // status() may report a missing path through `ec` as well, so the type is looked at before the
  // error. Storage already gone counts as removed, which lets a deletion that failed at a later
  // step be repeated.
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return std::unexpected("Failed to access snapshot storage: " + ec.message());
  // Records are also written by request runs: never follow one out of the
  // folders the application keeps snapshots in.
  const fs::path real = fs::canonical(record.output_file_path, ec);
  if (ec) return std::unexpected("Failed to access snapshot storage: " + ec.message());
  const auto roots = removable_roots(record, data_dir);
  if (std::none_of(roots.begin(), roots.end(), [&](const fs::path& root) { return lies_below(real, root); })) {
    return std::unexpected(std::string(kOutsideSnapshotFolder));
  }
  if (fs::is_directory(status)) {
    fs::remove_all(real, ec);
  } else {
    fs::remove(real, ec);
  }
  // Files that something else removed in the meantime are no failure.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected("Failed to remove snapshot storage: " + ec.message());
  }
  return {};
}

// A record whose summary cannot be built is logged and left out, so that one bad record does not
// fail the whole list.
std::vector<SnapshotSummary> summaries_of(const host::AppHandle& app, const std::vector<TableSnapshot>& records,
                                          bool deleted) {
  std::vector<SnapshotSummary> out;
  for (const auto& record : records) {
    if (record.is_deleted != deleted) continue;
    auto summary = build_snapshot_summary(app, record);
    if (!summary) {
      log::warn(kTarget, "Skipping snapshot {} due to invalid metadata: {}", record.snapshot_id, summary.error());
      continue;
    }
    out.push_back(std::move(*summary));
  }
  // Latest completion first, snapshots without a completion time last: times 10, none, 20 come out
  // as 20, 10, none. Ties keep the store's order, as the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const SnapshotSummary& a, const SnapshotSummary& b) {
    if (a.completed_at && b.completed_at) return *a.completed_at > *b.completed_at;
    return a.completed_at.has_value() && !b.completed_at.has_value();
  });
  return out;
}

std::expected<std::vector<SnapshotSummary>, std::string> list_marked(const host::AppHandle& app,
                                                                     std::string_view source_type, bool deleted) {
  if (auto checked = check_source_type(source_type); !checked) return std::unexpected(std::move(checked.error()));
  auto records = snapshot_store::list_snapshot_records(app, source_type);
  if (!records) return std::unexpected(std::move(records.error()));
  return summaries_of(app, *records, deleted);
}

base::UtcTime utc_now() {
  // The system clock's own tick differs between platforms, so it is brought to nanoseconds here.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

std::expected<base::UtcTime, std::string> parse_datetime(std::string_view text) {
  return job_time::parse_datetime(text);
}

std::expected<SnapshotSummary, std::string> build_snapshot_summary(const host::AppHandle& app,
                                                                   const TableSnapshot& record) {
  return build_snapshot_summary(app, record, utc_now());
}

std::expected<SnapshotSummary, std::string> build_snapshot_summary(const host::AppHandle& app,
                                                                   const TableSnapshot& record, base::UtcTime now) {
  const bool available = available_on_disk(record);
  // Done before the source type and format are checked, so a record refused below has its
  // availability refreshed too. A failed write is just logged, as the summary uses the value found
  // now.
  if (!check_is_current(record, available, now)) {
    auto written =
        snapshot_store::update_snapshot_availability(app, record.source_type, record.snapshot_id, available, now);
    if (!written) {
      log::warn(kTarget, "Failed to update snapshot availability for {}: {}", record.snapshot_id, written.error());
    }
  }
  if (record.source_type != protocol::kDynamoSnapshotSourceType) {
    return std::unexpected(std::string(kUnsupportedSourceType));
  }
  const auto format = protocol::artifact_format_from_text(record.output_format);
  if (!format) return std::unexpected(std::string("Unsupported snapshot artifact format"));

  SnapshotSummary s;
  s.snapshot_id = record.snapshot_id;
  s.source_type = record.source_type;
  s.table_arn = record.table_arn;
  s.table_name = record.table_name;
  s.artifact_format = *format;
  s.artifact_path = record.output_file_path;
  s.artifact_size_bytes = size_of(record.output_size_bytes);
  // Status text other than these two is shown as failed.
  s.artifact_status = record.artifact_status == "ready"      ? protocol::SnapshotArtifactStatus::ready
                      : record.artifact_status == "building" ? protocol::SnapshotArtifactStatus::building
                                                             : protocol::SnapshotArtifactStatus::failed;
  s.artifact_error = record.artifact_error;
  // Other export format text leaves the field as it was constructed, without an error.
  if (record.export_format == "jsonl-gzip") s.export_format = corvabel::protocol::jobs::ExportOutputFormat::jsonl_gzip;
  if (record.export_format == "csv") s.export_format = corvabel::protocol::jobs::ExportOutputFormat::csv;
  s.export_file_path = record.export_file_path;
  s.export_size_bytes = size_of(record.export_size_bytes);
  s.schema_json = record.schema_json;
  // An unreadable time fails the summary; a missing completion time does not.
  auto created = parse_datetime(record.created_at);
  if (!created) return std::unexpected(std::move(created.error()));
  s.created_at = *created;
  if (record.completed_at) {
    auto completed = parse_datetime(*record.completed_at);
    if (!completed) return std::unexpected(std::move(completed.error()));
    s.completed_at = *completed;
  }
  // The answer from the disk, since `record` still holds the earlier one even if the store was
  // just updated.
  s.is_available = available;
  return s;
}

std::expected<SnapshotSummary, std::string> get_snapshot(const host::AppHandle& app, std::string_view source_type,
                                                         std::string_view snapshot_id) {
  if (auto checked = check_request(source_type, snapshot_id); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto record = snapshot_store::get_snapshot_record(app, source_type, snapshot_id);
  if (!record) return std::unexpected(std::move(record.error()));
  // A deleted snapshot is reported just like an absent one, so restore_snapshot asks the store
  // itself.
  if (!*record || (*record)->is_deleted) return std::unexpected(std::string(kSnapshotNotFound));
  return build_snapshot_summary(app, **record);
}

std::expected<std::vector<SnapshotSummary>, std::string> list_snapshots(const host::AppHandle& app,
                                                                        std::string_view source_type) {
  return list_marked(app, source_type, false);
}

std::expected<std::vector<SnapshotSummary>, std::string> list_deleted_snapshots(const host::AppHandle& app,
                                                                                std::string_view source_type) {
  return list_marked(app, source_type, true);
}

std::expected<void, std::string> delete_snapshot(const host::AppHandle& app, std::string_view source_type,
                                                 std::string_view snapshot_id, bool delete_storage) {
  // The data folder is needed just for removing files, so a plain deletion passes an empty path
  // and cannot fail on finding the folder.
  if (!delete_storage) return delete_snapshot(app, source_type, snapshot_id, false, fs::path());
  if (auto checked = check_request(source_type, snapshot_id); !checked) return checked;
  auto data_dir = corvabel::app::runtime_paths::app_data_dir(corvabel::app::ShellPaths::from_process_environment());
  if (!data_dir) return std::unexpected("Failed to remove snapshot storage: " + data_dir.error().message);
  return delete_snapshot(app, source_type, snapshot_id, true, *data_dir);
}

std::expected<void, std::string> delete_snapshot(const host::AppHandle& app, std::string_view source_type,
                                                 std::string_view snapshot_id, bool delete_storage,
                                                 const fs::path& data_dir) {
  if (auto checked = check_request(source_type, snapshot_id); !checked) return checked;
  auto record = snapshot_store::get_snapshot_record(app, source_type, snapshot_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(std::string(kSnapshotNotFound));
  // Deleting twice succeeds and changes nothing, whatever `delete_storage` says.
  if ((*record)->is_deleted) return {};
  // Files go before the record: if their removal fails, the store is left alone and the deletion
  // can be tried again.
  if (delete_storage) {
    if (auto removed = remove_storage(**record, data_dir); !removed) return removed;
  }
  return snapshot_store::delete_snapshot_record(app, source_type, snapshot_id);
}

std::expected<SnapshotSummary, std::string> restore_snapshot(const host::AppHandle& app, std::string_view source_type,
                                                             std::string_view snapshot_id) {
  if (auto checked = check_request(source_type, snapshot_id); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto record = snapshot_store::get_snapshot_record(app, source_type, snapshot_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(std::string(kSnapshotNotFound));
  // Restoring a snapshot that is not deleted simply returns its summary.
  if (!(*record)->is_deleted) return build_snapshot_summary(app, **record);
  if (auto unmarked = snapshot_store::set_snapshot_deleted(app, source_type, snapshot_id, false); !unmarked) {
    return std::unexpected(std::move(unmarked.error()));
  }
  // The files may have gone while the snapshot was deleted, so the disk is asked again. Unlike in
  // build_snapshot_summary, a failed write is returned as an error, though the deleted mark has
  // been cleared by then; a second call would take the early return above.
  const bool available = available_on_disk(**record);
  if (auto written = snapshot_store::update_snapshot_availability(app, source_type, snapshot_id, available, utc_now());
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Read anew, because the record in hand still carries the deleted mark and the old check.
  return get_snapshot(app, source_type, snapshot_id);
}

}  // namespace corvabel_lib::service::snapshot_query_service
