#pragma once

// What runs of the application killed part way (a kill -9, a crash, a power
// cut) leave in its data folder, removed at the next start: the staging
// folders of request-document snapshots, the temporary files of
// request-document exports, the segment files of export jobs that can no
// longer finish, snapshot folders no record names, and the links snapshot
// queries keep to their files. Only the
// application's own files go, and only while no other process of the
// application works in the same data folder.
//
//   if (abandoned_files::claim_data_folder(app, data_dir)) abandoned_files::remove_abandoned(app, data_dir);

#include <filesystem>

#include "corvabel_lib/host/app_handle.hpp"

namespace corvabel_lib::service::abandoned_files {

// Every process of the application holds a shared flock on its data folder
// for as long as it runs (kept as managed state). Answers true when this
// process found the folder held by no other process, so that nothing in it
// can belong to a live run; false when another holds it or the folder
// cannot be locked.
[[nodiscard]] bool claim_data_folder(const host::AppHandle& app, const std::filesystem::path& data_dir);

// Removes, in `data_dir`:
// - ".wexl-snapshot-*" staging folders of request-document snapshots;
// - in exports/, the temporary files of request-document exports that no
//   live export holds (wexl_export::remove_abandoned_export_files);
// - in each export job folder (exports/{table}/{job id}), the segment files
//   "segment-{n}.jsonl", and for a job whose record says it did not complete
//   (failed or cancelled, an interrupted one included) its unfinished output
//   file as well; an emptied job folder goes too. A folder no record names
//   keeps every file but its segment files. Jobs still active are left;
// - snapshot folders (sql-snapshots/v1/{table key}/snapshot_id={id}) of an
//   id no snapshot record has, when they hold only files;
// - the private links of snapshot queries (snapshot_queries/.pins).
// The store is read once for the export jobs and once for the snapshots;
// when a read fails that part is skipped. Best effort: what cannot be
// removed is logged and left.
void remove_abandoned(const host::AppHandle& app, const std::filesystem::path& data_dir);

}  // namespace corvabel_lib::service::abandoned_files
