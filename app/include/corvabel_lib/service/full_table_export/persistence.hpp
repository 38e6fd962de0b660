#pragma once

// Export jobs as records of the local store, and back.

#include <expected>
#include <string>

#include <corvabel/local_store/table_export_repository.hpp>

#include "corvabel_lib/service/full_table_export/job_state.hpp"

namespace corvabel_lib::service::full_table_export::persistence {

// Every column of the job's record; counters saturate at the column's range,
// an output size beyond the signed range is stored as NULL, and times are
// written in UTC with "+00:00".
[[nodiscard]] std::expected<corvabel::local_store::TableExportJobChangeset, std::string> build_changeset(
    const ExportJobState& job);

// A stored record as a job (no job folder, a clear cancel flag); negative
// counters read as 0. Fails on an unknown status or format, or a time that is
// not RFC 3339.
[[nodiscard]] std::expected<ExportJobState, std::string> export_job_state_from_record(
    const corvabel::local_store::TableExportJob& record);

}  // namespace corvabel_lib::service::full_table_export::persistence
