#pragma once

// Saving what a screen shows into the user's Downloads folder: a JSON array
// of records as CSV, or JSON text as it is. A save never writes over a file
// that exists: the first free numbered name is taken, and only once the file
// is complete (write_unique_file).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/value.hpp>

namespace corvabel_lib::service::tools_service {

// The CSV cell text of one value: "" for a missing value or null, "true" and
// "false", a number's exact JSON text, a string's characters as they are, an
// array's or object's compact JSON text.
[[nodiscard]] std::string stringify_value(const platform::json::Value* value);

// The cell as written: empty stays empty; a cell holding a comma, LF, CR or
// double quote, or beginning or ending with a blank, is quoted with its
// double quotes doubled; any other cell is bare. Texts are written exactly
// (no spreadsheet-formula guard): the file is a faithful export.
[[nodiscard]] std::string escape_csv_value(std::string_view cell);

// The header line and one line per element (objects by column; any other
// element a line of empty cells).
[[nodiscard]] std::vector<std::string> build_csv_rows(const std::vector<std::string>& columns,
                                                      const platform::json::Array& elements);

// The whole CSV text of `data` (one JSON array): columns from `columns`
// (empty and repeated names dropped) or, when that leaves none, the keys of
// the object elements in order of first appearance; lines joined by LF, no
// final LF; empty without columns. Fails with "Invalid JSON data: {}".
[[nodiscard]] std::expected<std::string, std::string> csv_text(std::string_view data,
                                                               const std::optional<std::vector<std::string>>& columns);

// The Downloads folder the desktop names (XDG user dirs, as GLib reads them);
// where it names none, $HOME/Downloads when that is a folder; else none.
[[nodiscard]] std::optional<std::filesystem::path> downloads_directory();

// The file name to save under: the last path component of `filename` only,
// so a save never leaves the folder; "", ".", ".." or a NUL fail with
// "Invalid file name".
[[nodiscard]] std::expected<std::string, std::string> plain_file_name(std::string_view filename);

// "filename" kept when it ends in ".csv" (any case), else its trailing full
// stops removed and ".csv" appended.
[[nodiscard]] std::string csv_file_name(std::string_view filename);

// Writes the CSV of `data` into `downloads` (none: "Could not find downloads
// directory") under the first free name; answers the file's path.
[[nodiscard]] std::expected<std::string, std::string> save_csv_to_file(
    std::string_view data, std::string_view filename, const std::optional<std::vector<std::string>>& columns,
    const std::optional<std::filesystem::path>& downloads);
[[nodiscard]] std::expected<std::string, std::string> save_csv_to_file(
    std::string_view data, std::string_view filename, const std::optional<std::vector<std::string>>& columns);

// Writes `data` byte for byte into `downloads` under the first free name.
[[nodiscard]] std::expected<std::string, std::string> save_json_to_file(
    std::string_view data, std::string_view filename, const std::optional<std::filesystem::path>& downloads);
[[nodiscard]] std::expected<std::string, std::string> save_json_to_file(std::string_view data,
                                                                        std::string_view filename);

// A file the page downloaded (staged by the window) copied into `downloads`
// under the name the page suggested: its last path component, "download"
// when that is no usable name, then the first free name as above. Answers
// the written path; fails as the saves above, or with "Failed to read
// download: {}".
[[nodiscard]] std::expected<std::string, std::string> save_downloaded_file(
    std::string_view suggested_name, const std::filesystem::path& staged,
    const std::optional<std::filesystem::path>& downloads);

}  // namespace corvabel_lib::service::tools_service
