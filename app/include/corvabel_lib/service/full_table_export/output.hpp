#pragma once

// The end of an export: the segment files, in segment order, merged into the
// job's one output file (gzip JSON Lines, or CSV with every attribute name of
// the table as a column), and the clean-up of what a job leaves behind. All
// of it is blocking file work, run off the async workers.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <corvabel/snapshots/attribute_kinds.hpp>
#include <corvabel/snapshots/export_types.hpp>
#include <platform/json/value.hpp>

#include "corvabel_lib/service/full_table_export/job_state.hpp"

namespace corvabel_lib::service::full_table_export::output {

// "<sanitised table name>_<job id>.jsonl.gz" or ".csv".
[[nodiscard]] std::string output_file_name(std::string_view table_name, std::string_view job_id,
                                           ExportOutputFormat format);

// A CSV cell: null empty, booleans "true"/"false", a number its JSON text,
// a string itself, a list or object its compact JSON.
[[nodiscard]] std::string value_to_string(const platform::json::Value& value);

// Merges the segment files (sorted by index) into the output file in the job
// folder, created 0600, and answers its path. JSON Lines are copied byte for
// byte into one gzip member; CSV reads the files twice: once for the sorted
// union of keys (the header) and, into `csv_kinds` when given, the kinds of
// value every attribute held (which the CSV's cells cannot tell), once for
// the rows.
[[nodiscard]] std::expected<std::filesystem::path, std::string> finalize_output(
    const ExportJobState& job, const std::vector<corvabel::snapshots::SegmentResult>& segments,
    corvabel::snapshots::ExportKinds* csv_kinds = nullptr);

// Deletes each segment file; a failure is logged and the rest go on.
void remove_segment_files(const std::vector<corvabel::snapshots::SegmentResult>& segments);

// Deletes the folder and everything below it; a failure is logged.
void cleanup_dir(const std::filesystem::path& dir);

}  // namespace corvabel_lib::service::full_table_export::output
