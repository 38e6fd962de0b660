#pragma once

// Snapshots on disk: a whole DynamoDB table kept as one Parquet file, built
// from the file of a full-table export with DuckDB. Every operation is a free
// function that blocks until done; failures are message texts that callers
// pass on unchanged.
//
// Layout under a base folder (the application data folder):
//   sql-snapshots/v1/{table key}/snapshot_id={id}/part-0.parquet
// The snapshot is the "snapshot_id=" folder (a Hive partition, so every
// snapshot of a table can be read at once with the id as a column).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/duckdb/database.hpp>

#include "corvabel/protocol/snapshots.hpp"
#include "corvabel/snapshots/attribute_kinds.hpp"

namespace corvabel::snapshots {

using protocol::snapshots::SnapshotArtifactFormat;
using protocol::snapshots::SnapshotArtifactStatus;

// One column of a snapshot, as DuckDB names and types it, and the
// attribute whose values it holds (none for the "snapshot_id" partition
// column and for files described by DuckDB alone).
struct SnapshotColumn {
  std::string name;
  std::string data_type;
  std::optional<std::string> attribute = std::nullopt;
  friend bool operator==(const SnapshotColumn&, const SnapshotColumn&) = default;
};

// The file-level Parquet metadata key under which a snapshot file keeps the
// schema JSON of its own columns (each with its attribute): what lets every
// snapshot of a table be read by attribute, whatever SQL names they gave.
inline constexpr std::string_view kColumnsMetadataKey = "snapshot_columns";

// A built snapshot: its folder, the bytes of everything in it, and its
// schema JSON (none when the description found no columns).
struct SnapshotArtifact {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::optional<std::string> schema_json;
};

inline constexpr std::string_view kInvalidSnapshotId = "Invalid snapshot id";

// A snapshot id names a folder that a build removes and rewrites, so only
// ids made of ASCII letters, digits, "_", "." and "-" are taken, and never
// "." or "..".
[[nodiscard]] bool is_valid_snapshot_id(std::string_view snapshot_id) noexcept;

// Per character: ASCII letters, digits and "-" stay; anything else (one
// multi-byte character, or one byte that is not UTF-8) becomes one "_".
[[nodiscard]] std::string sanitize_table_name(std::string_view table_name);
// The sanitised name, "-" and the first 12 hexadecimal digits of SHA-1(ARN).
[[nodiscard]] std::string build_table_key(std::string_view table_name, std::string_view table_arn);
// base/"sql-snapshots"/"v1"/table key.
[[nodiscard]] std::filesystem::path snapshot_table_dir(const std::filesystem::path& base, std::string_view table_name,
                                                       std::string_view table_arn);
// The table folder / ("snapshot_id=" + id); the id is taken as it is (see
// is_valid_snapshot_id).
[[nodiscard]] std::filesystem::path snapshot_partition_dir(const std::filesystem::path& base,
                                                           std::string_view table_name, std::string_view table_arn,
                                                           std::string_view snapshot_id);

// "'" + text with every "'" doubled + "'".
[[nodiscard]] std::string sql_string_literal(std::string_view text);

// Bytes of every file below `dir`; a symbolic link counts its own length,
// never its target's. Saturates instead of wrapping.
[[nodiscard]] std::expected<std::uint64_t, std::string> directory_size_bytes(const std::filesystem::path& dir);

// Compact JSON array of {"name","dataType"} objects, in column order, with
// "attribute" after them when a column has one.
[[nodiscard]] std::expected<std::string, std::string> serialize_schema_json(const std::vector<SnapshotColumn>& columns);
// The reverse; other members of an object are ignored; the JSON reader's text
// when the text is not such an array.
[[nodiscard]] std::expected<std::vector<SnapshotColumn>, std::string> parse_schema_json(std::string_view text);

// The value the file-level key-value metadata of the Parquet file open at
// `fd` (`file_size` bytes long) holds under `key`, read from the file's
// footer alone: none when it holds no such key; why not when the footer
// does not read.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> parquet_metadata_value(int fd, off_t file_size,
                                                                                            std::string_view key);
// The columns the Parquet file open at `fd` says it holds, each with its
// attribute, from the metadata a build writes (kColumnsMetadataKey): none
// for a file that says nothing (written before builds named them) or whose
// list does not read; why not when its footer does not read.
[[nodiscard]] std::expected<std::optional<std::vector<SnapshotColumn>>, std::string> file_snapshot_columns(
    int fd, off_t file_size);
// What the footer of a finished Parquet file says: the columns as above,
// and its schema as the footer encodes it (two files whose schemas encode
// alike hold the same columns of the same types).
struct FinishedFile {
  std::optional<std::vector<SnapshotColumn>> columns;
  std::string schema;
};
// The same of a finished Parquet file: the Parquet magic at both ends and
// a footer that reads (what a build that failed or was killed leaves under
// the final name has not); nothing for any other file.
[[nodiscard]] std::optional<FinishedFile> finished_file(int fd, off_t file_size);

// The folders a build may touch: the export file's folder (read) and the
// snapshot folder (written). A connection handed to the builder is opened
// with Database::open_in_memory(snapshot_build_policy(...)).
[[nodiscard]] platform::duckdb::AccessPolicy snapshot_build_policy(const std::filesystem::path& export_file_path,
                                                                   const std::filesystem::path& snapshot_dir);

// The columns of the Parquet files in a snapshot folder, in DuckDB's order.
// Without a connection: a fresh in-memory database that may read only `dir`.
[[nodiscard]] std::expected<std::vector<SnapshotColumn>, std::string> describe_parquet_schema(
    const std::filesystem::path& dir);
[[nodiscard]] std::expected<std::vector<SnapshotColumn>, std::string> describe_parquet_schema_with_connection(
    platform::duckdb::Connection& connection, const std::filesystem::path& dir);

// Builds snapshot `snapshot_id` of the table from an export file (JSON Lines
// or a JSON array, gzip or not; or CSV when `is_csv`): replaces the snapshot
// folder (0700) with one Parquet file (0600) and measures it. The column types
// come from every item, so that no digit of a number is lost: integers that
// fit 64 bits are BIGINT, other numbers DECIMAL(18, s) or DECIMAL(38, s) at the
// largest scale they need (whether written with an exponent or not), nested
// values JSON, anything else (mixed kinds, numbers no DECIMAL holds) the exact
// text. A CSV file cannot tell a text from a number: without the kinds the
// export noted of its items (the form below) every column of a CSV is text.
// The SQL names are those of snapshot_column_names; the schema JSON and the
// file's metadata name each column's attribute. The file appears under its
// final name only when complete, and a failed build removes the snapshot
// folder it made. The connection form runs every statement on the connection
// given, which another thread may interrupt.
[[nodiscard]] std::expected<SnapshotArtifact, std::string> build_snapshot_artifact_from_export(
    const std::filesystem::path& export_file_path, bool is_csv, std::string_view snapshot_id,
    std::string_view table_name, std::string_view table_arn, const std::filesystem::path& base_dir);
[[nodiscard]] std::expected<SnapshotArtifact, std::string> build_snapshot_artifact_from_export_with_connection(
    platform::duckdb::Connection& connection, const std::filesystem::path& export_file_path, bool is_csv,
    std::string_view snapshot_id, std::string_view table_name, std::string_view table_arn,
    const std::filesystem::path& base_dir);
// A CSV export whose columns take their types from `kinds`, noted of the
// items the export wrote (as a JSON export's columns take them from its file).
[[nodiscard]] std::expected<SnapshotArtifact, std::string> build_snapshot_artifact_from_csv_export(
    const std::filesystem::path& export_file_path, const ExportKinds& kinds, std::string_view snapshot_id,
    std::string_view table_name, std::string_view table_arn, const std::filesystem::path& base_dir);
[[nodiscard]] std::expected<SnapshotArtifact, std::string> build_snapshot_artifact_from_csv_export_with_connection(
    platform::duckdb::Connection& connection, const std::filesystem::path& export_file_path, const ExportKinds& kinds,
    std::string_view snapshot_id, std::string_view table_name, std::string_view table_arn,
    const std::filesystem::path& base_dir);

}  // namespace corvabel::snapshots
